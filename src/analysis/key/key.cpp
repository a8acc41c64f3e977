/*
 * Picks a song's key. detect mixes the track to mono at 22050 Hz and gives no key for silence or
 * for audio under 10 s. Otherwise it divides every sample by the largest magnitude, runs the model
 * once on the whole wave and passes the highest logit through winner and from_index.
 */
#include "analysis/key/key.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "analysis/onnx/onnx.h"
#include "analysis/vocals/vocals.h"

namespace lorvane::analysis::key {

namespace {

constexpr std::uint32_t kRate = 22050;
constexpr std::size_t kMinSamples = 220500;  // 10 s
constexpr std::size_t kKeys = 24;

// A float's place in the total order: -NaN < -inf < … < -0 < +0 < … < inf < NaN.
std::int32_t total_order(float f) {
  auto i = std::bit_cast<std::int32_t>(f);
  // For a negative float, the shift gives all ones below the sign bit, so the XOR flips the
  // magnitude bits and larger magnitudes sort lower; positive floats pass through unchanged.
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

}  // namespace

std::optional<Key> from_index(std::size_t i) {
  // Example: index 0 gives pitch class 9, A major; index 12 gives (12 + 11) mod 12 = 11, B minor.
  if (i < 12) return Key{static_cast<std::uint8_t>((i + 9) % 12), "major"};
  if (i < kKeys) return Key{static_cast<std::uint8_t>((i + 11) % 12), "minor"};
  return std::nullopt;
}

std::optional<std::size_t> winner(std::span<const float> scores) {
  // A model that gives more than 24 values must not make us read past the key table.
  const std::size_t n = std::min(scores.size(), kKeys);
  if (n == 0) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i) {
    // Using >= lets a later equal score replace the best, so a tie goes to the last index.
    if (total_order(scores[i]) >= total_order(scores[best])) best = i;
  }
  return best;
}

Result<std::optional<Key>> detect(const onnx::Runtime& runtime, const std::filesystem::path& model_path,
                                  const audio::decode::Track& track, background::Pool* pool) {
  auto x = vocals::resample_mono(track, kRate, pool);
  if (x.empty()) return std::optional<Key>{};
  float peak = 0.0f;
  for (float v : x) {
    const float a = std::abs(v);
    if (a > peak) peak = a;  // a NaN never wins
  }
  // The division below needs a non-zero peak; returning here for silent or short audio also means
  // the model is never loaded for them.
  if (peak == 0.0f || x.size() < kMinSamples) return std::optional<Key>{};
  for (float& v : x) v /= peak;

  auto model = runtime.load(model_path);
  if (!model) return Failure{model.error()};
  auto out = (*model)->run({{"wave", {1, static_cast<std::int64_t>(x.size())}, x}}, {"logits"});
  if (!out) return Failure{out.error()};
  auto it = out->find("logits");
  if (it == out->end()) return Failure{"no output from the key model"};
  auto best = winner(it->second.values);
  if (!best) return Failure{"empty key output"};
  return from_index(*best);
}

}  // namespace lorvane::analysis::key
