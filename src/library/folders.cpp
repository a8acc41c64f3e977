/*
 * Reads local-track rows, derives a folder's display name from its path, and serves the folder
 * commands: add, rescan, remove and list. Changes take library.lock() and listing takes
 * library.read(). Adding and rescanning close the lock's scope before start_scan. Listing checks
 * each folder on the disk only after the lock is let go. The hidden folder of dropped files is
 * left out of the list.
 */
#include "library/folders.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "library/scan.h"
#include "library/text.h"

namespace lorvane::library {

namespace {

// The error_code overload makes a missing or unreadable path give false rather than throw.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

}  // namespace

std::optional<LocalTrack> read_local_track(const sql::Statement& row) {
  LocalTrack track;
  auto id = row.text(0);
  auto path = row.text(1);
  auto title = row.text(2);
  auto artist = row.text(3);
  auto album = row.text(4);
  auto duration = row.integer(5);
  auto folder = row.integer(6);
  // A row that has any column except the duration unreadable is not read.
  if (!id || !path || !title || !artist || !album || !folder) return std::nullopt;
  // A null duration stays as none, but a non-null value that cannot be read as an integer rejects
  // the row.
  if (!duration && !row.is_null(5)) return std::nullopt;
  track.id = std::move(*id);
  track.path = std::move(*path);
  track.title = std::move(*title);
  track.artist = std::move(*artist);
  track.album = std::move(*album);
  track.duration_ms = duration;
  track.folder_id = *folder;
  return track;
}

std::string folder_name(const std::string& path) {
  // The last component, a trailing separator ignored; "." components are not
  // names either.
  std::filesystem::path p(path);
  // A trailing separator or a "." is stepped past: "/music/albums/" and "/music/albums/." both end
  // at "albums".
  while (!p.empty() && (p.filename().empty() || p.filename() == ".")) {
    auto parent = p.parent_path();
    // The root's parent is itself, so without this check the loop would never end on "/".
    if (parent == p) break;
    p = parent;
  }
  const auto last = p.filename();
  // When no usable last component is left, the whole path is the name: "/" is named "/".
  if (last.empty() || last == "." || last == ".." || p == p.root_path()) return lossy_utf8(path);
  return path_text(last);
}

Result<std::int64_t> library_add_folder(const core::AppHandle& app, Library& library, const std::string& path) {
  if (!is_directory(path)) return Failure{"not a folder"};
  const std::string name = folder_name(path);
  std::int64_t id;
  {
    auto db = library.lock();
    if (db.poisoned()) return Failure{kPoisonedLock};
    // The id is then read back by path, so a path added before answers its existing id and is
    // scanned again.
    if (auto added = db->execute("INSERT OR IGNORE INTO folders (path, name, added_at) VALUES (?1, ?2, ?3)",
                                 {path, name, unix_now()});
        !added)
      return Failure{added.error()};
    auto found = db->query_integer("SELECT id FROM folders WHERE path = ?1", {path});
    if (!found) return Failure{found.error()};
    id = *found;
  }
  // The scan starts after the lock's scope has closed.
  library.start_scan(app->frontend(), id, path);
  return id;
}

Status library_rescan(const core::AppHandle& app, Library& library, std::int64_t folder_id) {
  std::string path;
  {
    auto db = library.lock();
    if (db.poisoned()) return Failure{kPoisonedLock};
    auto found = db->query_text("SELECT path FROM folders WHERE id = ?1", {folder_id});
    if (!found) return Failure{found.error()};
    // The outer result carries a query failure. The inner value is none when no folder has this
    // id.
    if (!*found) return Failure{sql::kNoRows};
    path = std::move(**found);
  }
  library.start_scan(app->frontend(), folder_id, std::move(path));
  return {};
}

Status library_remove_folder(Library& library, std::int64_t folder_id) {
  auto db = library.lock();
  if (db.poisoned()) return Failure{kPoisonedLock};
  // Tracks are deleted before their folder, so no track row points at a removed folder.
  if (auto deleted = db->execute("DELETE FROM local_tracks WHERE folder_id = ?1", {folder_id}); !deleted)
    return Failure{deleted.error()};
  if (auto deleted = db->execute("DELETE FROM folders WHERE id = ?1", {folder_id}); !deleted)
    return Failure{deleted.error()};
  return {};
}

Result<std::vector<Folder>> library_folders(Library& library) {
  std::vector<Folder> folders;
  {
    auto db = library.read();
    if (db.poisoned()) return Failure{kPoisonedLock};
    auto stmt = db->prepare(
        "SELECT f.id, f.path, f.name, (SELECT COUNT(*) FROM local_tracks t WHERE t.folder_id = f.id) FROM folders f "
        "WHERE f.path != ?1 ORDER BY f.name COLLATE NOCASE");
    if (!stmt) return Failure{stmt.error()};
    // Binding the dropped-files path keeps that hidden folder out of the list.
    if (auto bound = stmt->bind(1, kDroppedFolder); !bound) return Failure{bound.error()};
    auto rows = stmt->each_row([&] {
      auto id = stmt->integer(0);
      auto path = stmt->text(1);
      auto name = stmt->text(2);
      auto tracks = stmt->integer(3);
      // A row with a column that cannot be read is skipped.
      if (!id || !path || !name || !tracks) return;
      // missing starts false and is set below, after the lock is released.
      folders.push_back(Folder{*id, std::move(*path), std::move(*name), *tracks, false});
    });
    if (!rows) return Failure{rows.error()};
  }
  // Each folder is looked at on the disk after the lock is let go.
  for (auto& folder : folders) folder.missing = !is_directory(folder.path);
  return folders;
}

}  // namespace lorvane::library
