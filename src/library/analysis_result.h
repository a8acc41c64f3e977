#pragma once

// The analysis result: the one record that track analysis makes of a song.
// Track analysis builds it, the library stores its JSON text under the track
// id, and the request server answers it whole and merges its "features" into
// the service's answers. It lives here, below both of them.
//
// Its JSON form lists the members of every object in ascending byte order of
// their names, the way the stored text must read:
//   {"audioEndMs", "audioStartMs", "beatsMs", "downbeatsMs", "durationMs",
//    "features": {"analysisVersion", "audioHash", "bpm", "energy",
//                 "integratedLufs", "keyMode", "keyPitchClass",
//                 "sourceGeneration", "truePeakDbtp"},
//    "hotCues": [{"label", "ms"}], "tempoRegions": null,
//    "transitionWindows": null, "vocalRegions": [{"endMs", "startMs"}]}
// Times are whole milliseconds from the start of the decoded audio.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace lorvane::library {

// The version every result is stored with.
inline constexpr std::int64_t kAnalysisVersion = 2;

// The summary values ("features").
struct Features {
  std::optional<double> bpm;                    // 70..180, at most two decimals
  std::optional<std::int64_t> key_pitch_class;  // 0 = C … 11 = B
  std::optional<std::string> key_mode;          // "major" or "minor"; set exactly when the pitch class is
  std::optional<double> energy;                 // 0..1, at most three decimals
  std::optional<double> integrated_lufs;        // EBU R128 integrated loudness, unrounded
  std::optional<double> true_peak_dbtp;         // true peak in dBTP, unrounded
  std::int64_t analysis_version = kAnalysisVersion;
  std::int64_t source_generation = 0;
  std::string audio_hash;  // the analysed item's id

  // The "features" object with sorted members; absent values are null, and
  // the key's mode is null whenever its pitch class is.
  Json to_json() const;
};

struct VocalRegion {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

struct Cue {
  std::int64_t ms = 0;
  std::string label;
};

struct AnalysisResult {
  Features features;
  std::int64_t duration_ms = 0;
  std::int64_t audio_start_ms = 0;
  std::int64_t audio_end_ms = 0;
  std::vector<std::int64_t> beats_ms;
  std::vector<std::int64_t> downbeats_ms;
  std::vector<VocalRegion> vocal_regions;
  std::vector<Cue> hot_cues;  // at most 8, ascending by ms
  // transitionWindows and tempoRegions are always null.

  // The JSON object with sorted members (see above).
  Json to_json() const;
};

}  // namespace lorvane::library
