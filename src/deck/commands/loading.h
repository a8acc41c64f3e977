#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/decode/no_init.h"
#include "audio/decode/peaks.h"
#include "deck/commands/state.h"
#include "core/app.h"
#include "core/channel.h"
#include "core/json.h"
#include "core/result.h"

// Loading songs onto decks, and reading a song source's bytes.
//
// A song source is, by the first rule that matches: a source with a finished
// offline download (its file); "/api/" and a path of the service;
// "local-track:" and a local track id; "file://" and a path (taken as it
// stands); anything else, a file path.

namespace lorvane::commands {

inline constexpr const char* kNotInFolders = "this song is no longer in your folders";
inline constexpr const char* kOutOfMemory = "not enough memory for this song";
// Reading a file never reserves more than this from its reported size in one
// go; a larger file still reads whole, growing as it comes.
inline constexpr std::size_t kReserveCap = std::size_t{512} << 20;
// The largest song file read: a longer one is refused with kSongFileTooLarge
// before its bytes are, and so is one that grows beyond it while read.
inline constexpr std::uint64_t kMaxSongFile = std::uint64_t{4} << 30;
inline constexpr const char* kSongFileTooLarge = "this song's file is too large (over 4 GiB)";

// What deck_load answers for a staged song.
struct Loaded {
  double duration = 0.0;  // seconds: frames / rate
  audio::decode::Peaks peaks;
};

// {"duration": ..., "peaks": {"low", "mid", "high"}}.
Json to_json(const Loaded& loaded);

// Loads `source` onto `deck`: reads its bytes, keeps them for a later stem
// separation, decodes them on the runtime's blocking pool and, if no newer
// load of the deck (nor a cancel or a release) came meanwhile, stages the
// song for the deck's next "attach" and stores its kept file, source and
// decoded song in `state`. Answers the duration and peaks, none when
// superseded, or an error text: "no such deck", "this song is no longer in
// your folders", for service paths "audio " + status + reason (such as
// "audio 404 Not Found") or the HTTP client's text ("not available yet" when
// no service client is registered), read_song_file's texts for files, the
// decoder's texts, "not enough memory for this song". A superseded or failed
// load changes nothing of the deck. Runs on a task of the async runtime;
// sends progress (0..1) on `on_progress` for downloads only.
lorvane::Result<std::optional<Loaded>> deck_load(const core::AppHandle& app, AudioState& state, std::uint64_t deck,
                                                 const std::string& source, const core::Channel& on_progress);

// The whole bytes of a song source, read on the calling thread. Errors as
// deck_load's.
lorvane::Result<std::vector<std::uint8_t>> song_bytes(const core::AppHandle& app, const std::string& source);

// A whole file, opened without waiting (a named pipe or a device is refused,
// whatever its name). Errors: the system's text, "not a regular file",
// kSongFileTooLarge, or "not enough memory for this song".
lorvane::Result<std::vector<std::uint8_t>> read_song_file(const std::filesystem::path& path);

// The same into a buffer that is never zeroed before the file overwrites it.
using FileBytes = std::vector<std::uint8_t, audio::decode::NoInitAllocator<std::uint8_t>>;
lorvane::Result<FileBytes> read_song_file_unzeroed(const std::filesystem::path& path);

}  // namespace lorvane::commands
