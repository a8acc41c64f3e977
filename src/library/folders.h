#pragma once

// The user's music folders: recording, rescanning, forgetting and listing
// them, and the two records the library sends about folders and tracks.
//
// Threads: the commands run on the library service's threads (the changes on
// its writing thread, library_folders on a reading thread), each holding the
// library lock or a reading lock only for its statements.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/library.h"
#include "library/sql/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace lorvane::library {

// The path of the hidden folder row that owns dropped files; never listed.
inline constexpr const char* kDroppedFolder = ":dropped:";

// One music folder as listed.
struct Folder {
  std::int64_t id = 0;
  std::string path;
  std::string name;
  std::int64_t tracks = 0;  // rows of local_tracks owned by the folder now
  bool missing = false;     // the path is not an existing directory now

  Json to_json() const {
    return Json{{"id", id}, {"path", path}, {"name", name}, {"tracks", tracks}, {"missing", missing}};
  }
};

// One local audio file as the interface sees it.
struct LocalTrack {
  std::string id;
  std::string path;
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::int64_t> duration_ms;
  std::int64_t folder_id = 0;

  Json to_json() const& { return LocalTrack(*this).to_json(); }
  // Moves the texts into the record; long lists are built this way.
  Json to_json() && {
    Json json = Json::object();
    json.emplace("id", std::move(id));
    json.emplace("path", std::move(path));
    json.emplace("title", std::move(title));
    json.emplace("artist", std::move(artist));
    json.emplace("album", std::move(album));
    json.emplace("duration_ms", duration_ms ? Json(*duration_ms) : Json(nullptr));
    json.emplace("folder_id", folder_id);
    return json;
  }
};

// The current row of a statement whose columns are id, path, title, artist,
// album, duration_ms, folder_id; none when a column does not read as its type.
std::optional<LocalTrack> read_local_track(const sql::Statement& row);

// The display name of a folder path: its last component, or the whole path
// text when it has none (a root, a path ending in "..").
std::string folder_name(const std::string& path);

// Command `library_add_folder`: records an existing directory (once per path
// text) and starts scanning it. Answers the folder's id, or "not a folder".
Result<std::int64_t> library_add_folder(const core::AppHandle& app, Library& library, const std::string& path);

// Command `library_rescan`: scans a recorded folder again. Answers null.
Status library_rescan(const core::AppHandle& app, Library& library, std::int64_t folder_id);

// Command `library_remove_folder`: forgets a folder and its tracks. Answers null.
Status library_remove_folder(Library& library, std::int64_t folder_id);

// Command `library_folders`: every music folder by name, with track counts.
Result<std::vector<Folder>> library_folders(Library& library);

}  // namespace lorvane::library
