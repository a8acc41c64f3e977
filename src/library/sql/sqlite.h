#pragma once

// A small layer over the SQLite C library: a connection and prepared
// statements as owning objects, values bound only to numbered parameters, and
// failures as SQLite's own error texts.
//
// Threads: nothing here is thread-safe. A connection moves between threads
// under its owner's lock (the library's Mutex), which serialises every use of
// it and of its statements.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lorvane::library::sql {

// The failure of a statement that must yield one row and yields none.
inline constexpr const char* kNoRows = "Query returned no rows";

// A value for one numbered parameter: NULL, a 64-bit integer or a text.
class Param {
 public:
  Param(std::nullptr_t) {}
  Param(std::int64_t v) : value_(v) {}
  Param(int v) : value_(static_cast<std::int64_t>(v)) {}
  Param(std::optional<std::int64_t> v) {
    if (v) value_ = *v;
  }
  Param(std::string_view v) : value_(v) {}
  Param(const std::string& v) : value_(std::string_view(v)) {}
  Param(const char* v) : value_(std::string_view(v)) {}

  const std::variant<std::nullptr_t, std::int64_t, std::string_view>& value() const { return value_; }

 private:
  std::variant<std::nullptr_t, std::int64_t, std::string_view> value_{nullptr};
};

class Statement;

// One open database connection; closed when destroyed.
class Connection {
 public:
  // Opens (or creates) the file read-write with URI names and without
  // SQLite's own mutex, then turns on extended result codes and a busy timeout
  // of 5000 ms.
  static Result<Connection> open(const std::filesystem::path& file);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements in order; rows they return are ignored.
  Status execute_batch(const char* sql);

  // Prepares one statement from its fixed text.
  Result<Statement> prepare(std::string_view sql);

  // Prepares sql, binds params to ?1, ?2, ... in order and runs it to its end.
  Status execute(std::string_view sql, std::initializer_list<Param> params = {});

  // The first row's column 0 as text; none when there is no row. A value that
  // is not text is a failure.
  Result<std::optional<std::string>> query_text(std::string_view sql, std::initializer_list<Param> params = {});

  // The first row's column 0 as an integer; kNoRows when there is no row.
  Result<std::int64_t> query_integer(std::string_view sql, std::initializer_list<Param> params = {});

  // SQLite's text for the last failure on this connection.
  std::string error_text() const;

  // The row id of the last row inserted on this connection.
  std::int64_t last_insert_rowid() const;
  // The number of rows the last finished INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const;

  // The file this connection opened; empty for a database in memory.
  std::filesystem::path file() const;

  // Copies the pages that the write-ahead journal holds back into the
  // database file, as far as no reader still needs them, without waiting for
  // a lock; other connections go on reading and writing meanwhile.
  Status checkpoint();

  // Calls on_commit with the number of pages the write-ahead journal holds
  // after each commit on this connection, in place of SQLite's own copying
  // back at 1000 pages; when it answers true, the journal is copied back
  // there and then, as by checkpoint(). An empty function brings SQLite's own
  // copying back.
  void on_journal_commit(std::function<bool(int pages)> on_commit);

  // Defines the SQL function `name`(), without arguments, that answers 1 and
  // calls `on_call` each time; when that answers false, the statement
  // evaluating it fails. Replaces a function of the same name; an empty
  // `on_call` removes it.
  Status define_probe(const char* name, std::function<bool()> on_call);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<std::function<bool(int)>> journal_hook_;
};

// One prepared statement; finalised when destroyed.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds a value to the numbered parameter ?index (from 1).
  Status bind(int index, const Param& value);
  // Binds values to ?1, ?2, ... in order.
  Status bind_all(std::initializer_list<Param> values);

  // Moves to the next row: true when there is one, false at the end.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  // Calls on_row() at every row. A failure of the first step answers its
  // text; a failure after that ends the rows early and counts as the end.
  template <class F>
  Status each_row(F&& on_row) {
    for (bool first = true;; first = false) {
      auto row = step();
      if (!row) return first ? Status(Failure{row.error()}) : Status();
      if (!*row) return {};
      on_row();
    }
  }
  // Makes the statement ready to run again with new values.
  void reset();

  // A column of the current row as text: only a TEXT value of well-formed
  // UTF-8 reads as text.
  std::optional<std::string> text(int column) const;
  // A column of the current row as an INTEGER value.
  std::optional<std::int64_t> integer(int column) const;
  // True when a column of the current row is NULL.
  bool is_null(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Failure failure() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace lorvane::library::sql
