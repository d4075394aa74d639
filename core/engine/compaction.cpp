#include "engine/compaction.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <numeric>
#include <optional>
#include <utility>

#include <asio/this_coro.hpp>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "engine/history.hpp"
#include "engine/model_call.hpp"
#include "engine/transcript.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "types/event.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/text.hpp"

namespace halvane::engine {

const std::string_view summary_prompt =
    "You compress part of a conversation between a user and an AI agent so the agent can carry on later without "
    "rereading it. Keep what matters for continuing the work: the user's goals and requests, decisions and why, "
    "facts, numbers, names, file paths, URLs, commands run and their results, problems hit, and anything promised "
    "or still open. Drop greetings and filler. Reply with a first line `Title: <3-6 words>`, then 3-8 terse bullet "
    "points, under 160 words in total. Write only the summary.";

namespace {

constexpr std::uint64_t kTargetMin = 1500;
constexpr std::uint64_t kTargetMax = 6000;

std::vector<std::uint64_t> token_estimates(std::span<const store::StoredMessage> messages) {
  std::vector<std::uint64_t> tokens;
  tokens.reserve(messages.size());
  for (const store::StoredMessage& m : messages) tokens.push_back(message_tokens(m));
  return tokens;
}

std::vector<Group> group_with(std::span<const store::StoredMessage> messages, std::span<const std::uint64_t> tokens,
                              std::uint64_t target) {
  const std::uint64_t cap = 3 * target / 2;
  std::vector<Group> groups;
  Group current;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::uint64_t t = tokens[i];
    if (sum + t > target && !current.empty() && (messages[i].role == types::Role::user || sum > cap)) {
      groups.push_back(std::move(current));
      current.clear();
      sum = 0;
    }
    current.push_back(&messages[i]);
    sum += t;
  }
  if (!current.empty()) groups.push_back(std::move(current));
  return groups;
}

// Leading and trailing double quotes and asterisks, as in "**Plan**".
std::string_view strip_marks(std::string_view s) {
  auto mark = [](char c) { return c == '"' || c == '*'; };
  while (!s.empty() && mark(s.front())) s.remove_prefix(1);
  while (!s.empty() && mark(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with_title(std::string_view line) {
  constexpr std::string_view key = "title:";
  if (line.size() < key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != key[i]) return false;
  }
  return true;
}

// A closed queue (the viewer went away) is no reason to stop.
asio::awaitable<void> send_quietly(providers::EventSender& events, types::ChatEvent event) {
  if (!events) co_return;
  try {
    co_await events.send(std::move(event));
  } catch (const runtime::ChannelClosed&) {
  }
}

asio::awaitable<void> send_memory(providers::EventSender& events, std::size_t chunks, bool compressing) {
  types::ChatEvent event = types::ChatEvent::Memory{static_cast<std::uint32_t>(chunks), compressing};
  co_await send_quietly(events, std::move(event));
}

void drop_through(std::vector<store::StoredMessage>& messages, std::int64_t boundary) {
  std::erase_if(messages, [boundary](const store::StoredMessage& m) { return m.id <= boundary; });
}

std::int64_t boundary_of(const std::vector<store::Chunk>& chunks, std::int64_t otherwise) {
  return chunks.empty() ? otherwise : chunks.back().last_msg;
}

struct WorkItem {
  std::string transcript;
  Summary extract;
};

struct InFlight {
  runtime::Task<Summary> task;
  runtime::AbortOnDrop stop;
};

// Summaries in group order, at most summaries_in_flight started and not yet
// delivered; a failed one gives its extract.
asio::awaitable<std::vector<Summary>> summarise_all(Engine engine, const types::Settings& settings,
                                                    std::vector<WorkItem>& work) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<Summary> out;
  out.reserve(work.size());
  std::deque<InFlight> running;
  std::size_t next = 0;
  for (std::size_t k = 0; k < work.size(); ++k) {
    while (next < work.size() && running.size() < summaries_in_flight) {
      auto body = [engine, settings, transcript = work[next].transcript]() {
        return engine.summarize(settings, transcript);
      };
      runtime::Task<Summary> task = runtime::spawn(executor, std::move(body));
      runtime::AbortOnDrop stop(task.abort_handle());
      running.push_back(InFlight{std::move(task), std::move(stop)});
      ++next;
    }
    InFlight front = std::move(running.front());
    running.pop_front();
    std::optional<Summary> got;
    std::string error;
    try {
      got = co_await front.task.join();
    } catch (const std::exception& e) {
      // Only the summary's own failure falls back; the turn being cancelled
      // ends the whole compaction.
      if (!front.task.is_finished()) throw;
      error = error_text(e);
    }
    front.stop.release();
    if (got) {
      out.push_back(std::move(*got));
    } else {
      log::warning("chunk summary failed, using an extract instead: " + error);
      out.push_back(work[k].extract);
    }
  }
  co_return out;
}

}  // namespace

Budget budget_for(std::uint32_t compress_after_tokens) {
  Budget b;
  b.threshold = compress_after_tokens;
  b.keep = b.threshold / 2;
  b.target = std::clamp<std::uint64_t>(b.threshold / 4, kTargetMin, kTargetMax);
  b.cap = 3 * b.target / 2;
  return b;
}

std::vector<Group> group_for_chunks(std::span<const store::StoredMessage> messages, std::uint64_t target) {
  std::vector<std::uint64_t> tokens = token_estimates(messages);
  return group_with(messages, tokens, target);
}

Summary extract_summary(const Group& group) {
  Summary out;
  auto user = std::find_if(group.begin(), group.end(),
                           [](const store::StoredMessage* m) { return m->role == types::Role::user; });
  out.title = user == group.end() ? std::string(default_chunk_title) : title_from((*user)->content);
  for (const store::StoredMessage* m : group) {
    if (!out.summary.empty()) out.summary += '\n';
    out.summary += digest_line(*m);
  }
  return out;
}

std::string strip_think(std::string_view text) {
  constexpr std::string_view open = "<think>";
  constexpr std::string_view close = "</think>";
  std::string out(text);
  for (;;) {
    const std::size_t start = out.find(open);
    const std::size_t end = out.find(close);
    if (start == std::string::npos || end == std::string::npos || end < start) return out;
    out.erase(start, end + close.size() - start);
  }
}

Summary read_summary(std::string_view answer) {
  const std::string stripped = strip_think(answer);
  const std::string_view t = text::trim(stripped);
  if (t.empty()) throw Error("empty summary");
  Summary out{std::string(default_chunk_title), std::string(t)};
  const std::size_t br = t.find('\n');
  if (br != std::string_view::npos) {
    const std::string_view first = text::trim_start(t.substr(0, br));
    if (starts_with_title(first)) {
      const std::string_view title = strip_marks(text::trim(first.substr(6)));
      if (!title.empty()) out.title = std::string(utf8::prefix_chars(title, summary_title_chars));
      out.summary = std::string(text::trim(t.substr(br + 1)));
    }
  }
  // A title with nothing under it says nothing about the messages.
  if (text::blank(out.summary)) throw Error("empty summary");
  return out;
}

types::ChatRequest summary_request(const types::Settings& settings, std::string transcript) {
  types::ChatRequest request;
  request.messages.push_back(types::ChatMessage{types::Role::system, std::string(summary_prompt), {}, {}, {}});
  request.messages.push_back(types::ChatMessage{types::Role::user, std::move(transcript), {}, {}, {}});
  request.pinned = settings.compression_model;
  request.temperature = summary_temperature;
  return request;
}

Plan plan_compaction(std::span<const store::StoredMessage> messages, const std::vector<store::Chunk>& chunks,
                     const Budget& budget) {
  Plan plan;
  if (budget.threshold == 0) return plan;
  const std::vector<std::uint64_t> tokens = token_estimates(messages);
  std::uint64_t total = std::accumulate(tokens.begin(), tokens.end(), std::uint64_t{0});
  for (const store::Chunk& c : chunks) total += estimate_tokens(c.summary);
  if (total <= budget.threshold) return plan;

  const std::size_t n = messages.size();
  std::size_t tail = std::min(n, kept_newest);
  std::uint64_t kept = 0;
  for (std::size_t i = n - tail; i < n; ++i) kept += tokens[i];
  while (tail < n) {
    kept += tokens[n - tail - 1];
    if (kept > budget.keep) break;
    ++tail;
  }
  plan.older = n - tail;
  if (plan.older < 2) {
    plan.older = 0;
    return plan;
  }
  plan.groups = group_with(messages.first(plan.older), std::span(tokens).first(plan.older), budget.target);
  return plan;
}

store::Chunk ChunkRecords::add_chunk(store::Store& store, const std::string& chat_id, const Group& group,
                                     const Summary& summary) {
  return store.add_chunk(chat_id, group.front()->id, group.back()->id, static_cast<std::uint32_t>(group.size()),
                         summary.title, summary.summary);
}

asio::awaitable<Compacted> compact_chat(Engine engine, std::shared_ptr<ChunkRecords> records, std::string chat_id,
                                        std::vector<store::StoredMessage> messages, types::Settings settings,
                                        providers::EventSender events) {
  Compacted out;
  const Budget budget = budget_for(settings.compress_after_tokens);
  if (budget.threshold == 0) {
    out.messages = std::move(messages);
    co_return out;
  }

  // Two turns on one chat would otherwise summarise the same messages; the
  // second one waits and then starts after the first one's chunks.
  ChatLocks::Held compacting = co_await engine.inner().compacting.lock(chat_id);

  std::optional<std::string> read_error;
  {
    auto store = co_await engine.inner().store.lock();
    try {
      out.chunks = records->chunks(*store, chat_id);
    } catch (const std::exception& e) {
      read_error = error_text(e);
    }
  }
  if (read_error) {
    // Without the chunk list the boundary is unknown: chunking from the
    // first message again would store its summaries twice.
    log::warning("reading chunks failed: " + *read_error);
    types::ChatEvent notice = types::ChatEvent::Notice{
        "Earlier messages couldn't be compressed this time, so the whole history is sent: " + *read_error};
    co_await send_quietly(events, std::move(notice));
    out.messages = std::move(messages);
    co_return out;
  }

  const std::int64_t boundary = boundary_of(out.chunks, 0);
  drop_through(messages, boundary);
  const Plan plan = plan_compaction(messages, out.chunks, budget);
  if (!plan.compact()) {
    out.messages = std::move(messages);
    co_return out;
  }

  co_await send_memory(events, out.chunks.size(), true);

  std::vector<WorkItem> work;
  work.reserve(plan.groups.size());
  for (const Group& group : plan.groups) work.push_back(WorkItem{transcript(group), extract_summary(group)});

  std::vector<Summary> summaries = co_await summarise_all(engine, settings, work);

  {
    auto store = co_await engine.inner().store.lock();
    for (std::size_t k = 0; k < plan.groups.size(); ++k) {
      try {
        out.chunks.push_back(records->add_chunk(*store, chat_id, plan.groups[k], summaries[k]));
      } catch (const std::exception& e) {
        // Later groups stay unsaved too: a chunk after the gap would move the
        // boundary past this group's messages, and they would never be sent.
        log::warning("saving chunk failed: " + error_text(e));
        break;
      }
    }
  }

  drop_through(messages, boundary_of(out.chunks, boundary));
  co_await send_memory(events, out.chunks.size(), false);
  out.messages = std::move(messages);
  co_return out;
}

asio::awaitable<Compacted> Engine::compact(std::string chat_id, std::vector<store::StoredMessage> messages,
                                           types::Settings settings, providers::EventSender events) const {
  return compact_chat(*this, std::make_shared<ChunkRecords>(), std::move(chat_id), std::move(messages),
                      std::move(settings), std::move(events));
}

namespace {

asio::awaitable<Summary> summarize_with(Engine engine, types::Settings settings, std::string text) {
  types::ChatRequest request = summary_request(settings, std::move(text));
  std::shared_ptr<const router::ModelTable> table = co_await engine.routable_table(request.pinned);
  std::shared_ptr<const router::Router> router = engine.router();
  types::RouteDecision decision = co_await router->route(request, *table, settings);
  std::string answer = co_await collect_text(engine, std::move(decision), std::move(request));
  co_return read_summary(answer);
}

}  // namespace

asio::awaitable<Summary> Engine::summarize(types::Settings settings, std::string transcript) const {
  return summarize_with(*this, std::move(settings), std::move(transcript));
}

}  // namespace halvane::engine
