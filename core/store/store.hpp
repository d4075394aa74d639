#pragma once
// The application's one SQLite database: chats with their messages and
// summary chunks, the routing log, agents, routines and JSON records by key.
//
// A Store owns one connection and no lock: it is used by one thread at a
// time (the engine keeps it behind its store mutex). Every call is
// synchronous, binds every value as a parameter, and throws Error with
// SQLite's or the JSON reader's own message. Writes of several statements
// run in one transaction, so a failure leaves none of them behind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "store/records.hpp"
#include "store/sqlite.hpp"
#include "types/agent.hpp"
#include "types/chat.hpp"
#include "types/route.hpp"
#include "types/routine.hpp"
#include "types/settings.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/record.hpp"

namespace halvane::store {

// Milliseconds since the Unix epoch by the system clock; 0 when the clock
// reads earlier.
std::int64_t now();
// The same reading of any clock.
std::int64_t now(const Clock& clock);

// The most of one reply's text that is kept, in bytes (a character is never
// split): one runaway answer of a hundred megabytes would otherwise be
// copied into every later turn of its chat. A reply that passes it ends
// where it was cut, with the note after it.
inline constexpr std::size_t max_message_text = std::size_t{1} << 20;
inline constexpr std::string_view reply_cut_note = "\n\n[The reply was cut here: it passed the 1 MiB a reply keeps.]";
// The most of one message's text that is read back, in characters: a kept
// reply with its note always reads back whole; an older or longer text is
// cut, with the note after it.
inline constexpr std::size_t max_read_text = max_message_text + reply_cut_note.size();
inline constexpr std::string_view read_cut_note =
    "\n\n[The message was cut here: only its first 1 MiB is read back.]";

struct OpenOptions {
  // How long a statement waits while another process holds the file.
  std::chrono::milliseconds busy_timeout{5000};
  // Source of every stored time; the system clock when empty.
  std::shared_ptr<const Clock> clock;
};

// How a key-value record becomes text and back: a record type with
// serialize() giving its compact text and a static deserialize(text), or a
// list of records, each written by to_json() (or a serialize() that gives a
// JSON value) and read by a static read(node) (or deserialize(node)).
// Specialise it for a record that fits neither.
template <class T>
struct KvCodec {
  static T read(std::string_view text) { return T::deserialize(text); }
  static std::string write(const T& value) { return value.serialize(); }
};

template <class T>
struct KvCodec<std::vector<T>> {
  static T read_one(const record::Node& node) {
    if constexpr (requires { T::read(node); }) {
      return T::read(node);
    } else {
      return T::deserialize(node);
    }
  }
  static nlohmann::ordered_json write_one(const T& value) {
    if constexpr (requires { value.to_json(); }) {
      return value.to_json();
    } else {
      return value.serialize();
    }
  }
  static std::vector<T> read(std::string_view text) {
    return record::read_text(text, [](const record::Node& node) { return record::list(node, &read_one); });
  }
  static std::string write(const std::vector<T>& values) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const T& value : values) list.push_back(write_one(value));
    return json::write(list);
  }
};

class Store {
 public:
  // Opens (creating when missing) the database at `path`, its folders
  // created private to the user, and brings it to the current schema with
  // the default agent present.
  static Store open(const std::filesystem::path& path, OpenOptions options = {});

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  // Chats.
  bool chat_exists(std::string_view id);
  void create_chat(std::string_view id, std::string_view title, std::string_view agent_id);
  void rename_chat(std::string_view id, std::string_view title);
  void delete_chat(std::string_view id);
  std::vector<ChatSummary> chats();
  std::string chat_agent_id(std::string_view id);
  // Nothing when there is no such chat.
  std::optional<std::string> chat_title(std::string_view id);
  std::optional<types::ApprovalMode> chat_approval_mode(std::string_view id);
  void set_chat_approval_mode(std::string_view id, std::optional<types::ApprovalMode> mode);

  // Messages.
  // Each text is read up to max_read_text characters, read_cut_note marking
  // where a longer one was cut.
  std::vector<StoredMessage> messages(std::string_view chat_id);
  bool has_messages(std::string_view chat_id);
  // With `replaces`, that assistant message of the chat goes in the same
  // transaction, so a re-run's new answer and the old one never both or
  // neither stand.
  std::int64_t add_reply(std::string_view chat_id, const types::ChatMessage& message,
                         const std::optional<std::string>& model, const std::optional<types::RouteDecision>& route,
                         const std::vector<types::RunStep>& steps,
                         std::optional<std::int64_t> replaces = std::nullopt);
  std::int64_t add_message(std::string_view chat_id, const types::ChatMessage& message,
                           const std::optional<std::string>& model, const std::optional<types::RouteDecision>& route);
  void pop_assistant(std::string_view chat_id);

  // Chunks.
  Chunk add_chunk(std::string_view chat_id, std::int64_t first_msg, std::int64_t last_msg, std::uint32_t messages,
                  std::string_view title, std::string_view summary);
  std::vector<Chunk> chunks(std::string_view chat_id);

  // Routing log.
  std::int64_t log_route(std::string_view prompt, const types::RouteDecision& decision);
  void log_override(std::string_view prompt, std::string_view model_key);

  // Agents.
  std::optional<types::Agent> agent(std::string_view id);
  std::vector<types::Agent> agents();
  void put_agent(const types::Agent& agent);
  void delete_agent(std::string_view id);

  // Routines.
  std::optional<types::Routine> routine(std::string_view id);
  std::vector<types::Routine> routines(const std::optional<std::string>& agent_id = std::nullopt);
  void put_routine(const types::Routine& routine);
  // Rewrites the stored routine `id` as `change` leaves it, in one
  // transaction. Nothing is written when no routine has that id (so one
  // deleted meanwhile stays deleted) or when `change` returns false; true
  // when it was written.
  bool update_routine(std::string_view id, const std::function<bool(types::Routine&)>& change);
  void delete_routine(std::string_view id);

  // JSON records by key ("settings", "providers", "plugins",
  // "orvix_account"), read and written through KvCodec<T>. A value that is
  // not one complete JSON text of the record fails with the reader's error.
  template <class T>
  std::optional<T> get(std::string_view key) {
    std::optional<std::string> text = get_text(key);
    if (!text) return std::nullopt;
    return KvCodec<T>::read(*text);
  }
  template <class T>
  void put(std::string_view key, const T& record) {
    // Serialise first: a record that cannot be written never touches the file.
    std::string json = KvCodec<T>::write(record);
    put_text(key, json);
  }
  // Runs f() with every write of it in one transaction, committed (one
  // write to disk) when f returns, rolled back when it throws.
  template <class F>
  auto batch(F&& f) {
    sqlite::Transaction transaction(db_);
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      std::forward<F>(f)();
      transaction.commit();
    } else {
      auto result = std::forward<F>(f)();
      transaction.commit();
      return result;
    }
  }

  // The stored text under `key`, and its replacement, as they are.
  std::optional<std::string> get_text(std::string_view key);
  void put_text(std::string_view key, std::string_view json);

 private:
  Store(sqlite::Database db, std::shared_ptr<const Clock> clock);
  std::int64_t time() const { return now(*clock_); }
  void init();
  void ensure_default_agent();

  sqlite::Database db_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace halvane::store
