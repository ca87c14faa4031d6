/*
 * Wraps the SQLite handles so that each has one owner, and turns failed calls into an Error with
 * SQLite's text and code. Prepare moves a compiled statement out of the connection's idle map, or
 * compiles one, and the Statement's destructor passes it back through GiveBack. Transaction runs
 * its BEGIN, COMMIT and ROLLBACK through the same cache. A Statement and a Transaction point at
 * their connection without owning it, so both must be gone before it closes.
 */
#include "persistence/sqlite.h"

#include <sqlite3.h>

#include <climits>

namespace nolvo::persistence {

Error Connection::LastError(int code) const {
  const char* message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  return Error(fmt::format("{} ({})", message, code));
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err(fmt::format("{} ({})", db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc));
    // A failed open usually still yields a handle that has to be closed. Its message belongs to
    // the handle, so it is copied into the error first.
    sqlite3_close(db);
    return Fail(err);
  }
  // Failures then carry the detailed code, for example 778 (SQLITE_IOERR_WRITE) instead of plain
  // 10 (SQLITE_IOERR).
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // sqlite3_close refuses with SQLITE_BUSY while a statement is left, so the cached ones go first.
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = idle_.find(key); it != idle_.end()) {
    sqlite3_stmt* stmt = it->second;
    // Out of the map while borrowed: a nested Prepare of the same text compiles a second statement
    // instead of disturbing this one's rows and bindings.
    idle_.erase(it);
    return Statement(this, std::move(key), stmt);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return Statement(this, std::move(key), stmt);
}

void Connection::GiveBack(std::string sql, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  // A reset keeps the bound values, so without this the next borrower could run with old ones.
  sqlite3_clear_bindings(stmt);
  // A statement borrowed twice at once (nested use of the same SQL) has a twin in the cache already.
  if (!idle_.try_emplace(std::move(sql), stmt).second) sqlite3_finalize(stmt);
}

Status Connection::ExecScript(std::string_view script) {
  const char* next = script.data();
  const char* end = script.data() + script.size();
  while (next < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Compiles one statement and sets tail just behind it, so "CREATE TABLE a(x); CREATE TABLE
    // b(x);" takes two rounds. Statements that ran before a failing one stand unless the caller
    // opened a transaction.
    int rc = sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &stmt, &tail);
    if (rc != SQLITE_OK) return Fail(LastError(rc));
    next = tail;
    if (stmt == nullptr) continue;  // only blanks or a comment were left
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return Fail(LastError(rc));
  }
  return Ok();
}

std::int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Statement::Statement(Connection* owner, std::string sql, sqlite3_stmt* stmt)
    : owner_(owner), sql_(std::move(sql)), stmt_(stmt) {}

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), sql_(std::move(other.sql_)), stmt_(other.stmt_), bindError_(other.bindError_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ != nullptr) owner_->GiveBack(std::move(sql_), stmt_);
}

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go once Bind returns.
  const int rc = text.size() > static_cast<std::size_t>(INT_MAX)
                     ? SQLITE_TOOBIG
                     : sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  // The first failure is kept, so a later good Bind in a chain cannot hide it.
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Statement& Statement::Bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Result<bool> Statement::Step() {
  if (bindError_ != 0) return Fail(owner_->LastError(bindError_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(owner_->LastError(rc));
}

Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return Ok();
  }
}

std::string_view Statement::ColumnText(int column) const {
  // The text is fetched before its length, because the fetch may convert the value and change its
  // byte count. The view holds only until the next Step or the end of this Statement.
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::int64_t Statement::ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

Result<Transaction> Transaction::Begin(Connection& conn) {
  auto begin = conn.Prepare("BEGIN");
  if (!begin) return Fail(begin.error());
  if (auto ran = begin->Run(); !ran) return Fail(ran.error());
  return Transaction(conn);
}

Status Transaction::Commit() {
  auto commit = conn_.Prepare("COMMIT");
  if (!commit) return Fail(commit.error());
  if (auto ran = commit->Run(); !ran) return ran;
  // Reached only after a successful COMMIT; one that fails, say with SQLITE_BUSY, can leave the
  // transaction open, and the destructor then rolls it back.
  open_ = false;
  return Ok();
}

Transaction::~Transaction() {
  if (!open_) return;
  if (auto rollback = conn_.Prepare("ROLLBACK")) {
    IgnoreError(rollback->Run(), "the failure that left the transaction open was reported by the write itself");
  }
}

}  // namespace nolvo::persistence
