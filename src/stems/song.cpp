#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "stems/song.h"
#include "stems/stems.h"

namespace lorvane::stems {

namespace {

using audio::separate::kSegment;
using audio::separate::kSegmentFrames;
using audio::separate::kStride;
using audio::separate::Planar;

constexpr std::size_t kSpecBlock = 4 * audio::separate::kBins * kSegmentFrames;  // 2752512
constexpr std::size_t kWaveBlock = 2 * kSegment;                                  // 687960
constexpr float kLeastDeviation = 1e-8f;
constexpr float kLeastWeightSum = 1e-8f;

void remove_trial_marker(const core::AppHandle& app) {
  auto models = folder(app, "models");
  if (!models) return;
  std::error_code ec;
  std::filesystem::remove(*models / kTrialMarker, ec);
}

}  // namespace

Result<std::optional<FourStems>> separate_song(const core::AppHandle& app, const SharedSession& session,
                                               Planar song, const Progress& progress) {
  const std::size_t n = song.left.size();
  song.right.resize(n, 0.0f);

  // 1. Statistics of the mono mix, in single precision and sample order.
  float mean = 0.0f, deviation = kLeastDeviation;
  if (n > 0) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += (song.left[i] + song.right[i]) * 0.5f;
    mean = sum / static_cast<float>(n);
    float squares = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float d = (song.left[i] + song.right[i]) * 0.5f - mean;
      squares += d * d;
    }
    deviation = std::sqrt(squares / static_cast<float>(std::max<std::size_t>(n - 1, 1)));
    if (!(deviation > kLeastDeviation)) deviation = kLeastDeviation;
  }
  // 2. Normalised in place: the song's own arrays become the model's input.
  for (auto* channel : {&song.left, &song.right}) {
    for (float& x : *channel) x = (x - mean) / deviation;
  }

  // 3. The segments and the accumulators.
  const auto plan = audio::separate::plan(n);
  const auto& weights = plan.weights;
  const std::size_t count = plan.starts.size();
  FourStems acc;
  for (auto& stem : acc) {
    stem.left.assign(n, 0.0f);
    stem.right.assign(n, 0.0f);
  }
  std::vector<float> mix(kWaveBlock);
  std::vector<float> a0(kSegment), a1(kSegment);
  std::vector<std::size_t> chunks(count);

  // 4. One model run per segment.
  for (std::size_t k = 0; k < count; ++k) {
    if (!progress(static_cast<float>(k) / static_cast<float>(count))) return std::optional<FourStems>{};
    const std::size_t s = plan.starts[k];
    const std::size_t left_over = n - s;  // the plan never starts past the end (n = 0 starts at 0)
    const std::size_t chunk = std::min(left_over, kSegment);
    chunks[k] = chunk;
    const std::size_t pad = left_over <= kSegment ? kSegment - left_over : 0;
    const std::size_t h = pad / 2;
    for (int c = 0; c < 2; ++c) {
      const std::vector<float>& x = c == 0 ? song.left : song.right;
      float* out = mix.data() + static_cast<std::size_t>(c) * kSegment;
      for (std::size_t j = 0; j < kSegment; ++j) {
        const std::size_t at = s + j;  // position + h in the song
        out[j] = at >= h && at - h < n ? x[at - h] : 0.0f;
      }
    }
    const auto spectrogram = audio::separate::spec(std::span<const float>(mix.data(), kSegment),
                                                   std::span<const float>(mix.data() + kSegment, kSegment));

    auto locked = session->lock();
    if (locked.poisoned()) return Failure{kPoisonedLock};
    const std::vector<onnx::Input> inputs = {
        {"mix", {1, 2, static_cast<std::int64_t>(kSegment)}, mix},
        {"spec",
         {1, 4, static_cast<std::int64_t>(audio::separate::kBins), static_cast<std::int64_t>(kSegmentFrames)},
         spectrogram},
    };
    auto ran = (*locked)->run_with(inputs, {"freq", "time"}, [&](const auto& outputs) -> Status {
      if (k == 0) remove_trial_marker(app);
      auto freq = outputs.find("freq");
      auto time = outputs.find("time");
      if (freq == outputs.end() || time == outputs.end()) {
        return Failure{"the separation model has no \"freq\" or no \"time\" output"};
      }
      if (freq->second.values.size() < 4 * kSpecBlock || time->second.values.size() < 4 * kWaveBlock) {
        return Failure{"the separation model's outputs are smaller than four stems"};
      }
      const float* t_out = time->second.values.data();
      for (std::size_t st = 0; st < 4; ++st) {
        audio::separate::ispec_into(freq->second.values.subspan(st * kSpecBlock, kSpecBlock), kSegmentFrames,
                                    kSegment, a0.data(), a1.data());
        for (int c = 0; c < 2; ++c) {
          const float* a = c == 0 ? a0.data() : a1.data();
          const float* tb = t_out + st * kWaveBlock + static_cast<std::size_t>(c) * kSegment;
          float* out = (c == 0 ? acc[st].left : acc[st].right).data() + s;
          for (std::size_t t = 0; t < chunk; ++t) out[t] += (a[h + t] + tb[h + t]) * weights[t];
        }
      }
      return {};
    });
    if (!ran) return Failure{ran.error()};
  }
  song = {};

  // 5. Divide by the weight sum (at most two segments cover a sample; their
  // weights are added in segment order, as an accumulated sum would be) and
  // undo the normalisation, each stem taking a quarter of the mean.
  const float quarter = mean * 0.25f;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t last = std::min(i / kStride, count - 1);
    float sum = 0.0f;
    for (std::size_t k = last > 0 ? last - 1 : 0; k <= last; ++k) {
      const std::size_t s = plan.starts[k];
      if (i >= s && i - s < chunks[k]) sum += weights[i - s];
    }
    const float divisor = std::max(sum, kLeastWeightSum);
    for (auto& stem : acc) {
      stem.left[i] = stem.left[i] / divisor * deviation + quarter;
      stem.right[i] = stem.right[i] / divisor * deviation + quarter;
    }
  }
  return std::optional<FourStems>(std::move(acc));
}

}  // namespace lorvane::stems
