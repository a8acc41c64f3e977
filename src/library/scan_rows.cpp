/*
 * Writes a scan's rows and guards them against a folder removed meanwhile. RowWriter::write, under
 * the library lock, checks that the folder id still maps to the same path, then upserts the group
 * in one transaction. folder_still_recorded repeats that check for a caller already holding the
 * lock. BulkWrite decides at construction whether the scan writes in bulk, and its destructor
 * undoes the bulk settings.
 */
#include "library/scan_rows.h"

#include "library/scan.h"

namespace lorvane::library {

Status RowWriter::write(const std::vector<ScanRow>& rows) {
  if (rows.empty()) return {};
  auto db = library_.lock();
  if (db.poisoned()) return Failure{kPoisonedLock};
  // The statements are prepared at the first group that has rows and then reused for the rest of
  // the scan.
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
  // The loop stops at the first failing row, but the commit below still runs, so the rows before
  // it are kept.
  for (std::size_t i = 0; i < rows.size() && result; ++i) {
    const ScanRow& row = rows[i];
    s.upsert.reset();
    result = s.upsert.bind_all({row.id, folder_id_, *row.path, row.tags.title, row.tags.artist, row.tags.album,
                                row.tags.duration_ms, row.stamp.size, row.stamp.modified});
    if (result) result = s.upsert.run();
  }
  s.upsert.reset();
  s.commit.reset();
  if (auto committed = s.commit.run(); !committed) {
    db->execute("ROLLBACK");
    // On a failed commit the transaction is rolled back. An earlier row failure is returned in
    // preference to the commit error.
    if (result) return committed;
  }
  return result;
}

Status RowWriter::still_recorded(sql::Statement& folder) {
  folder.reset();
  if (auto bound = folder.bind(1, folder_id_); !bound) return bound;
  auto row = folder.step();
  if (!row) return Failure{row.error()};
  // A missing row (the id was deleted) and a different path both count as removed. The reset frees
  // the statement before any writing starts.
  const bool same = *row && folder.text(0) == path_;
  folder.reset();
  if (!same) return Failure{"the folder was removed from the library"};
  return {};
}

Status folder_still_recorded(sql::Connection& db, std::int64_t folder_id, const std::string& path) {
  auto stored = db.query_text("SELECT path FROM folders WHERE id = ?1", {folder_id});
  if (!stored) return Failure{stored.error()};
  if (!*stored || **stored != path) return Failure{"the folder was removed from the library"};
  return {};
}

BulkWrite::BulkWrite(Library& library, std::size_t new_files) : library_(library) {
  // For example, 1500 new files against a largest rowid of 200 turns bulk on, while a largest
  // rowid of 5000 leaves it off. A failed query also leaves it off.
  if (new_files < kFewestRows) return;
  auto db = library_.lock();
  if (db.poisoned()) return;
  auto held = db->query_integer("SELECT COALESCE(MAX(rowid), 0) FROM local_tracks");
  if (!held || static_cast<std::uint64_t>(*held) > new_files) return;
  active_ = true;
  db->execute("DROP INDEX IF EXISTS local_tracks_order");
  library_.set_journal_pages(kBulkJournalPages);
}

BulkWrite::~BulkWrite() {
  if (!active_) return;
  // A scan that ended early has not called finish yet, so the journal limit is set back here.
  // tidy_up rebuilds the order index that was dropped.
  finish();
  library_.tidy_up();
}

}  // namespace lorvane::library
