#pragma once

// A decoded song at the separation model's rate and layout.

#include "audio/decode/track.h"
#include "stems/separate/transforms.h"

namespace lorvane::stems {

inline constexpr double kModelRate = 44100.0;

// The song as two planar channels at 44100 Hz, by linear interpolation
// (floor(frames × 44100 / rate) samples each, computed as frames ÷ (rate ÷
// 44100) in double precision). The rate must be positive; a song without one
// answers nothing. Any thread.
audio::separate::Planar to_model_rate(const audio::decode::Track& track);

}  // namespace lorvane::stems
