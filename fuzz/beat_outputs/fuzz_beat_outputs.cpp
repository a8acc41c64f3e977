// What the analysis makes of the beat model's answers: any logits (NaN,
// infinities, plateaus, uneven lengths) through peak picking, then the beat
// times through the tempo and the millisecond conversion.
//
// Input: one byte splitting the rest between the beat and the downbeat
// logits, then little-endian 32-bit floats.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "analysis/beats/beats.h"
#include "analysis/measure.h"

using namespace lorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<float> values((size - 1) / 4);
  if (!values.empty()) std::memcpy(values.data(), data + 1, values.size() * 4);
  const std::size_t split = values.size() * data[0] / 255;
  const std::span<const float> all(values);
  const auto beats = analysis::beats::pick(all.first(split), all.subspan(split), 50.0);

  // Beats ascend and lie on the frame grid of the logits; every downbeat is a beat.
  for (std::size_t i = 0; i < beats.beats.size(); ++i) {
    const float t = beats.beats[i];
    if (!(t >= 0.0f) || t > static_cast<float>(split) / 50.0f) std::abort();
    if (i > 0 && !(t > beats.beats[i - 1])) std::abort();
  }
  for (float d : beats.downbeats) {
    bool found = false;
    for (float b : beats.beats) found = found || b == d;
    if (!found) std::abort();
  }

  // The tempo of any times, including those straight from the input, is
  // none or inside 70..180.
  for (std::span<const float> times : {std::span<const float>(beats.beats), all}) {
    if (auto bpm = analysis::tempo(times)) {
      if (!(*bpm >= 70.0 && *bpm <= 180.0)) std::abort();
    }
    for (float t : times) (void)analysis::seconds_to_ms(t);
  }
  return 0;
}
