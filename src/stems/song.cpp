#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "stems/song.h"
#include "stems/stems.h"

namespace lorvane::stems {

namespace {

using separate::kSegment;
using separate::kSegmentFrames;
using separate::kStride;
using separate::Planar;

constexpr std::size_t kSpecBlock = 4 * separate::kBins * kSegmentFrames;          // 2752512
constexpr std::size_t kWaveBlock = 2 * kSegment;                                  // 687960
constexpr float kLeastDeviation = 1e-8f;
constexpr float kLeastWeightSum = 1e-8f;

void remove_trial_marker(const core::AppHandle& app) {
  auto models = folder(app, "models");
  if (!models) return;
  std::error_code ec;
  std::filesystem::remove(*models / kTrialMarker, ec);
}

// The mean and standard deviation of the song's mono mix, in single
// precision and sample order.
struct Statistics {
  float mean = 0.0f;
  float deviation = kLeastDeviation;
};

Statistics statistics_of(const Planar& song) {
  const std::size_t n = song.left.size();
  Statistics stats;
  if (n == 0) return stats;
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += (song.left[i] + song.right[i]) * 0.5f;
  stats.mean = sum / static_cast<float>(n);
  float squares = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = (song.left[i] + song.right[i]) * 0.5f - stats.mean;
    squares += d * d;
  }
  stats.deviation = std::sqrt(squares / static_cast<float>(std::max<std::size_t>(n - 1, 1)));
  if (!(stats.deviation > kLeastDeviation)) stats.deviation = kLeastDeviation;
  return stats;
}

// The model's "mix" input for the segment at `start`: both channels, each
// kSegment samples, the song shifted right by `h` and zeros outside it.
void fill_mix(const Planar& song, std::size_t start, std::size_t h, std::vector<float>& mix) {
  const std::size_t n = song.left.size();
  for (int c = 0; c < 2; ++c) {
    const std::vector<float>& x = c == 0 ? song.left : song.right;
    float* out = mix.data() + static_cast<std::size_t>(c) * kSegment;
    for (std::size_t j = 0; j < kSegment; ++j) {
      const std::size_t at = start + j;  // position + h in the song
      out[j] = at >= h && at - h < n ? x[at - h] : 0.0f;
    }
  }
}

// Where one segment's outputs go: `chunk` samples of the song from `start`,
// found `h` samples into the model's output.
struct Placement {
  std::size_t start;
  std::size_t h;
  std::size_t chunk;
};

// Adds one segment's outputs to the four stems, each sample the sum of the
// spectral ("freq", transformed back) and the wave ("time") branch, times
// the segment's weight. `a0` and `a1` are kSegment samples of scratch.
Status add_segment(const std::map<std::string, analysis::onnx::TensorView>& outputs, const Placement& at,
                   const std::vector<float>& weights, std::vector<float>& a0, std::vector<float>& a1, FourStems& acc) {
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
    separate::ispec_into(freq->second.values.subspan(st * kSpecBlock, kSpecBlock), kSegmentFrames, kSegment, a0.data(),
                         a1.data());
    for (int c = 0; c < 2; ++c) {
      const float* a = c == 0 ? a0.data() : a1.data();
      const float* tb = t_out + st * kWaveBlock + static_cast<std::size_t>(c) * kSegment;
      float* out = (c == 0 ? acc[st].left : acc[st].right).data() + at.start;
      for (std::size_t t = 0; t < at.chunk; ++t) out[t] += (a[at.h + t] + tb[at.h + t]) * weights[t];
    }
  }
  return {};
}

// Divides the stems by the weight sum (at most two segments cover a sample;
// their weights are added in segment order, as an accumulated sum would be)
// and undoes the normalisation, each stem taking a quarter of the mean.
void finish(FourStems& acc, const separate::Plan& plan, const std::vector<std::size_t>& chunks,
            const Statistics& stats) {
  const std::size_t n = acc[0].left.size();
  const std::size_t count = plan.starts.size();
  const float quarter = stats.mean * 0.25f;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t last = std::min(i / kStride, count - 1);
    float sum = 0.0f;
    for (std::size_t k = last > 0 ? last - 1 : 0; k <= last; ++k) {
      const std::size_t s = plan.starts[k];
      if (i >= s && i - s < chunks[k]) sum += plan.weights[i - s];
    }
    const float divisor = std::max(sum, kLeastWeightSum);
    for (auto& stem : acc) {
      stem.left[i] = stem.left[i] / divisor * stats.deviation + quarter;
      stem.right[i] = stem.right[i] / divisor * stats.deviation + quarter;
    }
  }
}

}  // namespace

Result<std::optional<FourStems>> separate_song(const core::AppHandle& app, const SharedSession& session,
                                               Planar song, const Progress& progress) {
  const std::size_t n = song.left.size();
  song.right.resize(n, 0.0f);

  // Normalised in place: the song's own arrays become the model's input.
  const Statistics stats = statistics_of(song);
  for (auto* channel : {&song.left, &song.right}) {
    for (float& x : *channel) x = (x - stats.mean) / stats.deviation;
  }

  // The segments and the accumulators.
  const auto plan = separate::plan(n);
  const std::size_t count = plan.starts.size();
  FourStems acc;
  for (auto& stem : acc) {
    stem.left.assign(n, 0.0f);
    stem.right.assign(n, 0.0f);
  }
  std::vector<float> mix(kWaveBlock);
  std::vector<float> a0(kSegment), a1(kSegment);
  std::vector<std::size_t> chunks(count);

  // One model run per segment.
  for (std::size_t k = 0; k < count; ++k) {
    if (!progress(static_cast<float>(k) / static_cast<float>(count))) return std::optional<FourStems>{};
    const std::size_t s = plan.starts[k];
    const std::size_t left_over = n - s;  // the plan never starts past the end (n = 0 starts at 0)
    const std::size_t pad = left_over <= kSegment ? kSegment - left_over : 0;
    const Placement at{s, pad / 2, std::min(left_over, kSegment)};
    chunks[k] = at.chunk;
    fill_mix(song, s, at.h, mix);
    const auto spectrogram = separate::spec(std::span<const float>(mix.data(), kSegment),
                                            std::span<const float>(mix.data() + kSegment, kSegment));

    auto locked = session->lock();
    if (locked.poisoned()) return Failure{kPoisonedLock};
    const std::vector<analysis::onnx::Input> inputs = {
        {"mix", {1, 2, static_cast<std::int64_t>(kSegment)}, mix},
        {"spec",
         {1, 4, static_cast<std::int64_t>(separate::kBins), static_cast<std::int64_t>(kSegmentFrames)},
         spectrogram},
    };
    auto ran = (*locked)->run_with(inputs, {"freq", "time"}, [&](const auto& outputs) -> Status {
      if (k == 0) remove_trial_marker(app);
      return add_segment(outputs, at, plan.weights, a0, a1, acc);
    });
    if (!ran) return Failure{ran.error()};
  }
  song = {};

  finish(acc, plan, chunks, stats);
  return std::optional<FourStems>(std::move(acc));
}

}  // namespace lorvane::stems
