#pragma once
// What the shell's tests (and the HTTP twin's) share: an AppState on a
// test engine, a recording opener, and calls run to their answer.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/shell/app_state.hpp"
#include "desktop/shell/commands.hpp"
#include "testing/engine/test_engine.hpp"

namespace halvane::shell::test {

// Remembers what it was asked to open; fails with `error` when set.
struct RecordingOpener {
  std::mutex mutex;
  std::vector<std::string> opened;
  std::optional<std::string> error;

  Opener opener() {
    return [this](const std::string& target) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      if (error) return error;
      opened.push_back(target);
      return std::nullopt;
    };
  }
};

class ShellFixture : public engine::test::EngineFixture {
 public:
  std::shared_ptr<RecordingOpener> opened = std::make_shared<RecordingOpener>();
  std::shared_ptr<AppState> state;

  explicit ShellFixture(const std::string& providers_json = "[]") {
    state = std::make_shared<AppState>();
    state->engine = open_with(providers_json);
    state->executor = halvane::testing::test_runtime().executor();
    state->opener = opened->opener();
  }

  Answer call(std::string name, nlohmann::json args = nlohmann::json::object(),
              std::function<std::optional<EventChannel>(const nlohmann::json&)> channel = {}) const {
    Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.channel = std::move(channel);
    auto s = state;
    return halvane::testing::run([s, c = std::move(c)]() mutable { return invoke(s, std::move(c)); });
  }
  // The result of a call that must succeed.
  nlohmann::ordered_json ok(std::string name, nlohmann::json args = nlohmann::json::object()) const {
    Answer a = call(name, std::move(args));
    if (!a.ok) throw Error(name + " failed: " + a.error);
    return a.value;
  }
  std::string error(std::string name, nlohmann::json args = nlohmann::json::object()) const {
    Answer a = call(name, std::move(args));
    if (a.ok) throw Error(name + " succeeded: " + a.value.dump());
    return a.error;
  }
};

}  // namespace halvane::shell::test
