/*
 * Wraps the SQLite C library in owning Connection and Statement objects that turn each SQLite
 * return code into a Result or Status carrying SQLite's own error text. A Connection is made by
 * open(); prepare() hands out Statements that keep the raw connection pointer, so their failures
 * read that connection's latest message. execute(), query_text() and query_integer() are prepare,
 * bind_all and step chained on a statement that is finalised when they return. The journal hook
 * and the probes keep a std::function on the heap whose address SQLite passes back to a plain
 * function here: the connection owns the hook's copy, SQLite owns each probe's copy.
 */
#include "library/sql/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "core/page_thread.h"
#include "core/text.h"

namespace lorvane::library::sql {

// Each call that may read or write the database file ends the program on the
// page's thread in builds that check it (core/page_thread.h).

Result<Connection> Connection::open(const std::filesystem::path& file) {
  core::forbid_on_page_thread("library::sql::Connection::open");
  sqlite3* db = nullptr;
  // Without SQLite's own mutex, every use of this connection and its statements must be serialised
  // by the caller; URI allows file names written as file: URIs.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still return a handle carrying the message, and that handle must be
    // closed; with no handle, only the code's generic text is left.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Failure{std::move(text)};
  }
  // Wrapped before the remaining setup, so a failure below closes the handle through the
  // destructor.
  Connection connection(db);
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 5 seconds for a lock held by another connection before a call fails as busy.
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return Failure{connection.error_text()};
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), journal_hook_(std::move(other.journal_hook_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The handle held now is closed first so it is not lost when the other's is taken.
    close();
    db_ = std::exchange(other.db_, nullptr);
    journal_hook_ = std::move(other.journal_hook_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// The hook goes before the connection: a connection closed with statements
// still open lives on until they are finalised.
void Connection::close() {
  if (db_ && journal_hook_) sqlite3_wal_hook(db_, nullptr, nullptr);
  // A moved-from or already closed connection passes null here, which sqlite3_close_v2 ignores, so
  // close() may run more than once.
  sqlite3_close_v2(db_);
  db_ = nullptr;
  journal_hook_.reset();
}

std::string Connection::error_text() const { return db_ ? sqlite3_errmsg(db_) : "the database is not open"; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::filesystem::path Connection::file() const {
  // "main" names the primary database; one kept in memory has an empty name, which becomes an
  // empty path.
  const char* name = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return name ? std::filesystem::path(name) : std::filesystem::path();
}

Status Connection::checkpoint() {
  core::forbid_on_page_thread("library::sql::Connection::checkpoint");
  if (sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK)
    return Failure{error_text()};
  return {};
}

namespace {

// SQLite calls this after each commit in write-ahead mode with the pointer given at registration
// and the journal's page count; it always answers SQLITE_OK, so a failed checkpoint here goes
// unreported.
int call_journal_hook(void* on_commit, sqlite3* db, const char* name, int pages) {
  if ((*static_cast<std::function<bool(int)>*>(on_commit))(pages))
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

void Connection::on_journal_commit(std::function<bool(int pages)> on_commit) {
  if (!db_) return;
  if (!on_commit) {
    // sqlite3_wal_autocheckpoint installs SQLite's own hook in place of ours, so the held function
    // can be freed right after.
    sqlite3_wal_autocheckpoint(db_, 1000);
    journal_hook_.reset();
    return;
  }
  // Kept on the heap so its address stays fixed when the Connection is moved; the new hook is
  // registered before the old function is freed by the assignment.
  auto held = std::make_unique<std::function<bool(int)>>(std::move(on_commit));
  sqlite3_wal_hook(db_, call_journal_hook, held.get());
  journal_hook_ = std::move(held);
}

namespace {

// Answering 1 lets the query go on; an error result aborts the statement evaluating the function
// with that text.
void call_probe(sqlite3_context* context, int, sqlite3_value**) {
  auto* on_call = static_cast<std::function<bool()>*>(sqlite3_user_data(context));
  if ((*on_call)()) {
    sqlite3_result_int(context, 1);
  } else {
    sqlite3_result_error(context, "stopped by its probe", -1);
  }
}

void delete_probe(void* on_call) { delete static_cast<std::function<bool()>*>(on_call); }

}  // namespace

Status Connection::define_probe(const char* name, std::function<bool()> on_call) {
  int rc = SQLITE_OK;
  if (on_call) {
    auto* held = new std::function<bool()>(std::move(on_call));
    // On failure SQLite calls delete_probe itself.
    rc = sqlite3_create_function_v2(db_, name, 0, SQLITE_UTF8, held, call_probe, nullptr, nullptr, delete_probe);
  } else {
    // Registering null callbacks for the same name and argument count deletes a probe defined
    // earlier.
    rc = sqlite3_create_function_v2(db_, name, 0, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) return Failure{error_text()};
  return {};
}

Status Connection::execute_batch(const char* sql) {
  core::forbid_on_page_thread("library::sql::Connection::execute_batch");
  char* message = nullptr;
  // sqlite3_exec runs the statements in turn and stops at the first failure; its message is
  // allocated by SQLite and must be freed with sqlite3_free.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : error_text();
    sqlite3_free(message);
    return Failure{std::move(text)};
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  core::forbid_on_page_thread("library::sql::Connection::prepare");
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of the text is prepared; any text after it is ignored.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Failure{error_text()};
  }
  // Text holding only whitespace or comments prepares successfully but yields no statement.
  if (!stmt) return Failure{"the statement text is empty"};
  return Statement(db_, stmt);
}

Status Connection::execute(std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = prepare(sql);
  if (!stmt) return Failure{stmt.error()};
  if (auto bound = stmt->bind_all(params); !bound) return bound;
  return stmt->run();
}

Result<std::optional<std::string>> Connection::query_text(std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = prepare(sql);
  if (!stmt) return Failure{stmt.error()};
  if (auto bound = stmt->bind_all(params); !bound) return Failure{bound.error()};
  auto row = stmt->step();
  if (!row) return Failure{row.error()};
  // Unlike query_integer, a missing row is an empty answer, not a failure; a row whose column 0 is
  // NULL or an integer still fails below.
  if (!*row) return std::optional<std::string>();
  auto value = stmt->text(0);
  if (!value) return Failure{"the value of column 0 cannot be read as text"};
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Connection::query_integer(std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = prepare(sql);
  if (!stmt) return Failure{stmt.error()};
  if (auto bound = stmt->bind_all(params); !bound) return Failure{bound.error()};
  auto row = stmt->step();
  if (!row) return Failure{row.error()};
  if (!*row) return Failure{kNoRows};
  auto value = stmt->integer(0);
  if (!value) return Failure{"the value of column 0 cannot be read as an integer"};
  return *value;
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Failure Statement::failure() const { return Failure{sqlite3_errmsg(db_)}; }

Status Statement::bind(int index, const Param& value) {
  int rc = SQLITE_OK;
  const auto& v = value.value();
  // The Param variant decides the call: integer, text, or NULL for both nullptr and an empty
  // optional integer.
  if (std::holds_alternative<std::int64_t>(v)) {
    rc = sqlite3_bind_int64(stmt_, index, std::get<std::int64_t>(v));
  } else if (std::holds_alternative<std::string_view>(v)) {
    const std::string_view text = std::get<std::string_view>(v);
    // A null pointer would bind NULL; an empty text must stay a text.
    rc = sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8);
  } else {
    rc = sqlite3_bind_null(stmt_, index);
  }
  if (rc != SQLITE_OK) return failure();
  return {};
}

Status Statement::bind_all(std::initializer_list<Param> values) {
  // Parameters are numbered from 1: {a, b} binds ?1 to a and ?2 to b; a value beyond the
  // statement's parameter count fails.
  int index = 1;
  for (const auto& value : values) {
    if (auto bound = bind(index++, value); !bound) return bound;
  }
  return {};
}

Result<bool> Statement::step() {
  core::forbid_on_page_thread("library::sql::Statement::step");
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failure();
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return Failure{row.error()};
    if (!*row) return {};
  }
}

std::optional<std::string> Statement::text(int column) const {
  // Checking the type first keeps SQLite from converting a number to text: an INTEGER 5 answers
  // none rather than "5".
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The byte count is read after the text pointer, as SQLite requires; an empty text may come back
  // as a null pointer and reads as "".
  const int size = sqlite3_column_bytes(stmt_, column);
  std::string value(data ? data : "", data ? static_cast<std::size_t>(size) : 0);
  if (!core::is_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> Statement::integer(int column) const {
  // A REAL such as 1.0 answers none rather than 1.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Bindings are cleared too, so every parameter is NULL until bound again.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

}  // namespace lorvane::library::sql
