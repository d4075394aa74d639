#pragma once
// A thin owner of one SQLite connection: prepared statements with positional
// parameters, typed column reads that fail instead of coercing, and a
// transaction guard. Every failure throws Error with SQLite's own message.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace halvane::store::sqlite {

class Database;

// One use of a cached prepared statement. Bindings and the cursor are reset
// when the query goes out of scope, so the statement can be reused.
class Query {
 public:
  Query(Database& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
  Query(Query&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query& operator=(Query&&) = delete;
  ~Query();

  // Parameters count from 1, as in the statement text (?1, ?2, ...).
  Query& bind(int index, std::string_view text);
  Query& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Query& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Query& bind(int index, std::int64_t value);
  Query& bind(int index, std::nullopt_t);
  template <class T>
  Query& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // Advances to the next row; false when the statement is done.
  bool step();
  // Runs a statement that returns no rows (or whose rows are ignored).
  void run();

  // Column reads count from 0. A value of another storage class fails.
  bool is_null(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  // The bytes of a text column as they are, unchecked, valid until the next
  // step; nothing for any other kind of value.
  std::optional<std::string_view> raw_text(int column) const;
  std::int64_t int64(int column) const;
  std::uint32_t uint32(int column) const;

 private:
  [[noreturn]] void wrong_type(int column) const;

  Database* db_;
  sqlite3_stmt* stmt_;
};

struct Options {
  // How long a statement waits for another connection's lock.
  int busy_timeout_ms = 5000;
};

class Database {
 public:
  // Opens read-write, creating the file when missing, with URI names, no
  // per-connection mutex and extended result codes.
  Database(const std::string& path, const Options& options);
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // A prepared statement for fixed SQL text; prepared once and kept.
  Query query(const char* sql);
  // Runs fixed SQL text of one or more statements without parameters.
  void exec(const char* sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;

  [[noreturn]] void fail() const;
  void check(int rc) const;
  sqlite3* handle() const { return db_; }

 private:
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

// Begins on construction; ROLLBACK unless commit() ran. An immediate
// transaction takes the write lock at once (waiting up to the busy time-out);
// a deferred one only when it first writes, so it does not wait on another
// writer when it turns out to change nothing.
class Transaction {
 public:
  enum class Mode { immediate, deferred };
  explicit Transaction(Database& db, Mode mode = Mode::immediate);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

}  // namespace halvane::store::sqlite
