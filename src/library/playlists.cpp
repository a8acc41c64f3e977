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
  const std::string trimmed = trim_space(name);
  if (trimmed.empty()) return std::nullopt;
  return first_characters(trimmed, kPlaylistNameLength);
}

void announce(const core::App& app) {
  try {
    app.emit("playlists", nullptr);
  } catch (const std::exception&) {
  }
}

// Compact JSON with the members of every object in ascending order of their
// keys, byte by byte.
std::string sorted_compact(const Json& value) {
  const nlohmann::json sorted(value);
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A track object is usable when it has a non-empty string member "id".
const std::string* track_id(const Json& track) {
  if (!track.is_object()) return nullptr;
  auto id = track.find("id");
  if (id == track.end() || !id->is_string()) return nullptr;
  const auto& text = id->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

}  // namespace

core::Answer playlists_list(Library& library) {
  Json list = Json::array();
  auto db = library.read();
  if (db.poisoned()) return core::Answer::fail(kPoisonedLock);
  auto stmt = db->prepare(
      "SELECT p.id, p.name, (SELECT COUNT(*) FROM playlist_tracks t WHERE t.playlist_id = p.id) FROM playlists p "
      "ORDER BY p.name COLLATE NOCASE");
  if (!stmt) return core::Answer::fail(stmt.error());
  auto rows = stmt->each_row([&] {
    auto id = stmt->integer(0);
    auto name = stmt->text(1);
    auto count = stmt->integer(2);
    if (id && name && count) list.push_back(Playlist{*id, std::move(*name), *count}.to_json());
  });
  if (!rows) return core::Answer::fail(rows.error());
  return core::Answer::ok(std::move(list));
}

core::Answer playlist_create(const core::AppHandle& app, Library& library, const std::string& name) {
  std::int64_t id;
  {
    auto db = library.lock();
    if (db.poisoned()) return core::Answer::fail(kPoisonedLock);
    auto cleaned = clean_name(name);
    if (!cleaned) return core::Answer::fail(kNeedsName);
    if (auto made = db->execute("INSERT INTO playlists (name, created_at) VALUES (?1, ?2)", {*cleaned, unix_now()});
        !made)
      return core::Answer::fail(made.error());
    id = db->last_insert_rowid();
  }
  announce(*app);
  return core::Answer::ok(id);
}

core::Answer playlist_rename(const core::AppHandle& app, Library& library, std::int64_t id, const std::string& name) {
  {
    auto db = library.lock();
    if (db.poisoned()) return core::Answer::fail(kPoisonedLock);
    auto cleaned = clean_name(name);
    if (!cleaned) return core::Answer::fail(kNeedsName);
    if (auto renamed = db->execute("UPDATE playlists SET name = ?2 WHERE id = ?1", {id, *cleaned}); !renamed)
      return core::Answer::fail(renamed.error());
  }
  announce(*app);
  return core::Answer::ok();
}

core::Answer playlist_delete(const core::AppHandle& app, Library& library, std::int64_t id) {
  {
    auto db = library.lock();
    if (db.poisoned()) return core::Answer::fail(kPoisonedLock);
    if (auto deleted = db->execute("DELETE FROM playlist_tracks WHERE playlist_id = ?1", {id}); !deleted)
      return core::Answer::fail(deleted.error());
    if (auto deleted = db->execute("DELETE FROM playlists WHERE id = ?1", {id}); !deleted)
      return core::Answer::fail(deleted.error());
  }
  announce(*app);
  return core::Answer::ok();
}

core::Answer playlist_add(const core::AppHandle& app, Library& library, std::int64_t id,
                           const std::vector<Json>& tracks) {
  std::uint64_t added = 0;
  {
    auto db = library.lock();
    if (db.poisoned()) return core::Answer::fail(kPoisonedLock);
    auto exists = db->query_integer("SELECT COUNT(*) FROM playlists WHERE id = ?1", {id});
    if (!exists) return core::Answer::fail(exists.error());
    if (*exists == 0) return core::Answer::fail("no such playlist");
    auto last = db->query_integer("SELECT COALESCE(MAX(position), 0) FROM playlist_tracks WHERE playlist_id = ?1", {id});
    if (!last) return core::Answer::fail(last.error());
    std::int64_t position = *last;
    for (const Json& track : tracks) {
      const std::string* track_key = track_id(track);
      if (!track_key) continue;
      ++position;
      const std::string data = sorted_compact(track);
      if (auto inserted = db->execute(
              "INSERT OR IGNORE INTO playlist_tracks (playlist_id, track_id, position, data) VALUES (?1, ?2, ?3, ?4)",
              {id, *track_key, position, data});
          !inserted)
        return core::Answer::fail(inserted.error());
      added += static_cast<std::uint64_t>(db->changes());
    }
  }
  announce(*app);
  return core::Answer::ok(added);
}

core::Answer playlist_remove(const core::AppHandle& app, Library& library, std::int64_t id,
                              const std::vector<std::string>& track_ids) {
  {
    auto db = library.lock();
    if (db.poisoned()) return core::Answer::fail(kPoisonedLock);
    for (const auto& track : track_ids) {
      if (auto removed = db->execute("DELETE FROM playlist_tracks WHERE playlist_id = ?1 AND track_id = ?2", {id, track});
          !removed)
        return core::Answer::fail(removed.error());
    }
  }
  announce(*app);
  return core::Answer::ok();
}

core::Answer playlist_tracks(Library& library, std::int64_t id) {
  Json list = Json::array();
  auto db = library.read();
  if (db.poisoned()) return core::Answer::fail(kPoisonedLock);
  auto stmt = db->prepare("SELECT data FROM playlist_tracks WHERE playlist_id = ?1 ORDER BY position");
  if (!stmt) return core::Answer::fail(stmt.error());
  if (auto bound = stmt->bind(1, id); !bound) return core::Answer::fail(bound.error());
  auto rows = stmt->each_row([&] {
    auto data = stmt->text(0);
    if (!data) return;
    if (auto value = parse_saved(*data)) list.push_back(std::move(*value));
  });
  if (!rows) return core::Answer::fail(rows.error());
  return core::Answer::ok(std::move(list));
}

}  // namespace lorvane::library
