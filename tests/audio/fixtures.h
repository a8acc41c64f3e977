#pragma once

#include <string>
#include <vector>

#include "support/audio_fixtures.h"

namespace lorvane::audio::test {

using lorvane::testing::ffmpeg_fixture;
using lorvane::testing::ffmpeg_float_output;
using lorvane::testing::read_bytes;

inline constexpr const char* kStereoTone =
    "aevalsrc=exprs=0.5*sin(2*PI*440*t)+0.1*sin(2*PI*3100*t)|0.3*sin(2*PI*1250*t)+0.2*sin(2*PI*97*t):s=44100:d=2";

// ffmpeg input arguments of a two-second stereo test tone at 44100 Hz.
inline std::vector<std::string> stereo_tone() { return {"-f", "lavfi", "-i", kStereoTone}; }

// `input` followed by `more`.
inline std::vector<std::string> with(std::vector<std::string> input, const std::vector<std::string>& more) {
  input.insert(input.end(), more.begin(), more.end());
  return input;
}

}  // namespace lorvane::audio::test
