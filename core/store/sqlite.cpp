#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <limits>

#include "util/error.hpp"
#include "util/utf8.hpp"

namespace halvane::store::sqlite {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

}  // namespace

Query::~Query() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Query& Query::bind(int index, std::string_view text) {
  db_->check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Query& Query::bind(int index, std::int64_t value) {
  db_->check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Query& Query::bind(int index, std::nullopt_t) {
  db_->check(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Query::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->fail();
}

void Query::run() {
  while (step()) {
  }
}

bool Query::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

void Query::wrong_type(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  throw Error(std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_, column)) +
              " at index: " + std::to_string(column) + ", name: " + (name ? name : ""));
}

std::string Query::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) wrong_type(column);
  const unsigned char* bytes = sqlite3_column_text(stmt_, column);
  std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  if (size == 0) return {};
  // Stored text reaches JSON writers and the UI, which need valid UTF-8.
  if (!utf8::valid(std::string_view(reinterpret_cast<const char*>(bytes), size))) {
    const char* name = sqlite3_column_name(stmt_, column);
    throw Error("invalid UTF-8 text at index: " + std::to_string(column) + ", name: " + (name ? name : ""));
  }
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

std::optional<std::string> Query::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::optional<std::string_view> Query::raw_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* bytes = sqlite3_column_text(stmt_, column);
  std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  return std::string_view(reinterpret_cast<const char*>(bytes), size);
}

std::int64_t Query::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) wrong_type(column);
  return sqlite3_column_int64(stmt_, column);
}

std::uint32_t Query::uint32(int column) const {
  std::int64_t value = int64(column);
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    throw Error("Integer " + std::to_string(value) + " out of range at index " + std::to_string(column));
  }
  return static_cast<std::uint32_t>(value);
}

Database::Database(const std::string& path, const Options& options) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    close();
    throw Error(message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options.busy_timeout_ms);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {
  other.statements_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::move(other.statements_);
    other.statements_.clear();
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() noexcept {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Query Database::query(const char* sql) {
  auto it = statements_.find(std::string_view(sql));
  if (it == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr));
    it = statements_.emplace(sql, stmt).first;
  }
  return Query(*this, it->second);
}

void Database::exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

void Database::fail() const { throw Error(sqlite3_errmsg(db_)); }

void Database::check(int rc) const {
  if (rc != SQLITE_OK) fail();
}

Transaction::Transaction(Database& db, Mode mode) : db_(db) {
  db_.exec(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  if (open_ && !sqlite3_get_autocommit(db_.handle())) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.exec("COMMIT");
  open_ = false;
}

}  // namespace halvane::store::sqlite
