#pragma once

// The reading of a scan's files side by side: stamps and tags, a little ahead
// of the scan on a few threads of its own.
//
// Threads: one LookAhead belongs to one scan's thread, which makes it, takes
// its results and destroys it; its reader threads are its own and joined by
// its destructor.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "library/scan_files.h"
#include "library/scan_rows.h"

namespace lorvane::library {

// What the scan needs to know of one file of the sorted list: its stamp and,
// when it is new or changed, the row to write.
struct Looked {
  FileStamp stamp;
  std::optional<ScanRow> row;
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
            const std::unordered_map<std::string, FileStamp>& recorded);
  ~LookAhead();
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // The file at `pos`, waiting for it when a thread is still reading it.
  // Positions are taken in increasing order, each once.
  Looked take(std::size_t pos);

 private:
  Looked look(std::size_t pos);

  bool has_room(std::size_t pos) const { return pos < taken_.load() + kReadAhead; }

  // A regular file opened for reading, with its stamp; kNone when it could
  // not be opened or is not a regular file (then it is looked at by name).
  struct Opened {
    int fd = kNone;
    FileStamp stamp;
  };
  static constexpr int kNone = -1;
  static constexpr int kTaken = -2;  // the file was looked at; a late hint closes what it opened

  static Opened open_new(const std::string& file);

  // Asks the kernel to start reading the files that are new to the library,
  // up to `end`, each once: the disk then has many of them to read at once,
  // in the order it finds best, while the threads parse those before. The
  // descriptor is kept for the reader. Files already recorded are left alone
  // (most are unchanged and never opened).
  void hint_up_to(std::size_t end);

  // Where tag readers look: the head of the file and its tail.
  void hint(std::size_t pos);

  // A reader thread: looks at the files nobody has started, while there is
  // room ahead of the scan.
  void work();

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

}  // namespace lorvane::library
