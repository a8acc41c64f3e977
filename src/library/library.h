#pragma once

// The library database: its connections, the scans of its folders and the
// upkeep that follows them.
//
// Threads: one Library is shared by the library service's threads, its scans,
// its upkeep thread and the workers of other subsystems; every user takes the
// library lock or a reading lock for its statements, never on the page's
// thread. The scans and the upkeep thread are the library's own and joined by
// stop().

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "library/sql/sqlite.h"
#include "core/app.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/worker.h"

namespace lorvane::library {

// The file name of the library database in the application data directory.
inline constexpr const char* kDatabaseFile = "library.sqlite";

// The schema version this build writes and expects.
inline constexpr std::int64_t kSchemaVersion = 2;

// The library database: the one connection to library.sqlite that writes,
// for the whole run, under the library lock, and a few that only read, each
// under a reading lock of its own. Managed state; never copied. Every library operation
// takes one of the locks, looks at poisoned() and then uses the connection.
// The lock is held only for statements: files are looked at before it is
// taken. (The upkeep thread has a second connection that only copies the
// journal back into the file: it never reads or writes rows. Commits on the
// library's connection never copy it back themselves, since that waits for
// the disk: they ask the upkeep thread to.)
class Library {
 public:
  // Creates the application data directory when missing, opens (or creates)
  // library.sqlite there and applies the schema. Below schema version 2 the
  // stored tracks' tags are read again afterwards, by the upkeep thread, while
  // the library answers from the rows as stored (see settle()). Answers the
  // failure's error text. Called once, by the setup step.
  // Opened with `upkeep_held`, nothing of that begins before hold_upkeep(false).
  static Result<std::shared_ptr<Library>> open(const core::AppHandle& app, bool upkeep_held = false);

  // The reading connections opened by open(): as many as the library
  // service has reading threads, so that its questions never wait for one
  // another's connection.
  static constexpr std::size_t kReadingConnections = 3;

  // `readers`, when given, are more connections to the same file that answer
  // read(); without any, read() takes the library lock.
  explicit Library(sql::Connection connection, std::vector<sql::Connection> readers = {});
  // Stops the scans and the upkeep thread (see stop()).
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Takes the library lock. A holder that leaves by an exception poisons it
  // for good. Any thread but the page's: holders read and write the file.
  Mutex<sql::Connection>::Guard lock() { return db_.lock(); }

  // Takes a reading lock: a connection of its own that only reads, so that
  // a reader never waits while a writer holds the library lock across its
  // commit (the write-ahead journal lets all go on at once), nor for another
  // reader while a reading connection is free. It sees every committed row.
  // Poisoned when the library lock is. Any thread but the page's.
  Mutex<sql::Connection>::Guard read();
  // Takes every reading lock, one after the other: nobody reads the library
  // until the guards go (tests hold the readers this way).
  std::vector<Mutex<sql::Connection>::Guard> read_all();

  // Asks for the upkeep that follows a scan and returns without waiting for
  // it: the search index is brought up to date with the noted rows, the
  // order index is made when missing, and the write-ahead journal is copied
  // back into the database file. It runs on a thread of the library's own,
  // the first two under the library lock, the copying on a connection of its
  // own so that nobody waits for the disk meanwhile. Searches answer alike
  // before and after it. When no thread can be started, the work is done
  // here. The caller must not hold the library lock.
  void tidy_up();

  // Runs scan() of a recorded folder on a thread of the library's own and
  // returns at once; "library-scan" goes to `frontend`, which outlives the
  // library (the application's state goes before its frontend). A failure
  // becomes one line on standard error: "[library] scan <path>: <error>".
  // Nothing starts once the library is stopping.
  void start_scan(core::Frontend& frontend, std::int64_t folder_id, std::string path);

  // Asks the running scans to end (each stops before its next file) and
  // joins them; then stops the upkeep thread: a step already begun is
  // finished, the rest is left to the next opening, which does the same
  // work. No scan starts afterwards. Idempotent; any thread but a scan's.
  void stop();
  // True once stop() was called: a scan checks it between files.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Waits until the upkeep asked for so far, the copying back of the journal
  // and a tag re-read begun at opening are done (never while it is held).
  void settle();

  // While held, the upkeep asked for waits: tests look at the library as a
  // scan leaves it.
  void hold_upkeep(bool held);

  // The number of pages the write-ahead journal may hold after a commit
  // before the upkeep thread copies it back (1000 unless set). Any thread.
  void set_journal_pages(int pages) { journal_pages_.store(pages); }

  // Called with each file's path before a drop or the tag re-read reads it,
  // on the reading thread, without the library lock: tests hold a reading
  // there. Set before any reading starts.
  void on_file_read(std::function<void(const std::string&)> hook) { read_hook_ = std::move(hook); }
  void before_reading(const std::string& path) const {
    if (read_hook_) read_hook_(path);
  }

 private:
  bool start_upkeep_thread();
  bool journal_committed(int pages);
  void do_upkeep(std::optional<sql::Connection>* own);
  void copy_journal_back(std::optional<sql::Connection>* own);
  void reread_tags();
  void upkeep_thread();

  Mutex<sql::Connection> db_;
  std::vector<std::unique_ptr<Mutex<sql::Connection>>> readers_;
  std::atomic<std::size_t> next_reader_{0};  // where the next read() looks first
  std::filesystem::path file_;
  std::atomic<int> journal_pages_{1000};
  std::function<void(const std::string&)> read_hook_;
  std::mutex upkeep_mutex_;
  std::condition_variable upkeep_changed_;
  bool upkeep_wanted_ = false;
  bool checkpoint_wanted_ = false;
  bool reread_wanted_ = false;
  bool upkeep_busy_ = false;
  bool upkeep_held_ = false;
  std::atomic<bool> upkeep_stop_{false};
  std::mutex upkeep_joining_;  // one stop() joins
  std::thread upkeep_;
  std::atomic<bool> stopping_{false};
  core::ThreadGroup scans_{"library scan"};  // last: joined first
};

// The order index of the track listing: artist, then title (both with A to Z
// folded), then album and folder, so that a listing walks the tracks in the
// order it answers them and stops after the first 5000 that match, passing
// over rows that do not match without reading the table. Made at opening when
// missing; a scan that adds more rows than the table held drops it and makes
// it again at its end, which costs far less than keeping it in order row by
// row. A listing answers without it meanwhile.
inline constexpr const char* kOrderIndex =
    "CREATE INDEX IF NOT EXISTS local_tracks_order ON local_tracks(artist COLLATE NOCASE, title COLLATE NOCASE, "
    "album, folder_id)";

// Brings the trigram search index up to date with the rows noted as changed
// since it was last brought up to date, in one transaction. A failure leaves
// the notes, so searches still see those rows. Holds no lock itself: the
// caller holds the library lock.
Status fold_search_index(sql::Connection& db);

// The whole Unix seconds of now; 0 when the clock reads before 1970.
std::int64_t unix_now();

// Sends "library-known" (payload null) to the interface; a failure to send is
// ignored.
void announce_known(const core::App& app);

// Parses a saved JSON text (trailing text is an error) with the members of
// every object in ascending order of their names. None when it does not parse.
std::optional<Json> parse_saved(std::string_view text);

// The compact text of a JSON value as the library stores it; invalid UTF-8 in
// its strings is replaced, never refused.
std::string compact(const Json& value);

}  // namespace lorvane::library
