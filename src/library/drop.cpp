#include "library/drop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "library/scan.h"
#include "library/tags.h"
#include "library/text.h"

namespace lorvane::library {

namespace {

// The drop writes this many files in one transaction: the library lock is
// held only for that, never while a file is looked at.
constexpr std::size_t kDropGroup = 25;

// A dropped file as read from the disk, waiting to be written.
struct Looked {
  const std::string* path;
  std::string text;
  Tags tags;
  std::int64_t size = 0;
  std::int64_t modified = 0;
};

// Records the looked-at files in order, under one holding of the library lock
// and in one transaction, and reads each recorded row back into `dropped`.
// When one fails, the rows before it stay recorded and the failure is
// answered.
Status record(Library& library, const std::vector<Looked>& files, Dropped& dropped) {
  auto db = library.lock();
  if (db.poisoned()) return Failure{kPoisonedLock};
  if (auto made = db->execute(
          "INSERT OR IGNORE INTO folders (path, name, added_at) VALUES (?1, '', strftime('%s','now'))",
          {kDroppedFolder});
      !made)
    return made;
  auto folder = db->query_integer("SELECT id FROM folders WHERE path = ?1", {kDroppedFolder});
  if (!folder) return Failure{folder.error()};
  auto upsert = db->prepare(kUpsertTrack);
  if (!upsert) return Failure{upsert.error()};
  auto stmt =
      db->prepare("SELECT id, path, title, artist, album, duration_ms, folder_id FROM local_tracks WHERE path = ?1");
  if (!stmt) return Failure{stmt.error()};
  if (auto begun = db->execute_batch("BEGIN"); !begun) return begun;
  Status result;
  for (const Looked& file : files) {
    upsert->reset();
    result = upsert->bind_all({local_id(*file.path), *folder, file.text, file.tags.title, file.tags.artist,
                               file.tags.album, file.tags.duration_ms, file.size, file.modified});
    if (result) result = upsert->run();
    if (!result) break;
    stmt->reset();
    result = stmt->bind(1, file.text);
    if (!result) break;
    auto row = stmt->step();
    if (!row) {
      result = Failure{row.error()};
      break;
    }
    if (!*row) {
      result = Failure{sql::kNoRows};
      break;
    }
    auto track = read_local_track(*stmt);
    if (!track) {
      result = Failure{"the recorded track cannot be read back"};
      break;
    }
    dropped.tracks.push_back(std::move(*track));
  }
  upsert->reset();
  stmt->reset();
  if (auto committed = db->execute_batch("COMMIT"); !committed) {
    db->execute_batch("ROLLBACK");
    if (result) return committed;
  }
  return result;
}

}  // namespace

Result<Dropped> library_drop(Library& library, const std::vector<std::string>& paths) {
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

  {
    auto db = library.lock();
    if (db.poisoned()) return Failure{kPoisonedLock};
    if (files.empty()) return dropped;
    // The hidden folder exists from here on, even when the first file fails.
    if (auto made = db->execute(
            "INSERT OR IGNORE INTO folders (path, name, added_at) VALUES (?1, '', strftime('%s','now'))",
            {kDroppedFolder});
        !made)
      return Failure{made.error()};
  }

  // A group of files is looked at without the lock, then written.
  std::vector<Looked> group;
  group.reserve(kDropGroup);
  for (std::size_t at = 0; at < files.size(); at += kDropGroup) {
    const std::size_t end = std::min(files.size(), at + kDropGroup);
    group.clear();
    std::string failure;
    for (std::size_t i = at; i < end; ++i) {
      const std::string& file = *files[i];
      library.before_reading(file);
      struct stat st;
      if (::stat(file.c_str(), &st) != 0) {
        failure = std::error_code(errno, std::system_category()).message();
        break;
      }
      const std::int64_t modified = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
      // Reads only a regular file: a named pipe with an audio name is recorded
      // under its name without being opened.
      group.push_back({&file, lossy_utf8(file), read_tags(file), static_cast<std::int64_t>(st.st_size), modified});
    }
    if (!group.empty()) {
      if (auto written = record(library, group, dropped); !written) return Failure{written.error()};
    }
    if (!failure.empty()) return Failure{failure};
  }
  return dropped;
}

}  // namespace lorvane::library
