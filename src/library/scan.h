#pragma once

// Folder scanning: brings the local_tracks rows of one music folder into line
// with the audio files under it, reporting progress with "library-scan".
//
// Threads: a scan runs on one thread (the caller's, or one of the library's
// own) and shares only the Library, whose lock it takes for each group of
// statements; its files are read ahead on threads of its own (look_ahead.h).

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"
#include "core/app.h"
#include "core/json.h"
#include "library/scan_files.h"  // is_audio_path, file_stamp

namespace lorvane::library {

// Records a track, or refreshes the tags, size and time of an already
// recorded path (which keeps its id and folder).
inline constexpr const char* kUpsertTrack =
    "INSERT INTO local_tracks (id, folder_id, path, title, artist, album, duration_ms, size, modified)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
    "                 ON CONFLICT(path) DO UPDATE SET title = ?4, artist = ?5, album = ?6, duration_ms = ?7, "
    "size = ?8, modified = ?9";

// A progress event is sent for every this many files.
inline constexpr std::size_t kScanEventEvery = 25;

// The payload of "library-scan".
struct ScanEvent {
  std::int64_t folder_id = 0;
  std::uint64_t done = 0;   // files handled before the one that sent the event; total in the final one
  std::uint64_t total = 0;  // audio files found
  bool finished = false;

  Json to_json() const { return Json{{"folder_id", folder_id}, {"done", done}, {"total", total}, {"finished", finished}}; }
};

// Scans one folder. Returns the error text of a failure: the folder cannot be
// listed, it was removed from the library meanwhile, the library lock is
// poisoned, a statement failed, or the library is stopping (checked before
// each file: the rows written so far stay). Holds the library lock only for
// each group of statements. Any thread but a runtime thread: it blocks on the
// disk.
Status scan(const core::AppHandle& app, std::int64_t folder_id, const std::string& path);

// The failure of a scan that the library's stop() ended.
inline constexpr const char* kScanStopped = "the library is stopping";

// Starts scan on a thread of the managed library (Library::start_scan) and
// returns at once. A failure becomes one line on standard error:
// "[library] scan <path>: <error>".
void scan_in_background(const core::AppHandle& app, std::int64_t folder_id, std::string path);

}  // namespace lorvane::library
