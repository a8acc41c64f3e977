#include "library/scan.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "library/library.h"
#include "library/look_ahead.h"
#include "library/scan_files.h"
#include "library/scan_rows.h"
#include "library/text.h"

namespace lorvane::library {

namespace {

void send(core::Frontend& frontend, const ScanEvent& event) {
  try {
    frontend.emit("library-scan", event.to_json());
  } catch (const std::exception&) {
  }
}

// The stamp of each file the folder's rows record, by path.
Result<std::unordered_map<std::string, FileStamp>> recorded_stamps(Library& library, std::int64_t folder_id) {
  std::unordered_map<std::string, FileStamp> recorded;
  auto db = library.lock();
  if (db.poisoned()) return Failure{kPoisonedLock};
  auto stmt = db->prepare("SELECT path, size, modified FROM local_tracks WHERE folder_id = ?1");
  if (!stmt) return Failure{stmt.error()};
  if (auto bound = stmt->bind(1, folder_id); !bound) return Failure{bound.error()};
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto text = stmt->text(0);
    auto size = stmt->integer(1);
    auto modified = stmt->integer(2);
    if (text && size && modified) recorded.emplace(std::move(*text), FileStamp{*size, *modified});
  }
  return recorded;
}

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
  auto recorded = recorded_stamps(*library, folder_id);
  if (!recorded) return Failure{recorded.error()};

  // A scan that adds more rows than the table holds writes them in bulk.
  BulkWrite bulk(*library, files.size() > recorded->size() ? files.size() - recorded->size() : 0);

  // 4: new and changed files get their tags read, without the lock, a little
  // ahead on a few threads; their rows are written at each progress event,
  // before it is sent.
  const std::uint64_t total = files.size();
  std::vector<ScanRow> pending;
  RowWriter writer(*library, folder_id, path);
  LookAhead ahead(files, texts, *recorded);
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
    for (const auto& [text, stamp] : *recorded) {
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
