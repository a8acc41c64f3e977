#pragma once

// How a scan writes: the rows of new and changed files a group at a time, and
// a large first scan in bulk.
//
// Threads: the scan's own thread; each call takes the library lock itself,
// except RowWriter::finish, whose caller holds it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "library/library.h"
#include "library/scan_files.h"
#include "library/sql/sqlite.h"
#include "library/tags.h"

namespace lorvane::library {

// The row of one new or changed file, waiting to be written.
struct ScanRow {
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
  Status write(const std::vector<ScanRow>& rows);

 private:
  struct Statements {
    sql::Statement folder, begin, commit, upsert;
  };

  Status still_recorded(sql::Statement& folder);

  Library& library_;
  std::int64_t folder_id_;
  const std::string& path_;
  std::optional<Statements> statements_;
};

// A scan writes only while its folder is still recorded under the same path.
Status folder_still_recorded(sql::Connection& db, std::int64_t folder_id, const std::string& path);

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

  BulkWrite(Library& library, std::size_t new_files);
  // Sets the journal limit back.
  void finish() {
    if (!active_ || finished_) return;
    finished_ = true;
    library_.set_journal_pages(kJournalPages);
  }
  // A scan that ended early sets the limit back here.
  ~BulkWrite();
  BulkWrite(const BulkWrite&) = delete;
  BulkWrite& operator=(const BulkWrite&) = delete;

 private:
  Library& library_;
  bool active_ = false;
  bool finished_ = false;
};

}  // namespace lorvane::library
