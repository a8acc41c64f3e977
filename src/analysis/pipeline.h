#pragma once

// The song analysis pipeline: one queued song in, the analysis result out.
//
// Stages, in order, each boundary reporting its progress ("working"),
// holding while analysis is paused, and ending the analysis once the
// analysis service stops:
//   song bytes ─ 0.1 ─ decoding, duration, loudness, audible span ─ 0.25 ─
//   beats and tempo ─ 0.85 ─ energy ─ 0.9 ─ vocal regions ─ 0.95 ─
//   key, hot cues, the result.
// Model files are made sure of on the way, their downloads reported as
// "working" with a message.
//
// Threads: runs on the analysis worker thread and blocks it until done; the
// data-parallel parts of a stage are shared with the analysis pool.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/beats/beats.h"
#include "analysis/events.h"
#include "analysis/models/models.h"
#include "audio/decode/track.h"
#include "core/app.h"
#include "core/json.h"
#include "core/result.h"

namespace lorvane::analysis {

inline constexpr const char* kNoWay = "no way to reach this song";
inline constexpr const char* kNoRate = "the song has no sample rate";

// Where the pipeline's model files come from. The program registers none and
// uses models::ALL with the default patience; tests register their own
// records (a model host on 127.0.0.1 and the digests of their files).
struct ModelSource {
  std::vector<models::Model> models;  // by file name; a file not listed comes from models::ALL
  models::Patience patience;
};

// The request path of a source that is not a local track: for a full address
// the part after the first "://" from its first "/" on (the whole remainder
// without one), otherwise the source itself.
std::string request_path(std::string_view source);

// The whole bytes of a song: a local track ("local-track:" and its id), a
// finished download of the source's request path, or a service path
// ("/api/"). Errors: "this song is no longer in your folders", "no way to
// reach this song", the file system's texts, the service client's texts.
Result<std::vector<std::uint8_t>> song_bytes(const core::AppHandle& app, const std::string& source);

// A stage boundary: while the analysis service's pause flag is set, waits.
// False once the service stops (the analysis ends with kStopped). Without a
// service, goes on at once.
bool pause_point(const core::AppHandle& app);

// The beat stage: loads the tracker on first use (downloading its two model
// files with progress for `id`), then tracks the mono mix.
Result<beats::Beats> find_beats(const core::AppHandle& app, std::string_view id, std::span<const float> mono,
                                std::uint32_t rate);

// The vocal stage: the vocal model made sure of, then the regions.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> vocal_regions(const core::AppHandle& app,
                                                                          std::string_view id,
                                                                          const audio::decode::Track& track);

struct MusicalKey {
  std::int64_t pitch_class;
  std::string mode;
};
// The key stage: the key model made sure of, then the key; none for silence
// and songs under 10 s.
Result<std::optional<MusicalKey>> musical_key(const core::AppHandle& app, std::string_view id,
                                              const audio::decode::Track& track);

// The stages after decoding, on a decoded track. Errors: "the song has no
// sample rate" for a rate of 0, the texts of the stages, and "the analysis
// has stopped" at a boundary after the service stopped.
Result<Json> analyse_track(const core::AppHandle& app, const Item& item, const audio::decode::Track& track);

// The whole analysis of one item: its result (the analysis result's JSON
// form) or the error text of the first stage that failed.
Result<Json> analyse(const core::AppHandle& app, const Item& item);

}  // namespace lorvane::analysis
