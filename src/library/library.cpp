#include "library/library.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/page_thread.h"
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

// The stored tracks whose tags the re-read below reads again.
constexpr const char* kStoredTracks = "SELECT id, path, size, modified FROM local_tracks";

// The re-read writes this many tracks in one transaction.
constexpr std::size_t kRereadGroup = 25;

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

Result<std::shared_ptr<Library>> Library::open(const core::AppHandle& app, bool upkeep_held) {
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
  bool reread = *version < kSchemaVersion;
  // A table the re-read cannot list fails opening now, not later; without
  // stored tracks there is nothing to read again.
  if (reread) {
    if (auto listing = db->prepare(kStoredTracks); !listing) return Failure{listing.error()};
    auto stored = db->query_integer("SELECT EXISTS (SELECT 1 FROM local_tracks)");
    if (!stored) return Failure{stored.error()};
    if (*stored == 0) {
      if (auto set = db->execute("PRAGMA user_version = 2"); !set) return Failure{set.error()};
      reread = false;
    }
  }
  if (auto indexed = ensure_search_index(*db); !indexed) return Failure{indexed.error()};
  std::vector<sql::Connection> readers;
  for (std::size_t i = 0; i < kReadingConnections; ++i) {
    auto reader = sql::Connection::open(dir / kDatabaseFile);
    if (!reader) return Failure{reader.error()};
    // The same room for pages as above; never a write. Reading once opens the
    // journal's files now rather than at the first command.
    if (auto set = reader->execute_batch("PRAGMA cache_size = -32768; PRAGMA mmap_size = 1073741824; "
                                         "PRAGMA query_only = 1");
        !set)
      return Failure{set.error()};
    if (auto read = reader->query_integer("SELECT COUNT(*) FROM folders"); !read) return Failure{read.error()};
    readers.push_back(std::move(*reader));
  }
  auto library = std::make_shared<Library>(std::move(*db), std::move(readers));
  library->upkeep_held_ = upkeep_held;
  if (reread) {
    bool started = false;
    {
      std::lock_guard guard(library->upkeep_mutex_);
      library->reread_wanted_ = true;
      started = library->start_upkeep_thread();
      if (!started) library->reread_wanted_ = false;
    }
    if (started) {
      library->upkeep_changed_.notify_all();
    } else {
      library->reread_tags();
      library->do_upkeep(nullptr);
    }
  }
  return library;
}

Library::Library(sql::Connection connection, std::vector<sql::Connection> readers)
    : db_(HeldAcrossIo{"the library lock"}, std::move(connection)) {
  for (auto& reader : readers)
    readers_.push_back(
        std::make_unique<Mutex<sql::Connection>>(HeldAcrossIo{"a reading lock of the library"}, std::move(reader)));
  auto db = db_.lock();
  file_ = db->file();
  db->on_journal_commit([this](int pages) { return journal_committed(pages); });
}

// The first free reading connection, looked for from a different one each
// time; when all are taken, the wait is for the first one looked at.
Mutex<sql::Connection>::Guard Library::read() {
  if (readers_.empty()) return db_.lock();
  core::forbid_on_page_thread("library::Library::read", "a reading lock of the library");
  const std::size_t count = readers_.size();
  const std::size_t first = next_reader_.fetch_add(1, std::memory_order_relaxed) % count;
  std::size_t taken = first;
  std::optional<Mutex<sql::Connection>::Guard> guard;
  for (std::size_t i = 0; i < count && !guard; ++i) {
    taken = (first + i) % count;
    if (auto free = readers_[taken]->try_lock()) guard.emplace(std::move(*free));
  }
  if (!guard) {
    taken = first;
    guard.emplace(readers_[taken]->lock());
  }
  if (db_.is_poisoned()) readers_[taken]->poison();
  return std::move(*guard);
}

std::vector<Mutex<sql::Connection>::Guard> Library::read_all() {
  std::vector<Mutex<sql::Connection>::Guard> guards;
  if (readers_.empty()) guards.push_back(db_.lock());
  for (auto& reader : readers_) guards.push_back(reader->lock());
  return guards;
}

Library::~Library() { stop(); }

void Library::stop() {
  stopping_.store(true, std::memory_order_release);
  scans_.join_all();
  {
    std::lock_guard guard(upkeep_mutex_);
    upkeep_stop_.store(true);
  }
  upkeep_changed_.notify_all();
  std::lock_guard joining(upkeep_joining_);
  if (upkeep_.joinable()) upkeep_.join();
}

bool Library::start_upkeep_thread() {
  if (upkeep_.joinable()) return true;
  try {
    upkeep_ = std::thread([this] { upkeep_thread(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Library::tidy_up() {
  {
    std::lock_guard guard(upkeep_mutex_);
    if (upkeep_stop_.load()) return;
    upkeep_wanted_ = true;
    if (start_upkeep_thread()) {
      upkeep_changed_.notify_all();
      return;
    }
    upkeep_wanted_ = false;
  }
  do_upkeep(nullptr);
}

// After each commit on the library's connection, under the library lock: a
// journal grown to its limit is copied back by the upkeep thread, or here
// when there is none (stopping, or no thread could be started).
bool Library::journal_committed(int pages) {
  if (pages < journal_pages_.load()) return false;
  std::lock_guard guard(upkeep_mutex_);
  if (upkeep_stop_.load() || !start_upkeep_thread()) return true;
  checkpoint_wanted_ = true;
  upkeep_changed_.notify_all();
  return false;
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
  upkeep_changed_.wait(guard, [this] {
    return upkeep_stop_.load() || (!upkeep_wanted_ && !checkpoint_wanted_ && !reread_wanted_ && !upkeep_busy_);
  });
}

// The order index and the search index are brought up to date under the
// library lock; a failure leaves them for the next time (searches stay exact
// without them). The journal is copied back on the upkeep's own connection,
// or without one on the library's.
void Library::do_upkeep(std::optional<sql::Connection>* own) {
  {
    auto db = db_.lock();
    if (db.poisoned()) return;
    db->execute_batch(kOrderIndex);
    fold_search_index(*db);
    if (!own) {
      db->checkpoint();
      return;
    }
  }
  copy_journal_back(own);
}

// On the upkeep's own connection, opened at its first use, without the
// library lock: readers and writers go on meanwhile.
void Library::copy_journal_back(std::optional<sql::Connection>* own) {
  if (!*own && !file_.empty()) {
    if (auto opened = sql::Connection::open(file_); opened) {
      own->emplace(std::move(*opened));
      (*own)->execute_batch("PRAGMA synchronous = NORMAL");
    }
  }
  if (*own) (*own)->checkpoint();
}

// Stored tags of version 1 files came from an older tag reader: every track's
// title, artist, album and duration are read again from its file, a group of
// tracks at a time without the library lock, and each group is written in one
// transaction, a failed update skipped. A row written meanwhile from its file
// (by a scan or a drop: its size or time differ from the listing's) keeps
// what it has. Once all are done the version becomes 2; a program closed
// before that reads them again at its next opening.
void Library::reread_tags() {
  struct Stored {
    std::string id, path;
    std::optional<std::int64_t> size, modified;
  };
  std::vector<Stored> tracks;
  {
    auto db = db_.lock();
    if (db.poisoned()) return;
    auto stmt = db->prepare(kStoredTracks);
    if (!stmt) return;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto id = stmt->text(0);
      auto path = stmt->text(1);
      if (id && path) tracks.push_back({std::move(*id), std::move(*path), stmt->integer(2), stmt->integer(3)});
    }
  }
  std::vector<Tags> tags;
  for (std::size_t at = 0; at < tracks.size(); at += kRereadGroup) {
    const std::size_t end = std::min(tracks.size(), at + kRereadGroup);
    tags.clear();
    for (std::size_t i = at; i < end; ++i) {
      if (upkeep_stop_.load()) return;
      before_reading(tracks[i].path);
      tags.push_back(read_tags(tracks[i].path));
    }
    auto db = db_.lock();
    if (db.poisoned()) return;
    if (auto begun = db->execute_batch("BEGIN"); !begun) return;
    for (std::size_t i = at; i < end; ++i) {
      const Stored& track = tracks[i];
      const Tags& read = tags[i - at];
      db->execute(
          "UPDATE local_tracks SET title = ?2, artist = ?3, album = ?4, duration_ms = COALESCE(?5, duration_ms) "
          "WHERE id = ?1 AND size IS ?6 AND modified IS ?7",
          {track.id, read.title, read.artist, read.album, read.duration_ms, track.size, track.modified});
    }
    if (auto committed = db->execute_batch("COMMIT"); !committed) {
      db->execute_batch("ROLLBACK");
      return;
    }
  }
  auto db = db_.lock();
  if (!db.poisoned()) db->execute("PRAGMA user_version = 2");
}

// Waits for work, then does it: the tag re-read first, the upkeep after it
// (the re-read's rows join the search index), the copying back last.
void Library::upkeep_thread() {
  std::optional<sql::Connection> own;  // for copying the journal back
  std::unique_lock guard(upkeep_mutex_);
  for (;;) {
    upkeep_changed_.wait(guard, [this] {
      return upkeep_stop_.load() || ((upkeep_wanted_ || checkpoint_wanted_ || reread_wanted_) && !upkeep_held_);
    });
    if (upkeep_stop_.load()) break;
    const bool reread = std::exchange(reread_wanted_, false);
    const bool tidy = std::exchange(upkeep_wanted_, false) || reread;
    checkpoint_wanted_ = false;
    upkeep_busy_ = true;
    guard.unlock();
    try {
      if (reread) reread_tags();
      if (tidy) do_upkeep(&own);
      else copy_journal_back(&own);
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
