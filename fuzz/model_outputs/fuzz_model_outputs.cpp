// What the analysis makes of the numbers a model file answers (key scores,
// vocal probabilities) and of a beat tracker's downbeats: any floats,
// including NaN, infinities and more or fewer values than expected.
//
// Input: one byte choosing the threshold and window, then little-endian
// 32-bit floats.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "analysis/hot_cues.h"
#include "analysis/key/key.h"
#include "analysis/vocals/vocals.h"

using namespace lorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::vector<float> values((size - 1) / 4);
  if (!values.empty()) std::memcpy(values.data(), data + 1, values.size() * 4);

  // Key scores: the winner always names a key of the table.
  if (auto best = analysis::key::winner(values)) {
    if (*best >= 24 || *best >= values.size() || !analysis::key::from_index(*best)) std::abort();
  }

  // Vocal probabilities: segments lie inside the window, in order.
  const double window = static_cast<double>(mode) * 0.05;
  const float threshold = static_cast<float>(mode & 15) / 15.0f;
  double last_end = -1.0;
  for (const auto& [start, end] : analysis::vocals::segments(values, threshold, window)) {
    if (start < 0.0 || start < last_end || start > static_cast<double>(values.size()) * 0.01 + 0.025) std::abort();
    last_end = end;
  }

  // Downbeats: at most eight cues, ascending.
  audio::decode::Track track;
  track.rate = 1000;
  track.samples.assign(values.begin(), values.end());
  if (track.samples.size() % 2) track.samples.pop_back();
  std::vector<std::pair<std::int64_t, std::int64_t>> regions;
  for (std::size_t i = 0; i + 1 < values.size() && i < 8; i += 2) {
    regions.emplace_back(static_cast<std::int64_t>(i) * 1000, static_cast<std::int64_t>(i) * 1000 + 2500);
  }
  const auto cues = analysis::hot_cues(values, track, -static_cast<std::int64_t>(mode) * 100, 600000, regions);
  if (cues.size() > 8) std::abort();
  for (std::size_t i = 1; i < cues.size(); ++i) {
    if (cues[i].ms < cues[i - 1].ms) std::abort();
  }
  return 0;
}
