#pragma once

// Hot cue placement: up to eight labelled cues on a song's downbeats, chosen
// from changes of the bass level between consecutive 8-bar phrases, plus the
// first vocal entry.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/decode/track.h"

namespace lorvane::analysis {

struct HotCue {
  std::int64_t ms = 0;
  std::string_view label;  // "Start", "Mix in", "Vocal", "Drop", "Breakdown", "Drop 2", "Outro", "Mix out"
  bool operator==(const HotCue&) const = default;
};

// `downbeats` in seconds, ascending; `vocal_regions` as (start ms, end ms)
// ascending by start. Never fails; fewer than 16 downbeats in the audible
// span give no cues.
std::vector<HotCue> hot_cues(std::span<const float> downbeats, const audio::decode::Track& track,
                             std::int64_t audio_start_ms, std::int64_t audio_end_ms,
                             std::span<const std::pair<std::int64_t, std::int64_t>> vocal_regions);

}  // namespace lorvane::analysis
