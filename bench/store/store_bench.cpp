// Reading one chat of 10 000 messages back, against the floor: a minimal
// program on its own connection to the same file that steps the same SQL
// query and copies the same columns into a vector reserved to the exact
// size. The two sides run interleaved, round after round, and each reports
// its median round. Listing the chats and appending messages (a transaction
// each, as the engine stores them) are measured alongside. Last line: the
// store's read time over the floor's.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "testing/temp_dir.hpp"

namespace {

using halvane::store::Store;
using halvane::types::ChatMessage;
using halvane::types::Role;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10'000;
constexpr const char* kQuery =
    "SELECT id, role, content, images, model, route, steps, created_at "
    "FROM messages WHERE chat_id = ?1 ORDER BY id";

ChatMessage message(int i) {
  ChatMessage m;
  m.role = i % 2 ? Role::assistant : Role::user;
  m.content = "Message number " + std::to_string(i) + ": " + std::string(200, 'x');
  return m;
}

// What a reply is stored with: the routing decision that picked its model.
halvane::types::RouteDecision route(int i) {
  halvane::types::RouteDecision d;
  d.chosen = {"p1", "m" + std::to_string(i % 5)};
  d.chosen_name = "Model " + std::to_string(i % 5);
  d.fallbacks = {{"p1", "m7"}, {"p2", "big-model"}, {"p3", "other-model"}};
  halvane::types::Classification c;
  c.category = halvane::types::Category::code;
  c.confidence = 0.87f;
  c.complexity = 2.4f;
  c.backend = "vorla";
  c.latency_ms = 3;
  d.classification = c;
  d.reason = "Code task, moderate difficulty: picked Model " + std::to_string(i % 5);
  return d;
}

// A file with other chats around the long one, as in real use: every reply
// carries its route, every tenth its steps.
void fill(Store& store, int messages) {
  for (int c = 0; c < 50; ++c) {
    std::string id = "other" + std::to_string(c);
    store.create_chat(id, "Other chat", "default");
    store.add_message(id, message(c), std::nullopt, std::nullopt);
  }
  store.create_chat("long", "Long chat", "default");
  for (int i = 0; i < messages; ++i) {
    if (i % 2 == 0) {
      store.add_message("long", message(i), std::nullopt, std::nullopt);
      continue;
    }
    std::vector<halvane::types::RunStep> steps;
    if (i % 20 == 1) {
      halvane::types::ToolCall call{"call_" + std::to_string(i), "read_file", {{"path", "notes.md"}}};
      steps.emplace_back(halvane::types::RunStep::Tool{call, "the file's text", false, false});
      steps.emplace_back(halvane::types::RunStep::Text{"Read it."});
    }
    store.add_reply("long", message(i), "p1/m1", route(i), steps);
  }
}

// The floor's record: the same columns, copied, nothing parsed.
struct Row {
  std::int64_t id;
  std::string role;
  std::string content;
  std::optional<std::string> images, model, route, steps;
  std::int64_t created_at;
};

std::optional<std::string> optional_text(sqlite3_stmt* s, int column) {
  if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, column)),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

std::vector<Row> floor_read(sqlite3* db, const char* chat) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, kQuery, -1, &s, nullptr);
  sqlite3_bind_text(s, 1, chat, -1, SQLITE_STATIC);
  std::vector<Row> rows;
  rows.reserve(kMessages);
  while (sqlite3_step(s) == SQLITE_ROW) {
    Row r;
    r.id = sqlite3_column_int64(s, 0);
    r.role = *optional_text(s, 1);
    r.content = *optional_text(s, 2);
    r.images = optional_text(s, 3);
    r.model = optional_text(s, 4);
    r.route = optional_text(s, 5);
    r.steps = optional_text(s, 6);
    r.created_at = sqlite3_column_int64(s, 7);
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(s);
  return rows;
}

volatile std::size_t seen_sink = 0;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  halvane::testing::TempDir dir("halvane-bench");
  Store store = Store::open(dir / "router.db");
  fill(store, kMessages);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir / "router.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::printf("cannot open the file for the floor\n");
    return 1;
  }

  // "store_bench profile": the store's read alone, for a profiler.
  if (argc > 1 && std::string(argv[1]) == "profile") {
    for (int i = 0; i < 300; ++i) seen_sink = seen_sink + store.messages("long").size();
    return 0;
  }
  std::vector<double> read_ms, floor_ms, list_ms;
  std::size_t seen = 0;
  for (int round = 0; round < 31; ++round) {
    auto start = Clock::now();
    auto messages = store.messages("long");
    read_ms.push_back(ms_since(start));
    start = Clock::now();
    auto rows = floor_read(db, "long");
    floor_ms.push_back(ms_since(start));
    start = Clock::now();
    auto chats = store.chats();
    list_ms.push_back(ms_since(start));
    if (messages.size() != kMessages || rows.size() != kMessages || chats.size() != 51) {
      std::printf("read %zu messages, %zu rows, %zu chats\n", messages.size(), rows.size(), chats.size());
      return 1;
    }
    seen += messages.back().content.size() + rows.back().content.size();
  }
  sqlite3_close(db);

  auto start = Clock::now();
  store.create_chat("appended", "Appended", "default");
  for (int i = 0; i < 200; ++i) store.add_message("appended", message(i), "p1/m1", std::nullopt);
  const double append_us = ms_since(start) * 1000 / 200;

  std::printf("appending one message (own transaction)   %8.2f us\n", append_us);
  std::printf("listing 51 chats                          %8.3f ms\n", median(list_ms));
  std::printf("floor: stepping the query, copying        %8.3f ms\n", median(floor_ms));
  std::printf("store: reading 10 000 messages            %8.3f ms\n", median(read_ms));
  std::printf("(checked %zu bytes)\n", seen);
  std::printf("ratio store read / floor (smaller is better; 1 is the floor): %.3f\n", median(read_ms) / median(floor_ms));
  return 0;
}
