/*
 * Keeps SQLite handles tied to scope, so that early returns need no cleanup; a connection can be
 * moved, a statement cannot.
 */
#pragma once

// One SQLite connection and one prepared statement, each closed with its owner.

#include <sqlite3.h>

#include <utility>

namespace qv::traces {

class SqliteConnection {
 public:
  SqliteConnection() = default;
  ~SqliteConnection() { sqlite3_close_v2(db_); }
  SqliteConnection(SqliteConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  SqliteConnection& operator=(SqliteConnection&&) = delete;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  // For the open call to fill in. Use it on an empty connection: a handle already held would be
  // overwritten without being closed.
  sqlite3** out() { return &db_; }
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  // The -1 makes SQLite read the text up to its terminating NUL; check ok() before using get().
  SqliteStatement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~SqliteStatement() { sqlite3_finalize(stmt_); }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

}  // namespace qv::traces
