#include "library/tracks.h"

#include "library/folders.h"
#include "library/text.h"

namespace lorvane::library {

std::string like_pattern(const std::string& query) {
  const std::string text = trim_space(query);
  std::string pattern = "%";
  pattern.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

core::Answer library_tracks(Library& library, const std::optional<std::int64_t>& folder_id,
                             const std::optional<std::string>& query) {
  auto db = library.lock();
  if (db.poisoned()) return core::Answer::fail(kPoisonedLock);
  std::optional<std::string> pattern;
  if (query) pattern = like_pattern(*query);
  auto stmt = db->prepare(
      "SELECT id, path, title, artist, album, duration_ms, folder_id FROM local_tracks\n"
      "         WHERE (?1 IS NULL OR folder_id = ?1)\n"
      "           AND (?2 IS NULL OR title LIKE ?2 ESCAPE '\\' OR artist LIKE ?2 ESCAPE '\\' OR album LIKE ?2 "
      "ESCAPE '\\')\n"
      "         ORDER BY artist COLLATE NOCASE, title COLLATE NOCASE LIMIT 5000");
  if (!stmt) return core::Answer::fail(stmt.error());
  if (auto bound = stmt->bind(1, folder_id); !bound) return core::Answer::fail(bound.error());
  if (auto bound = pattern ? stmt->bind(2, *pattern) : stmt->bind(2, nullptr); !bound)
    return core::Answer::fail(bound.error());
  Json list = Json::array();
  auto rows = stmt->each_row([&] {
    if (auto track = read_local_track(*stmt)) list.push_back(std::move(*track).to_json());
  });
  if (!rows) return core::Answer::fail(rows.error());
  return core::Answer::ok(std::move(list));
}

}  // namespace lorvane::library
