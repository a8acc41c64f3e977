#include "library/drop.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "library/scan.h"
#include "library/tags.h"
#include "library/text.h"

namespace lorvane::library {

shell::Answer library_drop(Library& library, const std::vector<std::string>& paths) {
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
  if (db.poisoned()) return shell::Answer::fail(kPoisonedLock);
  if (files.empty()) return shell::Answer::ok(dropped.to_json());

  if (auto made = db->execute(
          "INSERT OR IGNORE INTO folders (path, name, added_at) VALUES (?1, '', strftime('%s','now'))",
          {kDroppedFolder});
      !made)
    return shell::Answer::fail(made.error());
  auto folder = db->query_integer("SELECT id FROM folders WHERE path = ?1", {kDroppedFolder});
  if (!folder) return shell::Answer::fail(folder.error());

  for (const std::string* file : files) {
    struct stat st;
    if (::stat(file->c_str(), &st) != 0) return shell::Answer::fail(std::error_code(errno, std::system_category()).message());
    const std::int64_t modified = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
    // Reads only a regular file: a named pipe with an audio name is recorded
    // under its name without being opened.
    const Tags tags = read_tags(*file);
    const std::string text = lossy_utf8(*file);
    if (auto written = db->execute(kUpsertTrack, {local_id(*file), *folder, text, tags.title, tags.artist, tags.album,
                                                  tags.duration_ms, static_cast<std::int64_t>(st.st_size), modified});
        !written)
      return shell::Answer::fail(written.error());
    auto stmt =
        db->prepare("SELECT id, path, title, artist, album, duration_ms, folder_id FROM local_tracks WHERE path = ?1");
    if (!stmt) return shell::Answer::fail(stmt.error());
    if (auto bound = stmt->bind(1, text); !bound) return shell::Answer::fail(bound.error());
    auto row = stmt->step();
    if (!row) return shell::Answer::fail(row.error());
    if (!*row) return shell::Answer::fail(sql::kNoRows);
    auto track = read_local_track(*stmt);
    if (!track) return shell::Answer::fail("the recorded track cannot be read back");
    dropped.tracks.push_back(std::move(*track));
  }
  return shell::Answer::ok(dropped.to_json());
}

}  // namespace lorvane::library
