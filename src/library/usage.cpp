/*
 * Measures the program's data in four kinds and empties one kind on request. storage_usage sizes
 * the downloads, stems and models folders on disk, and reads the analysis totals from the library
 * under a reading lock. storage_clear removes files and then forgets the matching records.
 * Downloads are cleared only through a registered clearer.
 */
#include "library/usage.h"

#include <filesystem>
#include <system_error>

#include "core/answer.h"
#include "library/registry.h"

namespace lorvane::library {

namespace fs = std::filesystem;

Result<std::vector<storage::Usage>> storage_usage(const core::AppHandle& app, Library& library) {
  // A kind whose folder is missing stays at zero bytes and zero items.
  storage::Usage downloads{"downloads", 0, 0}, stems{"stems", 0, 0}, analysis{"analysis", 0, 0}, models{"models", 0, 0};
  const auto downloads_dir = storage::data(*app, "downloads");
  if (downloads_dir) downloads.bytes = storage::size(*downloads_dir).bytes;

  for (const auto& entry : storage::stem_entries(*app)) {
    stems.bytes += storage::size(entry).bytes;
    // Every stem entry counts toward the bytes, but only .htdemucs entries count as items.
    if (entry.extension() == ".htdemucs") ++stems.items;
  }

  {
    // Scoped so that the reading lock is released before the models folder is measured.
    auto db = library.read();
    if (db.poisoned()) return Failure{kPoisonedLock};
    // COALESCE makes the sum 0 for an empty table, so exactly one row always comes back.
    auto stmt = db->prepare("SELECT COALESCE(SUM(LENGTH(data)), 0), COUNT(*) FROM analysis");
    if (!stmt) return Failure{stmt.error()};
    auto row = stmt->step();
    if (!row) return Failure{row.error()};
    if (!*row) return Failure{sql::kNoRows};
    auto bytes = stmt->integer(0);
    auto items = stmt->integer(1);
    // A value that is not an integer, or is negative, is refused before it is cast to an unsigned
    // count.
    if (!bytes || !items || *bytes < 0 || *items < 0) return Failure{"the analysis sizes cannot be read"};
    analysis.bytes = static_cast<std::uint64_t>(*bytes);
    analysis.items = static_cast<std::uint64_t>(*items);
  }

  if (auto dir = storage::data(*app, "models")) {
    const storage::Size measured = storage::size(*dir);
    models.bytes = measured.bytes;
    // Models count files, not folder entries.
    models.items = measured.files;
  }

  if (downloads_dir) {
    for (const auto& entry : storage::entries_of(*downloads_dir))
      if (entry.extension() == ".mp3") ++downloads.items;
  }

  return std::vector<storage::Usage>{downloads, stems, analysis, models};
}

Status storage_clear(const core::AppHandle& app, const std::string& kind) {
  if (kind == "stems") {
    for (const auto& entry : storage::stem_entries(*app)) storage::remove_entry(entry);
    forget_all_stems(app);
    return {};
  }
  if (kind == "models") {
    if (auto dir = storage::data(*app, "models")) {
      std::error_code ec;
      // Removal errors are ignored, so a partly removed folder still answers success.
      fs::remove_all(*dir, ec);
    }
    return {};
  }
  if (kind == "analysis") {
    forget_all_analysis(app);
    return {};
  }
  if (kind == "downloads") {
    auto clearer = app->state<storage::DownloadsClearer>();
    // The downloads are cleared only by whatever registered the clearer; with none, the answer is
    // the not-available error.
    if (!clearer || !clearer->remove_everything) return Failure{core::not_available().error()};
    return clearer->remove_everything(app);
  }
  return Failure{"unknown kind"};
}

}  // namespace lorvane::library
