#include "library/tracks.h"

#include "library/folders.h"
#include "library/text.h"

namespace lorvane::library {

namespace {

// The listing: every row that passes the folder and LIKE filters, sorted.
constexpr const char* kListing =
    "SELECT id, path, title, artist, album, duration_ms, folder_id FROM local_tracks\n"
    "         WHERE (?1 IS NULL OR folder_id = ?1)\n"
    "           AND (?2 IS NULL OR title LIKE ?2 ESCAPE '\\' OR artist LIKE ?2 ESCAPE '\\' OR album LIKE ?2 "
    "ESCAPE '\\')\n"
    "         ORDER BY artist COLLATE NOCASE, title COLLATE NOCASE LIMIT 5000";

// The same listing, first narrowed by the trigram index to the rows whose
// title, artist or album holds the text (?3) with case folded, and the rows
// changed since the index was last brought up to date; the LIKE filters then
// decide exactly as above. The rows reach the sort in the same order
// (ascending rowid) as the table scan above, so the answers are the same.
constexpr const char* kIndexedListing =
    "SELECT id, path, title, artist, album, duration_ms, folder_id FROM local_tracks\n"
    "         WHERE rowid IN (SELECT rowid FROM local_tracks_search WHERE local_tracks_search MATCH ?3\n"
    "                         UNION ALL SELECT track_rowid FROM local_tracks_search_pending)\n"
    "           AND (?1 IS NULL OR folder_id = ?1)\n"
    "           AND (title LIKE ?2 ESCAPE '\\' OR artist LIKE ?2 ESCAPE '\\' OR album LIKE ?2 ESCAPE '\\')\n"
    "         ORDER BY artist COLLATE NOCASE, title COLLATE NOCASE LIMIT 5000";

std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::optional<std::string> trigram_phrase(const std::string& query) {
  const std::string text = trim_space(query);
  if (characters(text) < 3) return std::nullopt;
  std::string phrase = "\"";
  phrase.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '"') phrase.push_back('"');
    phrase.push_back(c);
  }
  phrase.push_back('"');
  return phrase;
}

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
                             const std::optional<std::string>& query, bool indexed) {
  auto db = library.lock();
  if (db.poisoned()) return core::Answer::fail(kPoisonedLock);
  std::optional<std::string> pattern;
  std::optional<std::string> phrase;
  if (query) {
    pattern = like_pattern(*query);
    if (indexed) phrase = trigram_phrase(*query);
  }
  auto stmt = db->prepare(phrase ? kIndexedListing : kListing);
  if (!stmt) return core::Answer::fail(stmt.error());
  if (auto bound = stmt->bind(1, folder_id); !bound) return core::Answer::fail(bound.error());
  if (auto bound = pattern ? stmt->bind(2, *pattern) : stmt->bind(2, nullptr); !bound)
    return core::Answer::fail(bound.error());
  if (phrase) {
    if (auto bound = stmt->bind(3, *phrase); !bound) return core::Answer::fail(bound.error());
  }
  Json list = Json::array();
  auto rows = stmt->each_row([&] {
    if (auto track = read_local_track(*stmt)) list.push_back(std::move(*track).to_json());
  });
  if (!rows) return core::Answer::fail(rows.error());
  return core::Answer::ok(std::move(list));
}

}  // namespace lorvane::library
