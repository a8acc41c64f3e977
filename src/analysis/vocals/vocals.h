#pragma once

// Vocal region detection: the song as 16 kHz mono in the 16-bit range,
// 80-bin log-mel features every 10 ms in 60-second windows with a second of
// context on each side, the vocal model's three probabilities per frame, and
// a smoothing, threshold and run-length rule that turns two of the columns
// into regions of whole milliseconds.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "audio/decode/track.h"
#include "core/result.h"

namespace lorvane::analysis::onnx {
class Runtime;
class Session;
}
namespace lorvane::analysis::background {
class Pool;
}

namespace lorvane::analysis::vocals {

using Segment = std::pair<double, double>;             // seconds from a window's start
using Region = std::pair<std::int64_t, std::int64_t>;  // milliseconds from the song's start

// The mono mix ((left + right) × 0.5) resampled to `rate` Hz with a 64-tap
// windowed sinc low-pass. The work is shared with `pool` when one is given.
std::vector<float> resample_mono(const audio::decode::Track& track, std::uint32_t rate,
                                 background::Pool* pool = nullptr);

// The model's input: 16 kHz mono scaled to the 16-bit range, rounded and clamped.
std::vector<float> to_input(const audio::decode::Track& track, background::Pool* pool = nullptr);

// 80 log-mel values per 25 ms frame every 10 ms; empty below 400 samples.
std::vector<float> fbank(std::span<const float> samples);

// The vocal model's rows of three probabilities for one window's features.
Result<std::vector<std::array<float, 3>>> probabilities(const onnx::Session& model, std::span<const float> features);

// Voiced stretches of one column of per-frame values.
std::vector<Segment> segments(std::span<const float> values, float threshold, double window_seconds);

// The vocal regions of the samples (the output of to_input), sorted, merged,
// each with end > start. Loads the model file anew on every call.
Result<std::vector<Region>> regions(const onnx::Runtime& runtime, const std::filesystem::path& model,
                                    std::span<const float> samples);

}  // namespace lorvane::analysis::vocals
