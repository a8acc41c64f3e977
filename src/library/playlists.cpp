/*
 * Implements the playlist commands over the library database, with each entry's track object
 * stored as key-sorted compact JSON plus a position. Listings use the reading lock, and changes
 * use the library lock. Each successful change releases its lock before announce emits
 * "playlists". A failing statement returns its error without emitting anything. Positions continue
 * from the playlist's highest one, and playlist_tracks returns the entries in that order.
 */
#include "library/playlists.h"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "library/text.h"

namespace lorvane::library {

namespace {

constexpr const char* kNeedsName = "a playlist needs a name";

// The name without white space at either end, cut to its first 120
// characters; none when nothing is left.
std::optional<std::string> clean_name(const std::string& name) {
  // For "  Road  " this gives "Road"; a name of only spaces becomes none, which the callers turn
  // into kNeedsName.
  const std::string trimmed = trim_space(name);
  if (trimmed.empty()) return std::nullopt;
  return first_characters(trimmed, kPlaylistNameLength);
}

void announce(const core::App& app) {
  try {
    // An emit failure is swallowed, so a change already written still answers success.
    app.emit("playlists", nullptr);
  } catch (const std::exception&) {
  }
}

// Compact JSON with the members of every object in ascending order of their
// keys, byte by byte.
std::string sorted_compact(const Json& value) {
  // nlohmann::json objects keep their members in a std::map, so the conversion sorts the keys.
  const nlohmann::json sorted(value);
  // Indent -1 dumps with no whitespace, and invalid UTF-8 is replaced instead of throwing.
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A track object is usable when it has a non-empty string member "id".
const std::string* track_id(const Json& track) {
  if (!track.is_object()) return nullptr;
  auto id = track.find("id");
  if (id == track.end() || !id->is_string()) return nullptr;
  const auto& text = id->get_ref<const std::string&>();
  // The pointer refers into track and is valid only while track lives.
  return text.empty() ? nullptr : &text;
}

}  // namespace

Result<std::vector<Playlist>> playlists_list(Library& library) {
  std::vector<Playlist> list;
  auto db = library.read();
  if (db.poisoned()) return Failure{kPoisonedLock};
  auto stmt = db->prepare(
      "SELECT p.id, p.name, (SELECT COUNT(*) FROM playlist_tracks t WHERE t.playlist_id = p.id) FROM playlists p "
      "ORDER BY p.name COLLATE NOCASE");
  if (!stmt) return Failure{stmt.error()};
  auto rows = stmt->each_row([&] {
    auto id = stmt->integer(0);
    auto name = stmt->text(1);
    auto count = stmt->integer(2);
    // A row with any unreadable column is skipped rather than failing the listing.
    if (id && name && count) list.push_back(Playlist{*id, std::move(*name), *count});
  });
  if (!rows) return Failure{rows.error()};
  return list;
}

Result<std::int64_t> playlist_create(const core::AppHandle& app, Library& library, const std::string& name) {
  std::int64_t id;
  {
    auto db = library.lock();
    if (db.poisoned()) return Failure{kPoisonedLock};
    auto cleaned = clean_name(name);
    // An empty name fails after the lock is taken, but before anything is written.
    if (!cleaned) return Failure{kNeedsName};
    if (auto made = db->execute("INSERT INTO playlists (name, created_at) VALUES (?1, ?2)", {*cleaned, unix_now()});
        !made)
      return Failure{made.error()};
    // Read under the same lock as the insert, so no other insert can come between them.
    id = db->last_insert_rowid();
  }
  announce(*app);
  return id;
}

Status playlist_rename(const core::AppHandle& app, Library& library, std::int64_t id, const std::string& name) {
  {
    auto db = library.lock();
    if (db.poisoned()) return Failure{kPoisonedLock};
    auto cleaned = clean_name(name);
    if (!cleaned) return Failure{kNeedsName};
    // An id with no playlist updates nothing and still answers success.
    if (auto renamed = db->execute("UPDATE playlists SET name = ?2 WHERE id = ?1", {id, *cleaned}); !renamed)
      return Failure{renamed.error()};
  }
  announce(*app);
  return {};
}

Status playlist_delete(const core::AppHandle& app, Library& library, std::int64_t id) {
  {
    auto db = library.lock();
    if (db.poisoned()) return Failure{kPoisonedLock};
    // The entries go first, then the playlist row; a failure in the second step leaves the entries
    // deleted.
    if (auto deleted = db->execute("DELETE FROM playlist_tracks WHERE playlist_id = ?1", {id}); !deleted)
      return Failure{deleted.error()};
    if (auto deleted = db->execute("DELETE FROM playlists WHERE id = ?1", {id}); !deleted)
      return Failure{deleted.error()};
  }
  announce(*app);
  return {};
}

Result<std::uint64_t> playlist_add(const core::AppHandle& app, Library& library, std::int64_t id,
                                   const std::vector<Json>& tracks) {
  std::uint64_t added = 0;
  {
    auto db = library.lock();
    if (db.poisoned()) return Failure{kPoisonedLock};
    auto exists = db->query_integer("SELECT COUNT(*) FROM playlists WHERE id = ?1", {id});
    if (!exists) return Failure{exists.error()};
    // This check avoids adding entries for a playlist that does not exist.
    if (*exists == 0) return Failure{"no such playlist"};
    // Numbering continues after the current maximum: an empty playlist starts at 1, and one ending
    // at 5 gets 6, 7 and 8 for three tracks.
    auto last = db->query_integer("SELECT COALESCE(MAX(position), 0) FROM playlist_tracks WHERE playlist_id = ?1", {id});
    if (!last) return Failure{last.error()};
    std::int64_t position = *last;
    for (const Json& track : tracks) {
      const std::string* track_key = track_id(track);
      // Unusable objects are skipped without using a position.
      if (!track_key) continue;
      // A row the insert ignores still uses a position, leaving a gap, but the order stays
      // correct.
      ++position;
      const std::string data = sorted_compact(track);
      if (auto inserted = db->execute(
              "INSERT OR IGNORE INTO playlist_tracks (playlist_id, track_id, position, data) VALUES (?1, ?2, ?3, ?4)",
              {id, *track_key, position, data});
          !inserted)
        return Failure{inserted.error()};
      // changes() is 0 for an ignored row, so only inserted entries are counted.
      added += static_cast<std::uint64_t>(db->changes());
    }
  }
  // Sent even when nothing was added.
  announce(*app);
  return added;
}

Status playlist_remove(const core::AppHandle& app, Library& library, std::int64_t id,
                       const std::vector<std::string>& track_ids) {
  {
    auto db = library.lock();
    if (db.poisoned()) return Failure{kPoisonedLock};
    for (const auto& track : track_ids) {
      // Each id is deleted on its own; an id that is not in the playlist deletes nothing.
      if (auto removed = db->execute("DELETE FROM playlist_tracks WHERE playlist_id = ?1 AND track_id = ?2", {id, track});
          !removed)
        return Failure{removed.error()};
    }
  }
  announce(*app);
  return {};
}

Result<std::vector<Json>> playlist_tracks(Library& library, std::int64_t id) {
  std::vector<Json> list;
  auto db = library.read();
  if (db.poisoned()) return Failure{kPoisonedLock};
  // Ordered by the positions playlist_add assigned.
  auto stmt = db->prepare("SELECT data FROM playlist_tracks WHERE playlist_id = ?1 ORDER BY position");
  if (!stmt) return Failure{stmt.error()};
  if (auto bound = stmt->bind(1, id); !bound) return Failure{bound.error()};
  auto rows = stmt->each_row([&] {
    auto data = stmt->text(0);
    if (!data) return;
    // Rows whose data is null or no longer parses are left out.
    if (auto value = parse_saved(*data)) list.push_back(std::move(*value));
  });
  if (!rows) return Failure{rows.error()};
  return list;
}

}  // namespace lorvane::library
