#pragma once

// The interface's list of local tracks: one folder or all, optionally
// narrowed by a search text, sorted by artist and title, at most 5000.
//
// Threads: the library service's reading threads, each under a reading lock.

#include <cstdint>
#include <optional>
#include <string>

#include "library/folders.h"
#include "library/library.h"
#include "core/answer.h"

namespace lorvane::library {

// The most tracks one listing answers.
inline constexpr int kTrackListLimit = 5000;

// The LIKE pattern of a search text (escape character backslash): the text
// without white space at either end, with \, % and _ escaped, between two %.
std::string like_pattern(const std::string& query);

// The trigram index's query (one quoted phrase) for a search text of three
// characters or more after trimming; none for a shorter one, which the index
// cannot narrow.
std::optional<std::string> trigram_phrase(const std::string& query);

// Command `library_tracks`: local tracks as LocalTrack records. A search first
// walks the tracks in answer order and stops at 5000 matches; when too few
// rows match for that to pay, a search of three characters or more goes
// through the trigram index and a shorter one scans the table. `indexed`
// false always scans the whole table and sorts the matches: the reference
// that every other way answers alike. A folder's listing without a search
// reads only that folder's rows.
Result<std::vector<LocalTrack>> library_tracks(Library& library, const std::optional<std::int64_t>& folder_id,
                                               const std::optional<std::string>& query, bool indexed = true);

}  // namespace lorvane::library
