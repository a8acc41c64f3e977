#include "library/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "library/file_stream.h"
#include "library/library.h"
#include "library/tags.h"
#include "library/text.h"

namespace lorvane::library {

namespace {

constexpr std::array<std::string_view, 9> kAudioExtensions = {"mp3", "wav", "aif",  "aiff", "m4a",
                                                               "aac", "ogg", "flac", "opus"};

// The directories from the scanned folder down to one being listed, so that a
// symbolic link back up the tree is recognised and not walked again.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const Ancestor> parent;
};
using Chain = std::shared_ptr<const Ancestor>;

bool on_chain(const Ancestor* at, dev_t dev, ino_t ino) {
  for (; at; at = at->parent.get())
    if (at->dev == dev && at->ino == ino) return true;
  return false;
}

std::string join(const std::string& dir, const char* name) {
  std::string path;
  path.reserve(dir.size() + 1 + std::strlen(name));
  path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0};
}

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The audio files under root, in the order the walk finds them. Entries whose
// names begin with "." are skipped at every depth below the root; directories
// are followed through symbolic links, except into a directory that is
// already on the current path. Fails only when the root itself cannot be
// listed: a subdirectory that cannot be listed contributes nothing.
Result<std::vector<std::string>> walk(const std::string& root, const Library& library) {
  struct Pending {
    std::string path;
    Chain parent;
  };
  std::vector<std::string> files;
  std::vector<Pending> stack;
  stack.push_back({root, nullptr});
  bool at_root = true;
  while (!stack.empty()) {
    if (library.stopping()) return Failure{kScanStopped};
    Pending dir = std::move(stack.back());
    stack.pop_back();
    DIR* listing = ::opendir(dir.path.c_str());
    struct stat st;
    if (listing && ::fstat(::dirfd(listing), &st) != 0) {
      const int error = errno;
      ::closedir(listing);
      listing = nullptr;
      errno = error;
    }
    if (!listing) {
      if (at_root) return Failure{system_text(errno)};
      continue;
    }
    at_root = false;
    if (on_chain(dir.parent.get(), st.st_dev, st.st_ino)) {
      ::closedir(listing);
      continue;
    }
    auto chain = std::make_shared<const Ancestor>(Ancestor{st.st_dev, st.st_ino, dir.parent});
    while (const dirent* entry = ::readdir(listing)) {
      const char* name = entry->d_name;
      if (name[0] == '.') continue;  // also "." and ".."
      std::string path = join(dir.path, name);
      bool is_dir = false;
      if (entry->d_type == DT_DIR) {
        is_dir = true;
      } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        struct stat target;
        is_dir = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
      }
      if (is_dir) {
        stack.push_back({std::move(path), chain});
      } else if (is_audio_path(name)) {
        files.push_back(std::move(path));
      }
    }
    ::closedir(listing);
  }
  return files;
}

// Component by component: the separator orders before every other byte.
bool path_less(const std::string& a, const std::string& b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end()) return ib != b.end();
  if (ib == b.end()) return false;
  const int ca = *ia == '/' ? 0 : static_cast<unsigned char>(*ia) + 1;
  const int cb = *ib == '/' ? 0 : static_cast<unsigned char>(*ib) + 1;
  return ca < cb;
}

void send(core::Frontend& frontend, const ScanEvent& event) {
  try {
    frontend.emit("library-scan", event.to_json());
  } catch (const std::exception&) {
  }
}

// The row of one new or changed file, waiting to be written.
struct Row {
  std::string id;
  const std::string* path;
  Tags tags;
  FileStamp stamp;
};

// Writes a scan's rows, a group of files at a time under one holding of the
// library lock, in one transaction. The statements are prepared at the first
// group and kept for the whole scan; they are used and finalised only under
// the library lock.
class RowWriter {
 public:
  RowWriter(Library& library, std::int64_t folder_id, const std::string& path)
      : library_(library), folder_id_(folder_id), path_(path) {}
  ~RowWriter() {
    if (!statements_) return;
    auto db = library_.lock();
    statements_.reset();
  }

  // Finalises the statements (the caller holds the library lock).
  void finish() { statements_.reset(); }
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // When a row fails, the rows before it are kept (as if each had been
  // written by itself) and the failure is returned. Nothing is written once
  // the folder is no longer recorded under the same path: a folder removed
  // meanwhile (its id perhaps given to a new folder) gets no rows back.
  Status write(const std::vector<Row>& rows) {
    if (rows.empty()) return {};
    auto db = library_.lock();
    if (db.poisoned()) return Failure{kPoisonedLock};
    if (!statements_) {
      auto folder = db->prepare("SELECT path FROM folders WHERE id = ?1");
      if (!folder) return Failure{folder.error()};
      auto begin = db->prepare("BEGIN");
      if (!begin) return Failure{begin.error()};
      auto commit = db->prepare("COMMIT");
      if (!commit) return Failure{commit.error()};
      auto upsert = db->prepare(kUpsertTrack);
      if (!upsert) return Failure{upsert.error()};
      statements_.emplace(Statements{std::move(*folder), std::move(*begin), std::move(*commit), std::move(*upsert)});
    }
    Statements& s = *statements_;
    if (auto still = still_recorded(s.folder); !still) return still;
    s.begin.reset();
    if (auto begun = s.begin.run(); !begun) return begun;
    Status result;
    for (std::size_t i = 0; i < rows.size() && result; ++i) {
      const Row& row = rows[i];
      s.upsert.reset();
      result = s.upsert.bind_all({row.id, folder_id_, *row.path, row.tags.title, row.tags.artist, row.tags.album,
                                  row.tags.duration_ms, row.stamp.size, row.stamp.modified});
      if (result) result = s.upsert.run();
    }
    s.upsert.reset();
    s.commit.reset();
    if (auto committed = s.commit.run(); !committed) {
      db->execute("ROLLBACK");
      if (result) return committed;
    }
    return result;
  }

 private:
  struct Statements {
    sql::Statement folder, begin, commit, upsert;
  };

  Status still_recorded(sql::Statement& folder) {
    folder.reset();
    if (auto bound = folder.bind(1, folder_id_); !bound) return bound;
    auto row = folder.step();
    if (!row) return Failure{row.error()};
    const bool same = *row && folder.text(0) == path_;
    folder.reset();
    if (!same) return Failure{"the folder was removed from the library"};
    return {};
  }

  Library& library_;
  std::int64_t folder_id_;
  const std::string& path_;
  std::optional<Statements> statements_;
};

// A scan writes only while its folder is still recorded under the same path.
Status folder_still_recorded(sql::Connection& db, std::int64_t folder_id, const std::string& path) {
  auto stored = db.query_text("SELECT path FROM folders WHERE id = ?1", {folder_id});
  if (!stored) return Failure{stored.error()};
  if (!*stored || **stored != path) return Failure{"the folder was removed from the library"};
  return {};
}

// What the scan needs to know of one file of the sorted list: its stamp and,
// when it is new or changed, the row to write.
struct Looked {
  FileStamp stamp;
  std::optional<Row> row;
  std::exception_ptr failure;
};

// Looks at the files of the sorted list on a few threads of its own, at most
// kReadAhead files ahead of the scan, which takes the results one by one in
// the list's order: only the reading of stamps and tags runs side by side,
// while rows, transactions and events stay in the order of the list. A file
// nobody has started when the scan wants it (no thread could be started, or
// all are busy) is looked at by the scan itself.
//
// Handing over costs no system call while both sides keep up: each file's
// result has its own ready flag, and a side is woken only when it sleeps.
class LookAhead {
 public:
  static constexpr std::size_t kReadAhead = 256;
  static constexpr std::size_t kSlack = 32;  // sleeping readers wait for this much room
  static constexpr unsigned kMostThreads = 4;
  static constexpr std::size_t kHintAhead = 64;  // files asked of the disk ahead of the readers
  static constexpr off_t kHintHead = 128 * 1024;
  static constexpr off_t kHintTail = 64 * 1024;

  LookAhead(const std::vector<std::string>& files, const std::vector<std::string>& texts,
            const std::unordered_map<std::string, FileStamp>& recorded)
      : files_(files),
        texts_(texts),
        recorded_(recorded),
        looked_(files.size()),
        ready_(std::make_unique<std::atomic<bool>[]>(files.size())),
        fds_(std::make_unique<std::atomic<int>[]>(files.size())),
        stamps_(files.size()) {
    for (std::size_t i = 0; i < files.size(); ++i) fds_[i].store(kNone, std::memory_order_relaxed);
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t wanted = std::min<std::size_t>({cores, kMostThreads, files.size()});
    try {
      for (std::size_t i = 0; i < wanted; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads, or none: take() looks at the files nobody has started.
    }
  }

  ~LookAhead() {
    stop_.store(true);
    {
      std::lock_guard guard(mutex_);
    }
    room_.notify_all();
    for (auto& thread : threads_) thread.join();
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const int left = fds_[i].load();
      if (left >= 0) ::close(left);
    }
  }

  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // The file at `pos`, waiting for it when a thread is still reading it.
  // Positions are taken in increasing order, each once.
  Looked take(std::size_t pos) {
    taken_.store(pos + 1);
    if (sleeping_.load() > 0 && next_.load() + kSlack < pos + 1 + kReadAhead) {
      std::lock_guard guard(mutex_);
      room_.notify_all();
    }
    std::size_t unstarted = pos;
    if (!ready_[pos].load() && next_.compare_exchange_strong(unstarted, pos + 1)) {
      looked_[pos] = look(pos);
    } else if (!ready_[pos].load()) {
      std::unique_lock lock(mutex_);
      waiting_.store(true);
      done_.wait(lock, [&] { return ready_[pos].load(); });
      waiting_.store(false);
    }
    Looked result = std::move(looked_[pos]);
    if (result.failure) std::rethrow_exception(result.failure);
    return result;
  }

 private:
  Looked look(std::size_t pos) {
    Looked result;
    try {
      const std::string& file = files_[pos];
      if (recorded_.find(texts_[pos]) == recorded_.end()) {
        // New to the library: opened once (or by its hint) and read through
        // the same descriptor, whose metadata gives the stamp.
        Opened opened;
        opened.fd = fds_[pos].exchange(kTaken);
        if (opened.fd >= 0) opened.stamp = stamps_[pos];
        else opened = open_new(file);
        if (opened.fd >= 0) {
          result.stamp = opened.stamp;
          result.row = Row{local_id(file), &texts_[pos], read_tags(opened.fd, opened.stamp.size, file), opened.stamp};
          return result;
        }
      }
      result.stamp = file_stamp(file);
      const auto known = recorded_.find(texts_[pos]);
      const bool unchanged = known != recorded_.end() && known->second.size == result.stamp.size &&
                             known->second.modified == result.stamp.modified;
      if (!unchanged) result.row = Row{local_id(file), &texts_[pos], read_tags(file), result.stamp};
    } catch (...) {
      result.failure = std::current_exception();
    }
    return result;
  }

  bool has_room(std::size_t pos) const { return pos < taken_.load() + kReadAhead; }

  // A regular file opened for reading, with its stamp; kNone when it could
  // not be opened or is not a regular file (then it is looked at by name).
  struct Opened {
    int fd = kNone;
    FileStamp stamp;
  };
  static constexpr int kNone = -1;
  static constexpr int kTaken = -2;  // the file was looked at; a late hint closes what it opened

  static Opened open_new(const std::string& file) {
    const int fd = open_regular(file);
    if (fd < 0) return {};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return {};
    }
    return {fd, stamp_of(st)};
  }

  // Asks the kernel to start reading the files that are new to the library,
  // up to `end`, each once: the disk then has many of them to read at once,
  // in the order it finds best, while the threads parse those before. The
  // descriptor is kept for the reader. Files already recorded are left alone
  // (most are unchanged and never opened).
  void hint_up_to(std::size_t end) {
    end = std::min(end, files_.size());
    for (std::size_t at = hinted_.load(); at < end;) {
      if (!hinted_.compare_exchange_weak(at, at + 1)) continue;
      if (recorded_.find(texts_[at]) == recorded_.end()) hint(at);
      at = hinted_.load();
    }
  }

  // Where tag readers look: the head of the file and its tail.
  void hint(std::size_t pos) {
    Opened opened = open_new(files_[pos]);
    if (opened.fd < 0) return;
    const off_t size = opened.stamp.size;
    ::posix_fadvise(opened.fd, 0, kHintHead, POSIX_FADV_WILLNEED);
    if (size > kHintHead + kHintTail) ::posix_fadvise(opened.fd, size - kHintTail, kHintTail, POSIX_FADV_WILLNEED);
    stamps_[pos] = opened.stamp;
    int expected = kNone;
    if (!fds_[pos].compare_exchange_strong(expected, opened.fd)) ::close(opened.fd);  // already looked at
  }

  void work() {
    for (;;) {
      std::size_t pos = next_.load();
      if (stop_.load() || pos >= files_.size()) return;
      hint_up_to(pos + kHintAhead);
      if (!has_room(pos)) {
        std::unique_lock lock(mutex_);
        sleeping_.fetch_add(1);
        room_.wait(lock, [&] {
          const std::size_t at = next_.load();
          return stop_.load() || at >= files_.size() || at + kSlack < taken_.load() + kReadAhead;
        });
        sleeping_.fetch_sub(1);
        continue;
      }
      if (!next_.compare_exchange_weak(pos, pos + 1)) continue;
      looked_[pos] = look(pos);
      ready_[pos].store(true);
      if (waiting_.load()) {
        std::lock_guard guard(mutex_);
        done_.notify_one();
      }
    }
  }

  const std::vector<std::string>& files_;
  const std::vector<std::string>& texts_;
  const std::unordered_map<std::string, FileStamp>& recorded_;
  std::vector<Looked> looked_;                   // each written by the one who started it
  std::unique_ptr<std::atomic<bool>[]> ready_;   // set once looked_[pos] is written
  std::atomic<std::size_t> next_{0};             // the first position nobody has started
  std::atomic<std::size_t> taken_{0};            // positions below it were taken by the scan
  std::atomic<std::size_t> hinted_{0};           // positions below it were asked of the disk
  std::unique_ptr<std::atomic<int>[]> fds_;      // files opened by their hint, for their reader
  std::vector<FileStamp> stamps_;                // the stamp of each of those files, set before its fd
  std::atomic<int> sleeping_{0};                 // readers waiting for room
  std::atomic<bool> waiting_{false};             // the scan waits for a result
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable room_;  // a reader may start another file
  std::condition_variable done_;  // a file was looked at
  std::vector<std::thread> threads_;
};

// A scan that adds many rows (a first scan of a large folder) writes them in
// bulk:
// - The order index is dropped, so that the rows go in without keeping it in
//   order one by one (every group of rows would touch pages all over it).
// - The write-ahead journal is copied back into the database file less often
//   (each copy waits for the disk twice), up to a bounded journal.
// Once the scan has ended, whichever way, the journal limit is set back and
// the library's upkeep makes the order index again from all rows and copies
// the journal back, off the scan's path. Small scans change nothing.
class BulkWrite {
 public:
  static constexpr std::size_t kFewestRows = 1000;
  static constexpr int kJournalPages = 1000;       // the library's own
  static constexpr int kBulkJournalPages = 16384;  // 64 MiB of 4 KiB pages

  BulkWrite(Library& library, std::size_t new_files) : library_(library) {
    if (new_files < kFewestRows) return;
    auto db = library_.lock();
    if (db.poisoned()) return;
    auto held = db->query_integer("SELECT COALESCE(MAX(rowid), 0) FROM local_tracks");
    if (!held || static_cast<std::uint64_t>(*held) > new_files) return;
    active_ = true;
    db->execute("DROP INDEX IF EXISTS local_tracks_order");
    library_.set_journal_pages(kBulkJournalPages);
  }
  // Sets the journal limit back.
  void finish() {
    if (!active_ || finished_) return;
    finished_ = true;
    library_.set_journal_pages(kJournalPages);
  }
  // A scan that ended early sets the limit back here.
  ~BulkWrite() {
    if (!active_) return;
    finish();
    library_.tidy_up();
  }
  BulkWrite(const BulkWrite&) = delete;
  BulkWrite& operator=(const BulkWrite&) = delete;

 private:
  Library& library_;
  bool active_ = false;
  bool finished_ = false;
};

}  // namespace

bool is_audio_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view known : kAudioExtensions) {
    if (known.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < ext.size() && same; ++i) {
      char c = ext[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == known[i];
    }
    if (same) return true;
  }
  return false;
}

FileStamp file_stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

namespace {

Status scan_folder(core::Frontend& frontend, Library* library, std::int64_t folder_id, const std::string& path) {
  // 1, 2: the audio files, sorted.
  auto walked = walk(path, *library);
  if (!walked) return Failure{walked.error()};
  std::vector<std::string> files = std::move(*walked);
  std::stable_sort(files.begin(), files.end(), path_less);
  std::vector<std::string> texts;
  texts.reserve(files.size());
  for (const auto& file : files) texts.push_back(lossy_utf8(file));

  // 3: the folder's rows as they are now.
  std::unordered_map<std::string, FileStamp> recorded;
  {
    auto db = library->lock();
    if (db.poisoned()) return Failure{kPoisonedLock};
    auto stmt = db->prepare("SELECT path, size, modified FROM local_tracks WHERE folder_id = ?1");
    if (!stmt) return Failure{stmt.error()};
    if (auto bound = stmt->bind(1, folder_id); !bound) return bound;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto text = stmt->text(0);
      auto size = stmt->integer(1);
      auto modified = stmt->integer(2);
      if (text && size && modified) recorded.emplace(std::move(*text), FileStamp{*size, *modified});
    }
  }

  // A scan that adds more rows than the table holds writes them in bulk.
  BulkWrite bulk(*library, files.size() > recorded.size() ? files.size() - recorded.size() : 0);

  // 4: new and changed files get their tags read, without the lock, a little
  // ahead on a few threads; their rows are written at each progress event,
  // before it is sent.
  const std::uint64_t total = files.size();
  std::vector<Row> pending;
  RowWriter writer(*library, folder_id, path);
  LookAhead ahead(files, texts, recorded);
  for (std::size_t pos = 0; pos < files.size(); ++pos) {
    // The rows written so far stay; a rescan finishes the folder.
    if (library->stopping()) return Failure{kScanStopped};
    Looked looked = ahead.take(pos);
    if (looked.row) pending.push_back(std::move(*looked.row));
    if (pos % kScanEventEvery == 0 || pos + 1 == files.size()) {
      if (auto written = writer.write(pending); !written) return written;
      pending.clear();
    }
    if (pos % kScanEventEvery == 0) send(frontend, {folder_id, pos, total, false});
  }

  // 5, 6: rows of files that are gone, then the final event.
  const std::unordered_set<std::string> seen(texts.begin(), texts.end());
  {
    auto db = library->lock();
    if (db.poisoned()) return Failure{kPoisonedLock};
    if (auto still = folder_still_recorded(*db, folder_id, path); !still) return still;
    for (const auto& [text, stamp] : recorded) {
      if (seen.count(text)) continue;
      if (auto deleted = db->execute("DELETE FROM local_tracks WHERE path = ?1", {text}); !deleted) return deleted;
    }
    send(frontend, {folder_id, total, total, true});
    writer.finish();
    bulk.finish();
  }
  // The search index catches up with the scan's rows in one go, and the order
  // index comes back, after the scan: searches find the rows meanwhile (the
  // changed rows are noted), and a program closed before that does it at its
  // next opening.
  library->tidy_up();
  return {};
}

void report(const std::string& path, const std::string& error) {
  std::fprintf(stderr, "[library] scan %s: %s\n", path.c_str(), error.c_str());
}

}  // namespace

Status scan(const core::AppHandle& app, std::int64_t folder_id, const std::string& path) {
  auto library = app->state<Library>();
  if (!library) return Failure{"the library is not open"};
  return scan_folder(app->frontend(), library.get(), folder_id, path);
}

void scan_in_background(const core::AppHandle& app, std::int64_t folder_id, std::string path) {
  auto library = app->state<Library>();
  if (!library) return report(path, "the library is not open");
  library->start_scan(app->frontend(), folder_id, std::move(path));
}

// The job holds neither the application nor the library: the library joins
// it before it goes, so a scan is never the last to let go of either.
void Library::start_scan(core::Frontend& frontend, std::int64_t folder_id, std::string path) {
  auto job = [this, frontend = &frontend, folder_id, path] {
    std::string error;
    try {
      if (auto done = scan_folder(*frontend, this, folder_id, path); !done) error = done.error();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown failure";
    }
    if (!error.empty()) report(path, error);
  };
  if (stopping()) return report(path, kScanStopped);
  if (!scans_.start(std::move(job))) report(path, stopping() ? kScanStopped : "no thread could be started");
}

}  // namespace lorvane::library
