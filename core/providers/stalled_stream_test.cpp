// A server that stops sending, right after the head or in the middle of the
// body, fed through each HTTP provider's chat: the chat ends at its idle
// limit with a clear error and keeps the events that came before. Time
// moves only by hand, once the reader is known to be waiting on the stall.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/anthropic.hpp"
#include "providers/ollama.hpp"
#include "providers/openai_compat.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "testing/fake_anthropic.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/fake_openai.hpp"
#include "testing/provider_chat.hpp"

namespace halvane::providers {
namespace {

using testing::Ending;
using testing::FakeHttpServer;
using testing::Reply;
using types::ChatEvent;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds idle = 1s;

struct Target {
  const char* name;
  const char* path;
  // Sleeps a chat begins before its body is read: the wait for the head.
  std::size_t head_sleeps;
  std::function<std::shared_ptr<const Provider>(const std::string& url)> make;
  // The start of a reply that shows "Hel", without its end.
  std::string start;
};

const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {"openai", "/v1/chat/completions", 0,
       [](const std::string& url) {
         OpenAiCompat::Limits limits;
         limits.stream_idle = idle;
         return std::make_shared<OpenAiCompat>("p1", "Test", url + "/v1", std::nullopt, limits);
       },
       testing::openai::content("Hel")},
      {"anthropic", "/v1/messages", 1,
       [](const std::string& url) {
         Anthropic::Limits limits;
         limits.chat_head = 1h;  // far from the idle limit, so only that one can fire
         limits.stream_idle = idle;
         return std::make_shared<Anthropic>("a1", "Claude", "sk-ant-test", limits, url + "/v1");
       },
       testing::anthropic::message_start(3) + testing::anthropic::text_start(0) +
           testing::anthropic::text_delta(0, "Hel")},
      {"ollama", "/api/chat", 1,
       [](const std::string& url) {
         Ollama::Limits limits;
         limits.chat_head = 1h;
         limits.stream_idle = idle;
         return std::make_shared<Ollama>("o1", "Ollama", url, limits);
       },
       testing::ollama::content("Hel")},
  };
  return all;
}

// What a chat has sent so far, and how it ended.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ChatEvent> events;
  bool ended = false;
  std::string error;

  void wait_for_events(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return events.size() >= n || ended; });
  }
};

asio::awaitable<void> collect(std::shared_ptr<const Provider> provider, std::shared_ptr<Seen> seen) {
  auto [tx, rx] = runtime::channel<ChatEvent>(64);
  auto executor = co_await asio::this_coro::executor;
  auto task = runtime::spawn(executor, provider->chat("m", testing::hello(), std::move(tx)));
  while (auto e = co_await rx.recv()) {
    std::lock_guard lock(seen->mutex);
    seen->events.push_back(std::move(*e));
    seen->changed.notify_all();
  }
  std::string error;
  try {
    co_await task.join();
  } catch (const std::exception& e) {
    error = error_text(e);
  }
  std::lock_guard lock(seen->mutex);
  seen->error = std::move(error);
  seen->ended = true;
  seen->changed.notify_all();
}

TEST(StalledStreams, AStreamThatStopsSendingEndsAtItsIdleLimit) {
  for (const Target& target : targets()) {
    for (bool after_head : {true, false}) {
      SCOPED_TRACE(std::string(target.name) + (after_head ? ": stalled after the head" : ": stalled mid-body"));
      FakeHttpServer server;
      Reply reply;
      reply.content_type = "text/event-stream";
      if (!after_head) reply.chunks.push_back({0ms, target.start});
      reply.ending = Ending::stall;
      server.on("POST", target.path, reply);

      runtime::Runtime rt;
      auto& time = runtime::ManualTime::install(rt.context());
      auto seen = std::make_shared<Seen>();
      auto task = rt.spawn(collect(target.make(server.url()), seen));

      const std::vector<ChatEvent> expected =
          after_head ? std::vector<ChatEvent>{} : std::vector<ChatEvent>{ChatEvent(ChatEvent::Delta{"Hel"})};
      // Once what came before the stall is in, the one wait left is the
      // reader's on the stalled body.
      seen->wait_for_events(expected.size());
      time.wait_until([&](std::size_t started, std::size_t sleepers) {
        return started > target.head_sleeps && sleepers == 1;
      });
      time.advance(idle - 1ms);
      EXPECT_FALSE(task.is_finished());
      time.advance(1ms);
      task.wait_blocking();

      EXPECT_EQ(seen->error, "the reply stopped arriving: timed out after 1000 ms");
      EXPECT_EQ(seen->events, expected);
      server.stop();
    }
  }
}

}  // namespace
}  // namespace halvane::providers
