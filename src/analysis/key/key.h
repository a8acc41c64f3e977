#pragma once

// Musical key detection: one pass of the key model over the whole song (mono,
// 22050 Hz, peak-normalised) gives 24 scores, one per major and minor key.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "audio/decode/track.h"
#include "core/result.h"

namespace lorvane::analysis::background {
class Pool;
}
namespace lorvane::analysis::onnx {
class Runtime;
}

namespace lorvane::analysis::key {

struct Key {
  std::uint8_t pitch_class = 0;  // 0 = C … 11 = B
  std::string mode;              // "major" or "minor"
  bool operator==(const Key&) const = default;
};

// The key of output index i (0..23): major on (i + 9) mod 12 below 12, minor
// on (i + 11) mod 12 from 12. None past the key table.
std::optional<Key> from_index(std::size_t index);

// The index of the largest score in a total order of floats (the last of equal
// maxima). Only the first 24 scores, those the key table names, take part;
// none for no scores.
std::optional<std::size_t> winner(std::span<const float> scores);

// The song's key; none for silence and songs shorter than 10 s (the model is
// then not loaded). Errors: the runtime's texts, "no output from the key
// model", "empty key output". The resampling is shared with `pool` when one
// is given.
Result<std::optional<Key>> detect(const onnx::Runtime& runtime, const std::filesystem::path& model,
                                  const audio::decode::Track& track, background::Pool* pool = nullptr);

}  // namespace lorvane::analysis::key
