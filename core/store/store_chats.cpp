// Chats, their messages and chunks, and the routing log.
#include "store/codec.hpp"
#include "store/store.hpp"
#include "store/quick_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace halvane::store {

// Turns chats, messages, summary chunks and routing decisions into rows of one SQLite connection
// and back. Parameters are numbered from 1 and result columns from 0, so a query's column list and
// the reads below it must change together. Images, routes and steps travel as JSON text through
// the codec, and damage to them surfaces when a chat's messages are read. Writes that depend on
// each other share a transaction, and a reply also moves its chat's updated_at, the column the
// chat list is sorted by.
bool Store::chat_exists(std::string_view id) {
  auto q = db_.query("SELECT 1 FROM chats WHERE id = ?1");
  q.bind(1, id);
  return q.step();
}

void Store::create_chat(std::string_view id, std::string_view title, std::string_view agent_id) {
  // ?3 is used twice, so a new chat starts with equal created_at and updated_at. An id already
  // taken throws the UNIQUE error and changes nothing.
  auto q = db_.query(
      "INSERT INTO chats (id, title, created_at, updated_at, agent_id) VALUES (?1, ?2, ?3, ?3, ?4)");
  q.bind(1, id).bind(2, title).bind(3, time()).bind(4, agent_id);
  q.run();
}

// Leaves updated_at alone, so a renamed chat keeps its place in the list. An unknown id matches no
// row and raises no error.
void Store::rename_chat(std::string_view id, std::string_view title) {
  auto q = db_.query("UPDATE chats SET title = ?2 WHERE id = ?1");
  q.bind(1, id).bind(2, title);
  q.run();
}

void Store::delete_chat(std::string_view id) {
  // Messages and chunks follow through ON DELETE CASCADE.
  auto q = db_.query("DELETE FROM chats WHERE id = ?1");
  q.bind(1, id);
  q.run();
}

// The LEFT JOIN keeps chats that have no message yet. The newest message is the one with the
// highest id, whatever its created_at says.
std::vector<ChatSummary> Store::chats() {
  // substr counts characters of text, so the cut never splits one.
  auto q = db_.query(
      "SELECT c.id, c.title, c.updated_at, c.agent_id, substr(m.content, 1, 160), m.role, c.approval_mode, "
      "m.id "
      "FROM chats c LEFT JOIN messages m "
      "ON m.id = (SELECT max(id) FROM messages WHERE chat_id = c.id) "
      "ORDER BY c.updated_at DESC");
  std::vector<ChatSummary> list;
  while (q.step()) {
    ChatSummary chat;
    chat.id = q.text(0);
    chat.title = q.text(1);
    chat.updated_at = q.int64(2);
    // NULL reads as "default", but an empty string is a value and stays empty.
    chat.agent_id = q.optional_text(3).value_or("default");
    // Tests the joined message id, not its text: a chat without messages keeps an empty optional,
    // while a message of nothing but whitespace gives an empty string as preview.
    if (!q.is_null(7)) {
      chat.preview = text::collapse_spaces(q.text(4));
      chat.preview_role = codec::role_if_known(q.text(5));
    }
    // An unknown mode name leaves the field empty instead of failing the whole list; the preview's
    // role is treated the same way.
    if (auto mode = q.optional_text(6)) chat.approval_mode = codec::approval_if_known(*mode);
    list.push_back(std::move(chat));
  }
  return list;
}

// A missing chat and a NULL agent both give "default", so callers cannot tell them apart here.
std::string Store::chat_agent_id(std::string_view id) {
  auto q = db_.query("SELECT agent_id FROM chats WHERE id = ?1");
  q.bind(1, id);
  if (!q.step()) return "default";
  return q.optional_text(0).value_or("default");
}

std::optional<std::string> Store::chat_title(std::string_view id) {
  auto q = db_.query("SELECT title FROM chats WHERE id = ?1");
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

// Empty for a missing chat, for a chat with no mode set and for a stored name the codec does not
// know.
std::optional<types::ApprovalMode> Store::chat_approval_mode(std::string_view id) {
  auto q = db_.query("SELECT approval_mode FROM chats WHERE id = ?1");
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  std::optional<std::string> name = q.optional_text(0);
  if (!name) return std::nullopt;
  return codec::approval_if_known(*name);
}

void Store::set_chat_approval_mode(std::string_view id, std::optional<types::ApprovalMode> mode) {
  auto q = db_.query("UPDATE chats SET approval_mode = ?2 WHERE id = ?1");
  q.bind(1, id);
  if (mode) {
    q.bind(2, codec::approval_name(*mode));
  } else {
    // Writes NULL, which puts the chat back to having no mode of its own.
    q.bind(2, std::nullopt);
  }
  q.run();
}

std::vector<StoredMessage> Store::messages(std::string_view chat_id) {
  auto q = db_.query(
      "SELECT id, role, substr(content, 1, ?2) AS content, images, model, route, steps, created_at "
      "FROM messages WHERE chat_id = ?1 ORDER BY id");
  // One character more than is kept tells a text that is longer.
  q.bind(1, chat_id).bind(2, static_cast<std::int64_t>(max_read_text + 1));
  std::vector<StoredMessage> list;
  {
    // Sized once: growing a long chat's list moves every record many times.
    auto count = db_.query("SELECT count(*) FROM messages WHERE chat_id = ?1");
    count.bind(1, chat_id);
    // The count only sizes the reservation; the rows returned are whatever the loop below steps
    // through.
    if (count.step()) list.reserve(static_cast<std::size_t>(count.int64(0)));
  }
  while (q.step()) {
    StoredMessage message;
    message.id = q.int64(0);
    // Throws on an unknown role, unlike the chat list, so one bad row fails the whole call.
    message.role = codec::read_role(q.text(1));
    message.content = q.text(2);
    // The byte size is compared first because it is cheap and a text never has more characters
    // than bytes. Characters are counted only for a text over the limit in bytes, which may still
    // fit: 600,000 two-byte characters are 1,200,000 bytes but stay whole.
    if (message.content.size() > max_read_text && utf8::length(message.content) > max_read_text) {
      // prefix_chars measures in characters while resize takes bytes, so the size of the prefix is
      // what carries the cut over to a character boundary.
      message.content.resize(utf8::prefix_chars(message.content, max_read_text).size());
      message.content += read_cut_note;
    }
    if (auto images = q.optional_text(3)) message.images = codec::read_images(*images);
    message.model = q.optional_text(4);
    if (!q.is_null(5)) {
      // A route in the form the store writes is read when first looked at;
      // any other is read now (its own checks and errors included), so a
      // bad one fails the whole list.
      const auto raw = q.raw_text(5);
      if (raw && surely_reads_as_route(*raw))
        message.route = Lazy<types::RouteDecision>::from_text(std::string(*raw), codec::read_route);
      else
        message.route = codec::read_route(q.text(5));
    }
    if (!q.is_null(6)) {
      // Steps in the store's own form skip the full reader's tree of nodes;
      // any other text goes to it for its checks and errors.
      std::string text;
      if (auto raw = q.raw_text(6)) {
        // Reserved before the append, so the text is placed once with quick_padding bytes of
        // capacity to spare behind it.
        text.reserve(raw->size() + quick_padding);
        text.append(*raw);
      }
      // A result of nothing, or an empty text, falls through to the full reader, which decides
      // whether the column is valid.
      auto quick = text.empty() ? std::nullopt : quick_read_steps(text);
      message.steps = quick ? std::move(*quick) : codec::read_steps(q.text(6));
    }
    message.created_at = q.int64(7);
    list.push_back(std::move(message));
  }
  return list;
}

bool Store::has_messages(std::string_view chat_id) {
  auto q = db_.query("SELECT EXISTS (SELECT 1 FROM messages WHERE chat_id = ?1)");
  q.bind(1, chat_id);
  return q.step() && q.int64(0) != 0;
}

std::int64_t Store::add_reply(std::string_view chat_id, const types::ChatMessage& message,
                              const std::optional<std::string>& model,
                              const std::optional<types::RouteDecision>& route,
                              const std::vector<types::RunStep>& steps, std::optional<std::int64_t> replaces) {
  // The time and the JSON texts are made before the transaction opens, so a failure there leaves
  // the database untouched. The one stamp serves both the message and its chat.
  std::int64_t stamp = time();
  std::optional<std::string> images;
  if (!message.images.empty()) images = codec::images_json(message.images);
  std::optional<std::string> route_text;
  if (route) route_text = codec::route_json(*route);
  std::optional<std::string> steps_text;
  if (!steps.empty()) steps_text = codec::steps_json(steps);

  // The message and the chat's new time land together or not at all.
  sqlite::Transaction transaction(db_);
  if (replaces) {
    // The chat and role conditions guard the id: one that names a user's message or another chat's
    // reply deletes nothing, and the new reply is still added.
    auto remove = db_.query("DELETE FROM messages WHERE id = ?1 AND chat_id = ?2 AND role = 'assistant'");
    remove.bind(1, *replaces).bind(2, chat_id);
    remove.run();
  }
  std::int64_t id;
  {
    auto insert = db_.query(
        "INSERT INTO messages (chat_id, role, content, images, model, route, created_at, steps) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    insert.bind(1, chat_id)
        .bind(2, codec::role_name(message.role))
        .bind(3, message.content)
        .bind(4, images)
        .bind(5, model)
        .bind(6, route_text)
        .bind(7, stamp)
        .bind(8, steps_text);
    insert.run();
    // Read straight after the insert, since a later insert on this connection would change it.
    id = db_.last_insert_rowid();
  }
  {
    auto touch = db_.query("UPDATE chats SET updated_at = ?2 WHERE id = ?1");
    touch.bind(1, chat_id).bind(2, stamp);
    touch.run();
  }
  transaction.commit();
  return id;
}

// The empty step list is stored as a NULL steps column.
std::int64_t Store::add_message(std::string_view chat_id, const types::ChatMessage& message,
                                const std::optional<std::string>& model,
                                const std::optional<types::RouteDecision>& route) {
  return add_reply(chat_id, message, model, route, {});
}

void Store::pop_assistant(std::string_view chat_id) {
  // One statement: the newest message goes only when it is the assistant's.
  // AUTOINCREMENT keeps its id from ever being handed out again.
  auto q = db_.query(
      "DELETE FROM messages WHERE id = (SELECT max(id) FROM messages WHERE chat_id = ?1) "
      "AND role = 'assistant'");
  // In a chat without messages max(id) is NULL, which equals no id, so nothing is deleted. The
  // chat's updated_at stays as it was.
  q.bind(1, chat_id);
  q.run();
}

Chunk Store::add_chunk(std::string_view chat_id, std::int64_t first_msg, std::int64_t last_msg,
                       std::uint32_t messages, std::string_view title, std::string_view summary) {
  // Numbering and insert share one transaction, so two chunks of a chat can
  // never get the same number.
  sqlite::Transaction transaction(db_);
  Chunk chunk;
  {
    // Counts on from the highest number, not from how many there are: chunks 1 and 3 lead to 4,
    // and a chat's first chunk gets 0 + 1 = 1.
    auto next = db_.query("SELECT coalesce(max(seq), 0) + 1 FROM chunks WHERE chat_id = ?1");
    next.bind(1, chat_id);
    next.step();
    chunk.seq = next.uint32(0);
  }
  chunk.first_msg = first_msg;
  chunk.last_msg = last_msg;
  chunk.messages = messages;
  chunk.title = std::string(title);
  chunk.summary = std::string(summary);
  chunk.created_at = time();
  {
    auto insert = db_.query(
        "INSERT INTO chunks (chat_id, seq, first_msg, last_msg, messages, title, summary, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    insert.bind(1, chat_id)
        .bind(2, static_cast<std::int64_t>(chunk.seq))
        .bind(3, first_msg)
        .bind(4, last_msg)
        .bind(5, static_cast<std::int64_t>(messages))
        .bind(6, title)
        .bind(7, summary)
        .bind(8, chunk.created_at);
    insert.run();
  }
  transaction.commit();
  return chunk;
}

// A number that does not fit uint32 throws and fails the whole list.
std::vector<Chunk> Store::chunks(std::string_view chat_id) {
  auto q = db_.query(
      "SELECT seq, first_msg, last_msg, messages, title, summary, created_at "
      "FROM chunks WHERE chat_id = ?1 ORDER BY seq");
  q.bind(1, chat_id);
  std::vector<Chunk> list;
  while (q.step()) {
    Chunk chunk;
    chunk.seq = q.uint32(0);
    chunk.first_msg = q.int64(1);
    chunk.last_msg = q.int64(2);
    chunk.messages = q.uint32(3);
    chunk.title = q.text(4);
    chunk.summary = q.text(5);
    chunk.created_at = q.int64(6);
    list.push_back(std::move(chunk));
  }
  return list;
}

std::int64_t Store::log_route(std::string_view prompt, const types::RouteDecision& decision) {
  auto q = db_.query(
      "INSERT INTO route_log (prompt, decision, override_model, created_at) VALUES (?1, ?2, NULL, ?3)");
  q.bind(1, prompt).bind(2, codec::route_json(decision)).bind(3, time());
  q.run();
  return db_.last_insert_rowid();
}

// Marks the newest entry with this exact prompt, replacing an earlier override on it. When no
// entry matches, nothing is written.
void Store::log_override(std::string_view prompt, std::string_view model_key) {
  // = on text compares bytes (BINARY collation): case and spacing count.
  auto q = db_.query(
      "UPDATE route_log SET override_model = ?2 "
      "WHERE id = (SELECT max(id) FROM route_log WHERE prompt = ?1)");
  q.bind(1, prompt).bind(2, model_key);
  q.run();
}

}  // namespace halvane::store
