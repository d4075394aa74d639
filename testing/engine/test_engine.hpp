#pragma once
// What the engine's tests share: an engine on a temporary data folder with
// in-memory secrets and a hand-moved clock, environment variables set for
// one test, fake coding agents on a PATH of their own, and a gate that
// holds a fake server's answer until the test lets it go.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "store/store.hpp"
#include "testing/env_var.hpp"
#include "testing/error_of.hpp"
#include "testing/memory_secret_store.hpp"
#include "testing/provider_chat.hpp"
#include "testing/temp_dir.hpp"
#include "util/clock.hpp"

namespace halvane::engine::test {

namespace fs = std::filesystem;
using halvane::testing::run;

using halvane::testing::EnvVar;
using halvane::testing::error_of;
using halvane::testing::run_error_of;

// A folder "bin" of fake coding agents, linked under the programs' names,
// that becomes the whole PATH while this lives.
class FakeAgents {
 public:
  explicit FakeAgents(const std::vector<std::string>& programs) {
    fs::create_directories(dir_ / "bin");
    for (const auto& p : programs) add(p);
  }
  void add(const std::string& program) const {
    fs::create_symlink(fs::path(HALVANE_SOURCE_DIR) / "testing/fake_agents/fake_agent", bin() / program);
  }
  fs::path bin() const { return dir_ / "bin"; }

 private:
  halvane::testing::TempDir dir_{"engine-agents"};
  EnvVar path_{"PATH", (dir_ / "bin").string()};
};

// Holds every caller of wait() until open() is called.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A connection list with one keyless OpenAI-compatible service "oa" at `url`.
inline std::string openai_connection(const std::string& url) {
  return R"([{"kind":"open_ai_compat","id":"oa","label":"OA","base_url":")" + url + R"(","api_key":null}])";
}

// An address where nothing answers: nothing is found there on a first start.
inline constexpr const char* nowhere = "http://127.0.0.1:9";

class EngineFixture {
 public:
  halvane::testing::TempDir dir{"engine-test"};
  std::shared_ptr<halvane::testing::MemorySecretStore> secrets =
      std::make_shared<halvane::testing::MemorySecretStore>();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();

  EngineOptions options() const {
    EngineOptions o;
    o.clock = clock;
    o.autodetect.ollama_url = nowhere;
    o.workspaces_root = dir / "Agents";
    return o;
  }

  // Writes a record straight into the database before an engine opens it.
  void put_text(const std::string& key, const std::string& json) const {
    store::Store s = store::Store::open(dir / "router.db");
    s.put_text(key, json);
  }
  std::optional<std::string> stored(const std::string& key) const {
    store::Store s = store::Store::open(dir / "router.db");
    return s.get_text(key);
  }

  Engine open(EngineOptions o) const {
    auto data = dir.path();
    auto s = secrets;
    return run([data, s, o]() { return Engine::open(data, std::nullopt, s, o); });
  }
  // An engine whose connection list starts as `providers_json`, so the
  // machine's own programs are never looked for.
  Engine open_with(const std::string& providers_json = "[]") const {
    put_text("providers", providers_json);
    return open(options());
  }
};

template <class T>
std::vector<std::string> ids_of(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    if constexpr (requires { item.model_ref; })
      out.push_back(item.model_ref.key());
    else if constexpr (requires { item.config; })
      out.push_back(item.config.id());
    else
      out.push_back(item.id());
  }
  return out;
}

}  // namespace halvane::engine::test
