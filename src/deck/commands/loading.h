#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/decode/peaks.h"
#include "deck/commands/state.h"
#include "core/app.h"
#include "core/channel.h"
#include "core/json.h"
#include "core/result.h"
#include "deck/song/read.h"

// Loading songs onto decks. The song sources and how their bytes are read:
// deck/song/read.h.
//
// Threads: deck_load runs on a task of the async runtime, several at once (one
// per load); what they share lives in AudioState under its locks.

namespace lorvane::deck::commands {

// A song's bytes, by the name the commands know it by.
using song::song_bytes;

// What deck_load answers for a staged song.
struct Loaded {
  double duration = 0.0;  // seconds: frames / rate
  audio::decode::Peaks peaks;
};

// {"duration": ..., "peaks": {"low", "mid", "high"}}.
Json to_json(const Loaded& loaded);

// Loads `source` onto `deck`: keeps its bytes for a later stem separation,
// decodes them on the runtime's blocking pool (a file's as they are read,
// never held whole while decoding) and, if no newer
// load of the deck (nor a cancel or a release) came meanwhile, stages the
// song for the deck's next "attach" and stores its kept file, source and
// decoded song in `state`. Answers the duration and peaks, none when
// superseded, or an error text: "no such deck", "this song is no longer in
// your folders", for service paths "audio " + status + reason (such as
// "audio 404 Not Found") or the HTTP client's text ("not available yet" when
// no service client is registered), song::read_song_file's texts for files, the
// decoder's texts, "not enough memory for this song". A superseded or failed
// load changes nothing of the deck. Runs on a task of the async runtime;
// sends progress (0..1) on `on_progress` for downloads only.
lorvane::Result<std::optional<Loaded>> deck_load(const core::AppHandle& app, AudioState& state, std::uint64_t deck,
                                                 const std::string& source, const core::Channel& on_progress);
// The same for a load whose number `generation` was taken (with
// AudioState::supersede) when it was asked for, so that a cancel or a newer
// load asked for after it supersedes it even when it runs before this does.
lorvane::Result<std::optional<Loaded>> deck_load(const core::AppHandle& app, AudioState& state, std::uint64_t deck,
                                                 std::uint64_t generation, const std::string& source,
                                                 const core::Channel& on_progress);

}  // namespace lorvane::deck::commands
