#pragma once

// The user's playlists: named, ordered lists of the interface's own track
// objects, of which only the string member "id" is read here. Every command
// that changes something sends "playlists" (payload null) after the library
// lock is released.
//
// Threads: the changes on the library service's writing thread, the listings
// on its reading threads; each holds the library lock or a reading lock only
// for its statements.

#include <cstdint>
#include <string>
#include <vector>

#include "library/library.h"
#include "core/app.h"
#include "core/json.h"
#include "core/result.h"

namespace lorvane::library {

// The longest playlist name kept, in characters.
inline constexpr std::size_t kPlaylistNameLength = 120;

// One element of the answer of `playlists_list`.
struct Playlist {
  std::int64_t id = 0;
  std::string name;
  std::int64_t tracks = 0;

  Json to_json() const { return Json{{"id", id}, {"name", name}, {"tracks", tracks}}; }
};

// Command `playlists_list`: every playlist by name with its entry count.
Result<std::vector<Playlist>> playlists_list(Library& library);

// Command `playlist_create`: answers the new playlist's id.
Result<std::int64_t> playlist_create(const core::AppHandle& app, Library& library, const std::string& name);

// Command `playlist_rename`: answers null, also for an id without a playlist.
Status playlist_rename(const core::AppHandle& app, Library& library, std::int64_t id, const std::string& name);

// Command `playlist_delete`: deletes the playlist and its entries; answers null.
Status playlist_delete(const core::AppHandle& app, Library& library, std::int64_t id);

// Command `playlist_add`: appends the usable track objects whose ids the
// playlist does not hold yet; answers how many were added.
Result<std::uint64_t> playlist_add(const core::AppHandle& app, Library& library, std::int64_t id,
                                   const std::vector<Json>& tracks);

// Command `playlist_remove`: removes the entries of these track ids; answers null.
Status playlist_remove(const core::AppHandle& app, Library& library, std::int64_t id,
                       const std::vector<std::string>& track_ids);

// Command `playlist_tracks`: the stored track objects in playlist order.
Result<std::vector<Json>> playlist_tracks(Library& library, std::int64_t id);

}  // namespace lorvane::library
