// What every HTTP provider promises through the shared base: each of its
// three operations holds the provider alive from its start until it ends,
// whoever started it letting go meanwhile (a replaced registry, a step whose
// caller went away), and lets go once it has ended.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "providers/anthropic.hpp"
#include "providers/ollama.hpp"
#include "providers/openai_compat.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/provider_chat.hpp"

namespace halvane::providers {
namespace {

using testing::FakeHttpServer;
using testing::Reply;
using types::ChatEvent;
using namespace std::chrono_literals;

struct Route {
  const char* method;
  const char* path;
};

struct Row {
  const char* name;
  // Limits far longer than the test, so only the test ends an operation.
  std::function<std::shared_ptr<const Provider>(const std::string& url)> make;
  Route health, models, chat;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"openai",
       [](const std::string& url) {
         OpenAiCompat::Limits l;
         l.health = l.models = 1h;
         return std::make_shared<OpenAiCompat>("p1", "Test", url, std::nullopt, l);
       },
       {"GET", "/models"}, {"GET", "/models"}, {"POST", "/chat/completions"}},
      {"anthropic",
       [](const std::string& url) {
         Anthropic::Limits l;
         l.health = l.models = l.chat_head = 1h;
         return std::make_shared<Anthropic>("a1", "Claude", "sk-ant-test", l, url);
       },
       {"GET", "/models"}, {"GET", "/models"}, {"POST", "/messages"}},
      {"ollama",
       [](const std::string& url) {
         Ollama::Limits l;
         l.health = l.tags = l.chat_head = 1h;
         return std::make_shared<Ollama>("o1", "Ollama", url, l);
       },
       {"GET", "/api/version"}, {"GET", "/api/tags"}, {"POST", "/api/chat"}},
  };
  return all;
}

template <class T>
asio::awaitable<void> ignore_result(asio::awaitable<T> op) {
  co_await std::move(op);
}

TEST(ProviderContract, EveryOperationHoldsItsProviderAliveUntilItEnds) {
  enum class Op { health, models, chat };
  for (const Row& row : rows()) {
    for (Op op : {Op::health, Op::models, Op::chat}) {
      SCOPED_TRACE(std::string(row.name) + (op == Op::health ? " health" : op == Op::models ? " models" : " chat"));
      const Route& route = op == Op::health ? row.health : op == Op::models ? row.models : row.chat;
      FakeHttpServer server;
      server.on(route.method, route.path, Reply::silence());
      std::shared_ptr<const Provider> p = row.make(server.url());
      std::weak_ptr<const Provider> watch = p;
      auto [tx, rx] = runtime::channel<ChatEvent>(8);
      asio::awaitable<void> running = op == Op::health   ? ignore_result(p->health())
                                      : op == Op::models ? ignore_result(p->models())
                                                         : p->chat("m", testing::hello(), std::move(tx));
      p.reset();  // the caller lets go before the operation has even begun
      auto task = testing::test_runtime().spawn(std::move(running));
      server.wait_for_requests(1);
      EXPECT_FALSE(watch.expired());
      task.abort();
      try {
        task.wait_blocking();
      } catch (const std::exception&) {
      }
      // Let go once the operation's frames are gone.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!watch.expired() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      EXPECT_TRUE(watch.expired());
      server.stop();
    }
  }
}

}  // namespace
}  // namespace halvane::providers
