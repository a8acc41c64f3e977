/*
 * Answers two read-only questions on one reading lock: which track ids have saved analysis or a
 * stems folder that exists now, and the parsed analyses of asked ids. A poisoned lock or failed
 * statement answers its error text.
 */
#include "library/known.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace lorvane::library {

Result<Known> library_known(Library& library) {
  Known known;
  std::vector<std::pair<std::string, std::string>> stems;
  {
    auto db = library.read();
    if (db.poisoned()) return Failure{kPoisonedLock};
    {
      auto stmt = db->prepare("SELECT track_id, dir FROM stems");
      if (!stmt) return Failure{stmt.error()};
      for (;;) {
        auto row = stmt->step();
        // A failed step ends the listing like its last row, keeping what was read.
        if (!row || !*row) break;
        auto id = stmt->text(0);
        auto dir = stmt->text(1);
        // Rows whose columns do not read as text are skipped.
        if (!id || !dir) continue;
        stems.emplace_back(std::move(*id), std::move(*dir));
      }
    }
    auto stmt = db->prepare("SELECT track_id FROM analysis");
    if (!stmt) return Failure{stmt.error()};
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      if (auto id = stmt->text(0)) known.analysed.push_back(std::move(*id));
    }
  }
  // The stems' folders are looked at on the disk after the lock is let go.
  for (auto& [id, dir] : stems) {
    std::error_code ec;
    // A failed check (ec set) counts as no directory.
    if (std::filesystem::is_directory(std::filesystem::path(dir), ec)) known.stems.push_back(std::move(id));
  }
  return known;
}

Result<SavedAnalyses> library_analysis(Library& library, const std::vector<std::string>& ids) {
  SavedAnalyses answer;
  auto db = library.read();
  if (db.poisoned()) return Failure{kPoisonedLock};
  for (const auto& id : ids) {
    auto data = db->query_text("SELECT data FROM analysis WHERE track_id = ?1", {id});
    if (!data) return Failure{data.error()};
    // Ids without a row are left out, as are analyses that do not parse.
    if (!*data) continue;
    if (auto value = parse_saved(**data)) answer.emplace_back(id, std::move(*value));
  }
  return answer;
}

}  // namespace lorvane::library
