/*
 * Turns a decoded song into vocal regions in milliseconds. to_input mixes the track to mono and
 * resamples it to 16 kHz with resample_mono, then scales the result to the 16-bit range. regions
 * cuts those samples into 60-second windows with context on each side and computes fbank features
 * for each window. It passes the features to probabilities, turns two probability columns into
 * segments, shifts the segments onto the song's timeline and merges them. The pool is used only by
 * the resampler; everything else runs on the calling thread.
 */
#include "analysis/vocals/vocals.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "analysis/background/background.h"
#include "analysis/buffer/buffer.h"
#include "analysis/onnx/onnx.h"
#include "audio/dsp/fft.h"

namespace lorvane::analysis::vocals {

namespace {

constexpr std::size_t kRate = 16000;
// 60 s of 16 kHz samples per window; kContext adds one second of samples before and after it.
constexpr std::size_t kChunk = 960000;
constexpr std::size_t kContext = 16000;
constexpr std::size_t kFrame = 400;
constexpr std::size_t kStep = 160;
constexpr std::size_t kFft = 512;
constexpr std::size_t kMels = 80;
// Lower bound on each mel energy, so that log never sees 0.
constexpr float kLogFloor = 1.1920929e-7f;
// Frame counts at 10 ms per frame: a run needs more than 20 frames to count, a gap may last 20
// frames, and each region starts 5 frames early.
constexpr std::size_t kMinRun = 20;
constexpr std::size_t kLeadIn = 5;

// Runs body(begin, end) over [0, n) in pieces on the compute pool.
template <class Body>
void parallel_ranges(background::Pool* pool, std::size_t n, Body body) {
  // One piece per 65536 items, at least one; per is rounded up. For n = 200000 that gives 3 pieces
  // of 66667, the last ending at n.
  const std::size_t pieces = std::max<std::size_t>(1, n / 65536);
  const std::size_t per = (n + pieces - 1) / pieces;
  background::parallel_for(pool, pieces, [&](std::size_t t) {
    const std::size_t b = t * per, e = std::min(n, b + per);
    if (b < e) body(b, e);
  });
}

// std::round already rounds halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
double round_half_away(double x) { return std::round(x); }

}  // namespace

std::vector<float> resample_mono(const audio::decode::Track& track, std::uint32_t rate, background::Pool* pool) {
  const std::size_t frames = track.samples.size() / 2;
  std::vector<float> mono = buffer::big<float>(frames);
  for (std::size_t i = 0; i < frames; ++i) mono[i] = (track.samples[2 * i] + track.samples[2 * i + 1]) * 0.5f;
  // A zero rate or an empty track gives no samples.
  if (track.rate == 0 || rate == 0 || frames == 0) return {};
  const double ratio = static_cast<double>(track.rate) / static_cast<double>(rate);
  // The cutoff is 97% of the lower rate's Nyquist frequency, expressed as a fraction of the input
  // rate.
  const double cutoff = std::min<double>(track.rate, rate) * 0.97 * 0.5;
  const double fc = cutoff / static_cast<double>(track.rate);
  // The output count is rounded down: 44100 input frames at 16000 Hz give 16000 samples.
  const auto count = static_cast<std::size_t>(std::floor(static_cast<double>(frames) / ratio));
  std::vector<float> out = buffer::big<float>(count);
  const double pi = std::numbers::pi;
  const auto n = static_cast<std::int64_t>(frames);

  // Rates in a small whole ratio (44100 to 16000 is 441 to 160) put output
  // sample i at a fraction of an input sample that repeats every `phases`
  // outputs: the 64 tap weights of each fraction are computed once.
  const std::uint64_t g = std::gcd(track.rate, rate);
  const std::uint64_t phases = rate / g, step = track.rate / g;
  // Example 44100 → 16000: g = 100, so phases = 160 and step = 441. Output 1 sits at 441/160 =
  // 2.75625, which is centre input 2 at phase 121. That is the same fraction as 1 × 44100/16000.
  if (phases <= 4096) {
    std::vector<double> weights(phases * 64);
    for (std::uint64_t p = 0; p < phases; ++p) {
      const double frac = static_cast<double>(p) / static_cast<double>(phases);
      for (std::size_t j = 0; j < 64; ++j) {
        const double x = static_cast<double>(j) - 31.0 - frac;
        // The sinc's limit at x = 0 avoids a division by zero; the raised-cosine factor tapers the
        // 64 taps.
        const double kernel = std::abs(x) < 1e-9 ? 2.0 * fc : std::sin(2.0 * pi * fc * x) / (pi * x);
        weights[p * 64 + j] = kernel * (0.5 + 0.5 * std::cos(pi * x / 32.0));
      }
    }
    parallel_ranges(pool, count, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        // Whole-number positions keep the fraction exact for any song length, with no drift from
        // adding a double ratio.
        const std::uint64_t pos = static_cast<std::uint64_t>(i) * step;
        const auto c = static_cast<std::int64_t>(pos / phases);
        const double* w = &weights[(pos % phases) * 64];
        const std::int64_t k0 = c - 31;
        double sum = 0.0;
        // Taps that all fall inside the input are read straight from memory. Near either end, taps
        // outside [0, n) are skipped, which treats the input as zero-padded.
        if (k0 >= 0 && k0 + 64 <= n) {
          const float* m = mono.data() + k0;
          for (std::size_t j = 0; j < 64; ++j) sum += static_cast<double>(m[j]) * w[j];
        } else {
          for (std::int64_t j = 0; j < 64; ++j) {
            const std::int64_t k = k0 + j;
            if (k >= 0 && k < n) sum += static_cast<double>(mono[static_cast<std::size_t>(k)]) * w[j];
          }
        }
        out[i] = static_cast<float>(sum);
      }
    });
    return out;
  }

  // sin(2π·fc·x) and cos(π·x/32) advance by a fixed angle per tap: rotate
  // them instead of calling the functions 64 times per sample.
  const double step_s = 2.0 * pi * fc, step_w = pi / 32.0;
  // The sines and cosines of one tap step are computed once, for the angle-addition rotations
  // below.
  const double cs = std::cos(step_s), ss = std::sin(step_s), cw = std::cos(step_w), sw = std::sin(step_w);
  parallel_ranges(pool, count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double t = static_cast<double>(i) * ratio;
      const auto c = static_cast<std::int64_t>(std::floor(t));
      const std::int64_t k0 = c - 31;
      const double x0 = static_cast<double>(k0) - t;
      // Starting values for the first tap, at x0 = k0 − t. Each later tap is reached by rotation,
      // even when its sample is skipped, so the angles stay in step with j.
      double s = std::sin(step_s * x0), sc = std::cos(step_s * x0);
      double w = std::cos(step_w * x0), ws = std::sin(step_w * x0);
      double sum = 0.0;
      for (std::int64_t j = 0; j < 64; ++j) {
        const std::int64_t k = k0 + j;
        if (k >= 0 && k < n) {
          const double x = static_cast<double>(k) - t;
          const double kernel = std::abs(x) < 1e-9 ? 2.0 * fc : s / (pi * x);
          const double window = 0.5 + 0.5 * w;
          sum += static_cast<double>(mono[static_cast<std::size_t>(k)]) * kernel * window;
        }
        // These are the angle-addition formulas. sin and cos of 2π·fc·x advance by step_s, and the
        // window angle advances by step_w.
        const double s2 = s * cs + sc * ss, sc2 = sc * cs - s * ss;
        const double w2 = w * cw - ws * sw, ws2 = ws * cw + w * sw;
        s = s2, sc = sc2, w = w2, ws = ws2;
      }
      out[i] = static_cast<float>(sum);
    }
  });
  return out;
}

std::vector<float> to_input(const audio::decode::Track& track, background::Pool* pool) {
  auto x = resample_mono(track, kRate, pool);
  for (float& v : x) {
    // An input of 0.5 becomes 16384. NaN becomes 0, and values outside the 16-bit range are
    // clamped to it.
    const double scaled = round_half_away(static_cast<double>(v) * 32768.0);
    v = static_cast<float>(std::clamp(std::isnan(scaled) ? 0.0 : scaled, -32768.0, 32767.0));
  }
  return x;
}

std::vector<float> fbank(std::span<const float> samples) {
  if (samples.size() < kFrame) return {};
  // Frames are 400 samples long, one every 160. A full window of 992000 samples gives (992000 −
  // 400)/160 + 1 = 6198 frames; the leftover samples are dropped.
  const std::size_t frames = (samples.size() - kFrame) / kStep + 1;

  std::array<float, kFrame> window;
  for (std::size_t i = 0; i < kFrame; ++i) {
    // A Hann window raised to the power 0.85.
    const double h = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 399.0);
    window[i] = static_cast<float>(std::pow(h, 0.85));
  }
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  // 80 triangular filters need 82 evenly spaced points on the mel scale from 20 Hz to 8 kHz, hence
  // 81 steps.
  const double low = mel(20.0), step = (mel(8000.0) - low) / 81.0;
  std::vector<std::vector<std::pair<std::size_t, float>>> filters(kMels);
  for (std::size_t m = 0; m < kMels; ++m) {
    const double left = low + static_cast<double>(m) * step, centre = left + step, right = centre + step;
    for (std::size_t k = 0; k < kFft / 2; ++k) {
      // Each FFT bin is 16000/512 = 31.25 Hz wide. Only bins 0..255 are used, and a bin is
      // weighted by its position inside the triangle.
      const double v = mel(static_cast<double>(k) * 31.25);
      if (left < v && v < right) {
        const double weight = v <= centre ? (v - left) / (centre - left) : (right - v) / (right - centre);
        filters[m].emplace_back(k, static_cast<float>(weight));
      }
    }
  }

  const auto fft = audio::dsp::Fft::of_length(kFft);
  audio::dsp::ComplexBuffer in(kFft), out(kFft);
  std::vector<float> features;
  features.reserve(frames * kMels);
  std::array<float, kFrame> x;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * kStep;
    double total = 0.0;
    for (std::size_t i = 0; i < kFrame; ++i) total += frame[i];
    const auto mean = static_cast<float>(total / static_cast<double>(kFrame));
    for (std::size_t i = 0; i < kFrame; ++i) x[i] = frame[i] - mean;
    // Pre-emphasis runs from the end backwards, so each step subtracts from the neighbour before
    // that neighbour has been changed itself.
    for (std::size_t i = kFrame - 1; i >= 1; --i) x[i] -= 0.97f * x[i - 1];
    // The first sample has no predecessor and is scaled by itself, leaving 0.03 of its value.
    x[0] -= 0.97f * x[0];
    for (std::size_t i = 0; i < kFft; ++i) in[i] = i < kFrame ? audio::dsp::Complex(x[i] * window[i], 0.0f) : 0.0f;
    fft->forward(in.data(), out.data());
    for (const auto& filter : filters) {
      float energy = 0.0f;
      for (const auto& [bin, weight] : filter) energy += weight * std::norm(out[bin]);
      features.push_back(std::log(std::max(energy, kLogFloor)));
    }
  }
  return features;
}

Result<std::vector<std::array<float, 3>>> probabilities(const onnx::Session& model, std::span<const float> features) {
  // A trailing partial row of features is not passed to the model.
  const auto frames = static_cast<std::int64_t>(features.size() / kMels);
  // The input tensor has shape [1, frames, 80], and the model must return an output named "probs".
  // Rows are read as consecutive triples.
  auto out = model.run({{"fbank", {1, frames, static_cast<std::int64_t>(kMels)}, features.first(frames * kMels)}},
                       {"probs"});
  if (!out) return Failure{out.error()};
  auto it = out->find("probs");
  if (it == out->end()) return Failure{"no probabilities from the vocal model"};
  const auto& v = it->second.values;
  std::vector<std::array<float, 3>> rows(v.size() / 3);
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = {v[3 * r], v[3 * r + 1], v[3 * r + 2]};
  return rows;
}

std::vector<Segment> segments(std::span<const float> values, float threshold, double window_seconds) {
  const std::size_t n = values.size();
  if (n == 0) return {};
  // A frame is active when the mean of its own value and up to four earlier values reaches the
  // threshold.
  std::vector<bool> active(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from = i >= 4 ? i - 4 : 0;
    float sum = 0.0f;
    for (std::size_t j = from; j <= i; ++j) sum += values[j];
    active[i] = sum / static_cast<float>(i - from + 1) >= threshold;
  }
  // Active frames go through a state machine of four states.
  enum class State { Idle, Candidate, Voiced, Gap } state = State::Idle;
  std::vector<bool> marked(n, false);
  std::size_t run_start = 0, gap_start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    switch (state) {
      case State::Idle:
        if (active[i]) {
          run_start = i;
          state = State::Candidate;
        }
        break;
      case State::Candidate:
        if (!active[i]) {
          state = State::Idle;
        } else if (i - run_start >= kMinRun) {
          for (std::size_t j = run_start; j <= i; ++j) marked[j] = true;
          state = State::Voiced;
        }
        break;
      case State::Voiced:
        marked[i] = true;
        if (!active[i]) {
          gap_start = i;
          state = State::Gap;
        }
        break;
      case State::Gap:
        if (active[i]) {
          marked[i] = true;
          state = State::Voiced;
        } else if (i - gap_start < kMinRun) {
          marked[i] = true;
        } else {
          state = State::Idle;
        }
        break;
    }
  }
  // Every marked run is extended 5 frames backwards, clipped at frame 0.
  std::vector<bool> lead = marked;
  for (std::size_t k = 1; k < n; ++k) {
    if (!marked[k - 1] && marked[k]) {
      for (std::size_t j = k - std::min(k, kLeadIn); j < k; ++j) lead[j] = true;
    }
  }
  auto ms = [](double s) { return round_half_away(s * 1000.0) / 1000.0; };
  std::vector<Segment> out;
  for (std::size_t a = 0; a < n;) {
    if (!lead[a]) {
      ++a;
      continue;
    }
    std::size_t b = a;
    while (b + 1 < n && lead[b + 1]) ++b;
    double end = static_cast<double>(b + 1) * 0.01;
    // A run that reaches the last frame ends 25 ms past it, so it covers the whole final 25 ms
    // frame. That end is capped at the window's length.
    if (b == n - 1) end = std::min(static_cast<double>(n) * 0.01 + 0.025, window_seconds);
    out.emplace_back(ms(static_cast<double>(a) * 0.01), ms(end));
    a = b + 1;
  }
  return out;
}

Result<std::vector<Region>> regions(const onnx::Runtime& runtime, const std::filesystem::path& model_path,
                                    std::span<const float> samples) {
  auto model = runtime.load(model_path);
  if (!model) return Failure{model.error()};
  if (samples.empty()) return std::vector<Region>{};

  const std::size_t count = samples.size();
  // Each sample is 0.0625 ms at 16 kHz, so total is the song's length in milliseconds.
  const double total = static_cast<double>(count) * 0.0625;
  const std::size_t chunks = (count + kChunk - 1) / kChunk;
  std::vector<Region> kept;
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t pos = c * kChunk;
    // Each window runs from one second before its chunk to one second after it, clipped to the
    // song. For chunk 1, pos = 960000 and start = 944000.
    const std::size_t start = pos > kContext ? pos - kContext : 0;
    const std::size_t end = std::min(pos + kChunk + kContext, count);
    const double seconds = static_cast<double>(end - start) / static_cast<double>(kRate);
    const auto features = fbank(samples.subspan(start, end - start));
    std::vector<std::array<float, 3>> rows;
    if (!features.empty()) {
      auto r = probabilities(**model, features);
      if (!r) return Failure{r.error()};
      rows = std::move(*r);
    }
    // offset_ms moves window-relative times onto the song's timeline. Results are clipped to the
    // chunk's own span, so the context seconds do not produce duplicates. In chunk 1, a segment at
    // 0.5 s maps to 59500 ms and is raised to low = 60000.
    const double offset_ms = static_cast<double>(start) / 16.0;
    const double low = static_cast<double>(pos) / 16.0;
    const double high = std::min(total, static_cast<double>(pos + kChunk) / 16.0);
    // Column 0 uses threshold 0.4 and column 1 uses 0.5. Both columns add to the same list.
    for (auto [column, threshold] : {std::pair<std::size_t, float>{0, 0.4f}, {1, 0.5f}}) {
      std::vector<float> values(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) values[i] = rows[i][column];
      for (const auto& [s, e] : segments(values, threshold, seconds)) {
        const double from = std::max(round_half_away(s * 1000.0 + offset_ms), low);
        const double to = std::min(round_half_away(e * 1000.0 + offset_ms), high);
        const auto a = static_cast<std::int64_t>(from), b = static_cast<std::int64_t>(to);
        if (b > a) kept.emplace_back(a, b);
      }
    }
  }
  // Regions are sorted by start and merged when they overlap or touch, so [100, 200] and [200,
  // 300] become [100, 300].
  std::sort(kept.begin(), kept.end());
  std::vector<Region> merged;
  for (const auto& r : kept) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

}  // namespace lorvane::analysis::vocals
