// A thin RAII layer over the SQLite C API: one open database (Connection), its prepared statements (Statement)
// and transactions (Transaction). Values reach SQL only as bound parameters. Prepared statements are kept by the
// connection and reused, so repeating a query costs no new compilation.
//
// Not thread-safe by itself: SqliteClient hands the one Connection to one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nolvo::persistence {

class Connection;

// A prepared statement borrowed from its connection. When it goes out of scope it is reset, its parameters are
// cleared and it returns to the connection for the next use of the same SQL text.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. A failed bind is reported by the next Step or Run.
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, std::int64_t value);

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps to the end (for statements without rows).
  Status Run();

  // Columns of the current row, numbered from 0. NULL reads as the empty text or 0.
  std::string_view ColumnText(int column) const;
  std::int64_t ColumnInt64(int column) const;
  int ColumnCount() const;

 private:
  friend class Connection;
  Statement(Connection* owner, std::string sql, sqlite3_stmt* stmt);

  Connection* owner_;
  std::string sql_;
  sqlite3_stmt* stmt_;
  int bindError_ = 0;
};

class Connection {
 public:
  // Opens (or creates) the file read-write in SQLite's serialised threading mode. The file's content is not read
  // here: a file that is not a database fails at its first statement.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Statement> Prepare(std::string_view sql);
  // Runs a fixed script of one or more statements without parameters.
  Status ExecScript(std::string_view script);
  // The error of the last failed call, as SQLite describes it.
  Error LastError(int code) const;
  // The rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t Changes() const;
  // Whether a transaction is open. SQLite rolls a transaction back by itself after some failures (a full disk,
  // an I/O error), so a caller that went on after a failed statement asks here whether its earlier writes
  // still stand.
  bool InTransaction() const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void GiveBack(std::string sql, sqlite3_stmt* stmt);

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> idle_;
};

// BEGIN at construction, ROLLBACK at destruction unless Commit succeeded.
class Transaction {
 public:
  static Result<Transaction> Begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_), open_(other.open_) { other.open_ = false; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status Commit();

 private:
  explicit Transaction(Connection& conn) : conn_(conn) {}
  Connection& conn_;
  bool open_ = true;
};

}  // namespace nolvo::persistence
