#include "library/tracks.h"

#include "library/folders.h"
#include "library/text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace lorvane::library {

namespace {

// The listing: every row that passes the folder and LIKE filters, sorted.
// With the order index present SQLite walks it for the listing without a
// search (no sort, stopping after 5000 rows).
constexpr const char* kListing =
    "SELECT id, path, title, artist, album, duration_ms, folder_id FROM local_tracks\n"
    "         WHERE (?1 IS NULL OR folder_id = ?1)\n"
    "           AND (?2 IS NULL OR title LIKE ?2 ESCAPE '\\' OR artist LIKE ?2 ESCAPE '\\' OR album LIKE ?2 "
    "ESCAPE '\\')\n"
    "         ORDER BY artist COLLATE NOCASE, title COLLATE NOCASE LIMIT 5000";

// One folder's listing without a search: its rows found through the folder
// index in rowid order, then sorted as the plain scan below sorts them (the
// same rows reach the sort in the same order, so ties come alike). It reads
// only the folder's rows, with or without the order index, which a large
// scan drops until its end.
constexpr const char* kFolderListing =
    "SELECT id, path, title, artist, album, duration_ms, folder_id FROM local_tracks\n"
    "         INDEXED BY local_tracks_folder WHERE folder_id = ?1\n"
    "         ORDER BY artist COLLATE NOCASE, title COLLATE NOCASE LIMIT 5000";

// The same listing as a plain scan of the table, every row read, the matches
// sorted: the reference the faster forms below answer alike.
constexpr const char* kPlainListing =
    "SELECT id, path, title, artist, album, duration_ms, folder_id FROM local_tracks NOT INDEXED\n"
    "         WHERE (?1 IS NULL OR folder_id = ?1)\n"
    "           AND (?2 IS NULL OR title LIKE ?2 ESCAPE '\\' OR artist LIKE ?2 ESCAPE '\\' OR album LIKE ?2 "
    "ESCAPE '\\')\n"
    "         ORDER BY artist COLLATE NOCASE, title COLLATE NOCASE LIMIT 5000";

// The matching rows in the order of the order index: artist, then title
// (both with A to Z folded), then album and folder; the rowid comes last so
// that rows equal in artist and title can be put back in rowid order, the
// order the sort of the plain scan keeps for them (it sorts the rows as the
// table holds them). With no sort, a search that most rows match reads few
// rows before it has its 5000. lorvane_walked() counts the rows looked at, so
// that the walk can be given up when too few of them match (see WalkBudget).
constexpr const char* kOrderedListing =
    "SELECT id, path, title, artist, album, duration_ms, folder_id, rowid FROM local_tracks\n"
    "         INDEXED BY local_tracks_order\n"
    "         WHERE lorvane_walked() AND (?1 IS NULL OR folder_id = ?1)\n"
    "           AND (title LIKE ?2 ESCAPE '\\' OR artist LIKE ?2 ESCAPE '\\' OR album LIKE ?2 ESCAPE '\\')\n"
    "         ORDER BY artist COLLATE NOCASE, title COLLATE NOCASE, album, folder_id";

// The same listing, first narrowed by the trigram index to the rows whose
// title, artist or album holds the text (?3) with case folded, and the rows
// changed since the index was last brought up to date; the LIKE filters then
// decide exactly as above. The rows reach the sort in the same order
// (ascending rowid) as the table scan above, so the answers are the same.
constexpr const char* kIndexedListing =
    "SELECT id, path, title, artist, album, duration_ms, folder_id FROM local_tracks NOT INDEXED\n"
    "         WHERE rowid IN (SELECT rowid FROM local_tracks_search WHERE local_tracks_search MATCH ?3\n"
    "                         UNION ALL SELECT track_rowid FROM local_tracks_search_pending)\n"
    "           AND (?1 IS NULL OR folder_id = ?1)\n"
    "           AND (title LIKE ?2 ESCAPE '\\' OR artist LIKE ?2 ESCAPE '\\' OR album LIKE ?2 ESCAPE '\\')\n"
    "         ORDER BY artist COLLATE NOCASE, title COLLATE NOCASE LIMIT 5000";

// How far an ordered walk may go. A search that matches a good share of the
// rows fills its 5000 from the first rows of the order; one that matches few
// rows would go through the whole index. From kProbe rows on, the walk goes
// on only while the rows it would look at for a full answer, at the share
// matched so far, stay within kMostRows (passing over a row that does not
// match costs about a third of a microsecond); past that it is given up for
// the trigram index or the plain scan, having cost little.
struct WalkBudget {
  static constexpr std::uint64_t kProbe = 256;
  static constexpr std::uint64_t kMostRows = 100000;

  std::uint64_t looked_at = 0;
  std::uint64_t matched = 0;
  bool given_up = false;

  bool go_on() {
    ++looked_at;
    if (looked_at < kProbe || looked_at % 256 != 0) return true;
    const std::uint64_t expected =
        matched == 0 ? UINT64_MAX : looked_at * static_cast<std::uint64_t>(kTrackListLimit) / matched;
    given_up = expected > kMostRows;
    return !given_up;
  }
};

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

namespace {

Status bind_filters(sql::Statement& stmt, const std::optional<std::int64_t>& folder_id,
                    const std::optional<std::string>& pattern) {
  if (auto bound = stmt.bind(1, folder_id); !bound) return bound;
  return pattern ? stmt.bind(2, *pattern) : stmt.bind(2, nullptr);
}

// Equal under SQLite's NOCASE: the same bytes once A to Z are folded.
bool nocase_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The ordered walk for a search pattern: the answer of the listing, or none
// when the walk was given up (or met a row it cannot order, an artist or
// title that is not text), and the caller answers another way.
std::optional<std::vector<LocalTrack>> ordered_walk(sql::Connection& db, const std::optional<std::int64_t>& folder_id,
                                 const std::string& pattern) {
  // The artist and title are the track's own; a row that cannot be read
  // back as a track keeps them on their own for the order.
  struct Walked {
    std::int64_t rowid;
    std::optional<LocalTrack> track;
    std::string own_artist, own_title;
    const std::string& artist() const { return track ? track->artist : own_artist; }
    const std::string& title() const { return track ? track->title : own_title; }
  };
  WalkBudget budget;
  if (!db.define_probe("lorvane_walked", [&budget] { return budget.go_on(); })) return std::nullopt;
  // Room for a whole answer at once: growing the list moves every row
  // already read, and a search's time went mostly to that and to the fresh
  // pages it touched.
  std::vector<Walked> rows;
  rows.reserve(static_cast<std::size_t>(kTrackListLimit) + 1);
  bool complete = false;
  {
    auto stmt = db.prepare(kOrderedListing);
    if (stmt && bind_filters(*stmt, folder_id, pattern)) {
      for (;;) {
        auto row = stmt->step();
        if (!row) break;  // given up, or a failure: another way answers
        if (!*row) {
          complete = true;
          break;
        }
        ++budget.matched;
        auto rowid = stmt->integer(7);
        auto title = stmt->text(2);
        auto artist = stmt->text(3);
        if (!rowid || !title || !artist) break;
        // The 5000th row's ties come too, so that the lowest rowids among
        // them are kept; then the walk is complete.
        if (rows.size() >= static_cast<std::size_t>(kTrackListLimit) &&
            !(nocase_equal(rows.back().artist(), *artist) && nocase_equal(rows.back().title(), *title))) {
          complete = true;
          break;
        }
        Walked walked{*rowid, read_local_track(*stmt), {}, {}};
        if (!walked.track) {
          walked.own_artist = std::move(*artist);
          walked.own_title = std::move(*title);
        }
        rows.push_back(std::move(walked));
      }
    }
  }
  db.define_probe("lorvane_walked", nullptr);
  if (!complete) return std::nullopt;
  // Rows equal in artist and title in rowid order, then the first 5000.
  for (std::size_t start = 0; start < rows.size();) {
    std::size_t end = start + 1;
    while (end < rows.size() && nocase_equal(rows[start].artist(), rows[end].artist()) &&
           nocase_equal(rows[start].title(), rows[end].title()))
      ++end;
    std::sort(rows.begin() + static_cast<std::ptrdiff_t>(start), rows.begin() + static_cast<std::ptrdiff_t>(end),
              [](const Walked& a, const Walked& b) { return a.rowid < b.rowid; });
    start = end;
  }
  if (rows.size() > static_cast<std::size_t>(kTrackListLimit)) rows.resize(static_cast<std::size_t>(kTrackListLimit));
  std::vector<LocalTrack> list;
  list.reserve(rows.size());
  for (auto& row : rows)
    if (row.track) list.push_back(std::move(*row.track));
  return list;
}

}  // namespace

Result<std::vector<LocalTrack>> library_tracks(Library& library, const std::optional<std::int64_t>& folder_id,
                                               const std::optional<std::string>& query, bool indexed) {
  auto db = library.read();
  if (db.poisoned()) return Failure{kPoisonedLock};
  std::optional<std::string> pattern;
  std::optional<std::string> phrase;
  if (query) {
    pattern = like_pattern(*query);
    if (indexed) {
      if (auto walked = ordered_walk(*db, folder_id, *pattern)) return std::move(*walked);
      phrase = trigram_phrase(*query);
    }
  }
  const bool folder_listing = !pattern && indexed && folder_id;
  const char* sql = phrase ? kIndexedListing : folder_listing ? kFolderListing : !pattern && indexed ? kListing
                                                                                                   : kPlainListing;
  auto stmt = db->prepare(sql);
  if (!stmt) return Failure{stmt.error()};
  if (auto bound = folder_listing ? stmt->bind(1, folder_id) : bind_filters(*stmt, folder_id, pattern); !bound)
    return Failure{bound.error()};
  if (phrase) {
    if (auto bound = stmt->bind(3, *phrase); !bound) return Failure{bound.error()};
  }
  std::vector<LocalTrack> list;
  auto rows = stmt->each_row([&] {
    if (auto track = read_local_track(*stmt)) list.push_back(std::move(*track));
  });
  if (!rows) return Failure{rows.error()};
  return list;
}

}  // namespace lorvane::library
