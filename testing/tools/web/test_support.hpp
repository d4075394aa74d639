#pragma once
// What the web tools' tests share: one runtime, tools that may reach the
// loopback servers, a resolver of made-up names, and a call helper.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "testing/fake_http_server.hpp"
#include "testing/provider_chat.hpp"
#include "tools/web/web_tools.hpp"
#include "util/error.hpp"

namespace halvane::web::test {

// Names resolve through this table only; every answer is counted, and a name
// with several answers gives them in turn (the last one repeats).
class TestResolver {
 public:
  void add(std::string host, std::vector<std::string> answers) {
    std::lock_guard lock(state_->mutex);
    state_->answers[std::move(host)] = std::move(answers);
  }
  int lookups(const std::string& host) const {
    std::lock_guard lock(state_->mutex);
    return state_->lookups[host];
  }
  Resolver resolver() const {
    auto state = state_;
    return [state](std::string host) -> asio::awaitable<std::vector<asio::ip::address>> {
      std::string answer;
      {
        std::lock_guard lock(state->mutex);
        auto it = state->answers.find(host);
        if (it == state->answers.end()) throw Error("unknown host " + host);
        int n = state->lookups[host]++;
        answer = it->second[std::min<std::size_t>(n, it->second.size() - 1)];
      }
      co_return std::vector<asio::ip::address>{asio::ip::make_address(answer)};
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> answers;
    std::map<std::string, int> lookups;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Options under which fetches may reach 127.0.0.1 (the fake servers) and
// made-up names resolve through `names`.
inline Options loopback_options(const TestResolver& names = {}, bool allow_loopback = true) {
  Options o;
  o.guard.resolver = names.resolver();
  if (allow_loopback) o.guard.allowed = {asio::ip::make_address("127.0.0.1")};
  return o;
}

inline tools::ToolResult call(WebTools& web, std::string name, nlohmann::json args) {
  return testing::run([&]() -> asio::awaitable<tools::ToolResult> {
    co_return co_await web.call(std::move(name), std::move(args));
  });
}

inline tools::ToolResult fetch(WebTools& web, const std::string& url, nlohmann::json extra = nlohmann::json::object()) {
  extra["url"] = url;
  return call(web, "web_fetch", std::move(extra));
}

}  // namespace halvane::web::test
