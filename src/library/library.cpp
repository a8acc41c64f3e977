#include "library/library.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json.h"
#include "library/tags.h"

namespace lorvane::library {

namespace {

// Applied at every opening; every statement leaves an existing file as it is,
// and journal mode and foreign keys are set on the connection each time.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "             CREATE TABLE IF NOT EXISTS folders (\n"
    "               id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL, added_at INTEGER NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS local_tracks (\n"
    "               id TEXT PRIMARY KEY, folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,\n"
    "               path TEXT NOT NULL UNIQUE, title TEXT NOT NULL, artist TEXT NOT NULL, album TEXT NOT NULL,\n"
    "               duration_ms INTEGER, size INTEGER NOT NULL, modified INTEGER NOT NULL);\n"
    "             CREATE INDEX IF NOT EXISTS local_tracks_folder ON local_tracks(folder_id);\n"
    "             CREATE TABLE IF NOT EXISTS stems (\n"
    "               track_id TEXT PRIMARY KEY, dir TEXT NOT NULL, made_at INTEGER NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS analysis (\n"
    "               track_id TEXT PRIMARY KEY, data TEXT NOT NULL, version INTEGER NOT NULL, made_at INTEGER NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS playlists (\n"
    "               id INTEGER PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS playlist_tracks (\n"
    "               playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE, track_id TEXT NOT NULL,\n"
    "               position INTEGER NOT NULL, data TEXT NOT NULL, PRIMARY KEY (playlist_id, track_id));\n"
    "             PRAGMA foreign_keys = ON;";

// Stored tags of version 1 files came from an older tag reader: every track's
// title, artist, album and duration are read again from its file. Each update
// commits by itself; a failed one is skipped.
Status migrate_tags(sql::Connection& db) {
  std::vector<std::pair<std::string, std::string>> tracks;
  {
    auto stmt = db.prepare("SELECT id, path FROM local_tracks");
    if (!stmt) return Failure{stmt.error()};
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto id = stmt->text(0);
      auto path = stmt->text(1);
      if (id && path) tracks.emplace_back(std::move(*id), std::move(*path));
    }
  }
  for (const auto& [id, path] : tracks) {
    const Tags tags = read_tags(path);
    db.execute(
        "UPDATE local_tracks SET title = ?2, artist = ?3, album = ?4, duration_ms = COALESCE(?5, duration_ms) "
        "WHERE id = ?1",
        {id, tags.title, tags.artist, tags.album, tags.duration_ms});
  }
  return db.execute("PRAGMA user_version = 2");
}

// The trigram index of the tracks' titles, artists and albums that narrows a
// search of three characters or more to the rows holding its text; its rowids
// are those of local_tracks. Writing the index row by row costs more than the
// row itself, so triggers only note the rowids of inserted, changed and
// deleted rows in local_tracks_search_pending (a plain table), and
// fold_search_index brings the index up to date in one go: after each scan
// (the library's upkeep) and at opening. A search takes the noted rows as candidates too, so it
// never misses one. A file without the index (a new one, or one written by an
// older build) gets it at opening, built from the rows already stored.
constexpr const char* kSearchIndex =
    "CREATE VIRTUAL TABLE local_tracks_search USING fts5(title, artist, album, tokenize='trigram');\n"
    "CREATE TABLE IF NOT EXISTS local_tracks_search_pending (track_rowid INTEGER PRIMARY KEY);\n"
    "INSERT INTO local_tracks_search(rowid, title, artist, album) SELECT rowid, title, artist, album FROM local_tracks;";

// A note is written only when missing (the outer statement's conflict rule
// would overrule an OR IGNORE here, failing an upsert). A row keeps its rowid
// when it is updated.
constexpr const char* kSearchTriggers =
    "CREATE TRIGGER IF NOT EXISTS local_tracks_search_insert AFTER INSERT ON local_tracks BEGIN\n"
    "  INSERT INTO local_tracks_search_pending SELECT new.rowid\n"
    "    WHERE NOT EXISTS (SELECT 1 FROM local_tracks_search_pending WHERE track_rowid = new.rowid);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS local_tracks_search_delete AFTER DELETE ON local_tracks BEGIN\n"
    "  INSERT INTO local_tracks_search_pending SELECT old.rowid\n"
    "    WHERE NOT EXISTS (SELECT 1 FROM local_tracks_search_pending WHERE track_rowid = old.rowid);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS local_tracks_search_update AFTER UPDATE OF title, artist, album ON local_tracks BEGIN\n"
    "  INSERT INTO local_tracks_search_pending SELECT new.rowid\n"
    "    WHERE NOT EXISTS (SELECT 1 FROM local_tracks_search_pending WHERE track_rowid = new.rowid);\n"
    "END;";

constexpr const char* kFoldSearchIndex =
    "DELETE FROM local_tracks_search WHERE rowid IN (SELECT track_rowid FROM local_tracks_search_pending);\n"
    "INSERT INTO local_tracks_search(rowid, title, artist, album)\n"
    "  SELECT rowid, title, artist, album FROM local_tracks\n"
    "  WHERE rowid IN (SELECT track_rowid FROM local_tracks_search_pending);\n"
    "DELETE FROM local_tracks_search_pending;";

// Creates the search index, its log, its triggers and the order index when missing, in one
// transaction, so that a crash leaves either all or none.
Status ensure_search_index(sql::Connection& db) {
  auto present = db.query_integer(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'local_tracks_search'");
  if (!present) return Failure{present.error()};
  if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  Status made = *present == 0 ? db.execute_batch(kSearchIndex) : Status{};
  if (made) made = db.execute_batch(kSearchTriggers);
  if (made) made = db.execute_batch(kOrderIndex);
  if (!made) {
    db.execute_batch("ROLLBACK");
    return made;
  }
  if (auto committed = db.execute_batch("COMMIT"); !committed) return committed;
  return fold_search_index(db);
}

}  // namespace

Result<std::shared_ptr<Library>> Library::open(const core::AppHandle& app) {
  const std::filesystem::path& dir = app->paths().data;
  if (dir.empty()) return Failure{"the application data directory is unknown"};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failure{ec.message()};

  auto db = sql::Connection::open(dir / kDatabaseFile);
  if (!db) return Failure{db.error()};
  if (auto applied = db->execute_batch(kSchema); !applied) return Failure{applied.error()};
  // With the WAL journal a commit need not wait for the disk: a crash of the
  // machine may lose the last commits but never damages the file.
  if (auto relaxed = db->execute("PRAGMA synchronous = NORMAL"); !relaxed) return Failure{relaxed.error()};
  // Room for the pages of a large library (about 25 MB for 100,000 tracks),
  // so that a search reads them from memory, not again from the file.
  if (auto cache = db->execute("PRAGMA cache_size = -32768"); !cache) return Failure{cache.error()};
  // Pages are read through a memory map of the file rather than one system
  // call each: a search at a million tracks reads thousands of pages that
  // the cache above cannot hold. Writing goes through the journal as before.
  if (auto mapped = db->execute_batch("PRAGMA mmap_size = 1073741824"); !mapped) return Failure{mapped.error()};
  // A large first scan lets the journal grow (see the scan's bulk writing);
  // once copied back, it is cut to this size again.
  if (auto limited = db->execute_batch("PRAGMA journal_size_limit = 4194304"); !limited)
    return Failure{limited.error()};
  auto version = db->query_integer("PRAGMA user_version");
  if (!version) return Failure{version.error()};
  if (*version < kSchemaVersion) {
    if (auto migrated = migrate_tags(*db); !migrated) return Failure{migrated.error()};
  }
  if (auto indexed = ensure_search_index(*db); !indexed) return Failure{indexed.error()};
  return std::make_shared<Library>(std::move(*db));
}

Library::~Library() {
  {
    std::lock_guard guard(upkeep_mutex_);
    upkeep_stop_ = true;
  }
  upkeep_changed_.notify_all();
  if (upkeep_.joinable()) upkeep_.join();
}

void Library::tidy_up() {
  {
    std::lock_guard guard(upkeep_mutex_);
    if (upkeep_stop_) return;
    upkeep_wanted_ = true;
    if (!upkeep_.joinable()) {
      try {
        upkeep_ = std::thread([this] { upkeep_thread(); });
      } catch (const std::system_error&) {
        upkeep_wanted_ = false;
      }
    }
    if (upkeep_wanted_) {
      upkeep_changed_.notify_all();
      return;
    }
  }
  do_upkeep(nullptr);
}

void Library::hold_upkeep(bool held) {
  {
    std::lock_guard guard(upkeep_mutex_);
    upkeep_held_ = held;
  }
  upkeep_changed_.notify_all();
}

void Library::settle() {
  std::unique_lock guard(upkeep_mutex_);
  upkeep_changed_.wait(guard, [this] { return upkeep_stop_ || (!upkeep_wanted_ && !upkeep_busy_); });
}

// The order index and the search index are brought up to date under the
// library lock; a failure leaves them for the next time (searches stay exact
// without them). The journal is copied back on the upkeep's own connection,
// opened at its first use, or without one on the library's.
void Library::do_upkeep(std::optional<sql::Connection>* own) {
  std::filesystem::path file;
  {
    auto db = db_.lock();
    if (db.poisoned()) return;
    db->execute_batch(kOrderIndex);
    fold_search_index(*db);
    if (!own) {
      db->checkpoint();
      return;
    }
    if (!*own) file = db->file();
  }
  if (!*own && !file.empty()) {
    if (auto opened = sql::Connection::open(file); opened) {
      own->emplace(std::move(*opened));
      (*own)->execute_batch("PRAGMA synchronous = NORMAL");
    }
  }
  if (*own) (*own)->checkpoint();
}

void Library::upkeep_thread() {
  std::optional<sql::Connection> own;  // for copying the journal back
  std::unique_lock guard(upkeep_mutex_);
  for (;;) {
    upkeep_changed_.wait(guard, [this] { return upkeep_stop_ || (upkeep_wanted_ && !upkeep_held_); });
    if (upkeep_stop_) break;
    upkeep_wanted_ = false;
    upkeep_busy_ = true;
    guard.unlock();
    try {
      do_upkeep(&own);
    } catch (const std::exception&) {
      // Left for the next time, as after a failed statement.
    }
    guard.lock();
    upkeep_busy_ = false;
    upkeep_changed_.notify_all();
  }
}

Status fold_search_index(sql::Connection& db) {
  auto pending = db.query_integer("SELECT EXISTS (SELECT 1 FROM local_tracks_search_pending)");
  if (!pending) return Failure{pending.error()};
  if (*pending == 0) return {};
  if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  if (auto folded = db.execute_batch(kFoldSearchIndex); !folded) {
    db.execute_batch("ROLLBACK");
    return folded;
  }
  return db.execute_batch("COMMIT");
}

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
}

void announce_known(const core::App& app) {
  try {
    app.emit("library-known", nullptr);
  } catch (const std::exception&) {
  }
}

std::optional<Json> parse_saved(std::string_view text) {
  // nlohmann::json keeps object members sorted by name; Json keeps them in the
  // order they were added, so converting keeps the sorted order.
  nlohmann::json sorted = parse_json<nlohmann::json>(text);
  if (sorted.is_discarded()) return std::nullopt;
  return Json(sorted);
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace lorvane::library
