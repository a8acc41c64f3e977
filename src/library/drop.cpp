#include "library/drop.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "library/scan.h"
#include "library/tags.h"
#include "library/text.h"

namespace lorvane::library {

core::Answer library_drop(Library& library, const std::vector<std::string>& paths) {
  Dropped dropped;
  std::vector<const std::string*> files;
  for (const auto& path : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::path(path), ec)) {
      dropped.folders.push_back(path);
    } else if (is_audio_path(path)) {
      files.push_back(&path);
    }
  }

  auto db = library.lock();
  if (db.poisoned()) return core::Answer::fail(kPoisonedLock);
  if (files.empty()) return core::Answer::ok(dropped.to_json());

  if (auto made = db->execute(
          "INSERT OR IGNORE INTO folders (path, name, added_at) VALUES (?1, '', strftime('%s','now'))",
          {kDroppedFolder});
      !made)
    return core::Answer::fail(made.error());
  auto folder = db->query_integer("SELECT id FROM folders WHERE path = ?1", {kDroppedFolder});
  if (!folder) return core::Answer::fail(folder.error());

  for (const std::string* file : files) {
    struct stat st;
    if (::stat(file->c_str(), &st) != 0) return core::Answer::fail(std::error_code(errno, std::system_category()).message());
    const std::int64_t modified = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
    // Reads only a regular file: a named pipe with an audio name is recorded
    // under its name without being opened.
    const Tags tags = read_tags(*file);
    const std::string text = lossy_utf8(*file);
    if (auto written = db->execute(kUpsertTrack, {local_id(*file), *folder, text, tags.title, tags.artist, tags.album,
                                                  tags.duration_ms, static_cast<std::int64_t>(st.st_size), modified});
        !written)
      return core::Answer::fail(written.error());
    auto stmt =
        db->prepare("SELECT id, path, title, artist, album, duration_ms, folder_id FROM local_tracks WHERE path = ?1");
    if (!stmt) return core::Answer::fail(stmt.error());
    if (auto bound = stmt->bind(1, text); !bound) return core::Answer::fail(bound.error());
    auto row = stmt->step();
    if (!row) return core::Answer::fail(row.error());
    if (!*row) return core::Answer::fail(sql::kNoRows);
    auto track = read_local_track(*stmt);
    if (!track) return core::Answer::fail("the recorded track cannot be read back");
    dropped.tracks.push_back(std::move(*track));
  }
  return core::Answer::ok(dropped.to_json());
}

}  // namespace lorvane::library
