/*
 * Finds beat and downbeat times in mono audio with two ONNX models. track resamples the audio to
 * kRate and has the mel model turn it into a frames × bins spectrogram, whole or in pieces with
 * context on both sides. It then runs the beat model over overlapping chunks whose border frames
 * are discarded. pick keeps the peak frames of the logits, merges neighbours and snaps each
 * downbeat onto the nearest beat. Tracker::make checks both models once and records the names,
 * ranks and widths the later steps rely on.
 */
#include "analysis/beats/beats.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <numbers>
#include <numeric>

#include "analysis/background/background.h"
#include "analysis/buffer/buffer.h"
#include "analysis/onnx/onnx.h"

namespace lorvane::analysis::beats {

namespace {

constexpr std::size_t kTaps = 64;        // resampling kernel length
constexpr std::size_t kMaxPhases = 4096; // finer fractions are rounded to this grid
constexpr std::size_t kBlock = 32768;    // resampled samples per piece of parallel work
constexpr int kPeakReach = 3;            // a peak is the largest within ±3 frames
// Well below 0, so a frame no chunk wrote can never pass the peak test in peak_frames.
constexpr float kUncovered = -1000.0f;   // logit of a frame no chunk answered
// The most a beat model may declare, or the mel model answer, per frame, and
// the longest fixed input a beat model may declare: far above any real model,
// and small enough that a chunk's input (frames × bins) stays a modest
// buffer. A model declaring more is refused.
constexpr std::size_t kMaxBins = 1024;
constexpr std::size_t kMaxFixedFrames = 32768;

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Replaces runs of peak frames that lie at most one frame apart by their mean.
std::vector<double> merge_adjacent(const std::vector<std::size_t>& peaks) {
  std::vector<double> out;
  if (peaks.empty()) return out;
  double p = static_cast<double>(peaks[0]);
  double count = 1.0;
  for (std::size_t i = 1; i < peaks.size(); ++i) {
    const double q = static_cast<double>(peaks[i]);
    // A peak joins when it lies within one frame of the run's running mean, not of the previous
    // peak: 10, 11, 12 give 10.5 and 12.
    if (q - p <= 1.0) {
      count += 1.0;
      p += (q - p) / count;  // the running mean of the run
    } else {
      out.push_back(p);
      p = q;
      count = 1.0;
    }
  }
  out.push_back(p);
  return out;
}

// Frames whose logit is above 0 and the largest within ±3 frames (a NaN
// nearby spoils the frame, as it spoils a maximum).
std::vector<std::size_t> peak_frames(std::span<const float> l) {
  std::vector<std::size_t> out;
  const auto n = static_cast<std::int64_t>(l.size());
  for (std::int64_t k = 0; k < n; ++k) {
    const float v = l[static_cast<std::size_t>(k)];
    // Also skips NaN, since every comparison with NaN is false.
    if (!(v > 0.0f)) continue;
    bool peak = true;
    // The window is clipped at both ends and includes k itself; equal neighbours do not spoil the
    // frame, so a plateau yields adjacent peaks, which merge_adjacent joins.
    for (std::int64_t j = std::max<std::int64_t>(0, k - kPeakReach); peak && j <= std::min(n - 1, k + kPeakReach); ++j) {
      const float w = l[static_cast<std::size_t>(j)];
      if (std::isnan(w) || w > v) peak = false;
    }
    if (peak) out.push_back(static_cast<std::size_t>(k));
  }
  return out;
}

std::string dims(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace

std::vector<float> resample(std::span<const float> x, std::uint32_t from, std::uint32_t to, background::Pool* pool) {
  if (from == 0 || to == 0) return {};
  if (from == to) return {x.begin(), x.end()};
  // Reduces the ratio: 48000 to 44100 gives g = 300, up = 147 and down = 160, so 1600 input
  // samples give 1470 outputs; the 128-bit product cannot overflow.
  const std::uint64_t g = std::gcd(from, to);
  const std::uint64_t up = to / g, down = from / g;
  const auto count = static_cast<std::size_t>(static_cast<unsigned __int128>(x.size()) * up / down);
  std::vector<float> out = buffer::big<float>(count);
  if (count == 0) return out;

  // One kernel per output fraction of an input sample, each summing to 1.
  const std::size_t phases = up <= kMaxPhases ? static_cast<std::size_t>(up) : kMaxPhases;
  // Cutoff in cycles per input sample at 97% of the lower rate's Nyquist: 48000 to 44100 gives
  // 44100 × 0.485 / 48000 ≈ 0.446, and upsampling gives 0.485.
  const double fc = std::min(from, to) * 0.97 * 0.5 / from;
  const double pi = std::numbers::pi;
  std::vector<float> kernels(phases * kTaps);
  for (std::size_t p = 0; p < phases; ++p) {
    const double frac = static_cast<double>(p) / static_cast<double>(phases);
    double sum = 0.0;
    std::array<double, kTaps> k{};
    for (std::size_t j = 0; j < kTaps; ++j) {
      // The taps lie at offsets −31 − frac to 32 − frac from the output position, inside a
      // raised-cosine window of ±32; dividing by sum below gives each phase a gain of 1 for
      // constant input.
      const double d = static_cast<double>(j) - 31.0 - frac;  // tap position minus output position
      // At d = 0 the sinc takes its limit 2·fc instead of dividing by zero.
      const double sinc = std::abs(d) < 1e-9 ? 2.0 * fc : std::sin(2.0 * pi * fc * d) / (pi * d);
      k[j] = sinc * (0.5 + 0.5 * std::cos(pi * d / 32.0));
      sum += k[j];
    }
    for (std::size_t j = 0; j < kTaps; ++j) kernels[p * kTaps + j] = static_cast<float>(k[j] / sum);
  }

  const auto n = static_cast<std::int64_t>(x.size());
  const std::size_t blocks = (count + kBlock - 1) / kBlock;
  // Each output advances the input position by down/up: for 160/147 that is 1 whole sample plus
  // 13/147.
  const std::uint64_t step_whole = down / up, step_part = down % up;
  background::parallel_for(pool, blocks, [&](std::size_t b) {
    const std::size_t begin = b * kBlock, end = std::min(count, begin + kBlock);
    // Output i lies at input position i × down / up: c whole samples and
    // rem / up of one. Stepped from the block's first output on.
    const unsigned __int128 pos = static_cast<unsigned __int128>(begin) * down;
    auto c = static_cast<std::int64_t>(pos / up);
    auto rem = static_cast<std::uint64_t>(pos % up);
    for (std::size_t i = begin; i < end; ++i) {
      // With up ≤ 4096 there is one kernel per remainder; above that the remainder is scaled onto
      // the 4096-phase grid.
      const std::size_t phase = up <= kMaxPhases ? rem : static_cast<std::size_t>(rem * kMaxPhases / up);
      const float* k = &kernels[phase * kTaps];
      // The 64 taps read input samples c − 31 to c + 32.
      const std::int64_t first = c - 31;
      float sum = 0.0f;
      // Fast path only when every tap lies inside the input; near the ends, samples outside count
      // as zero.
      if (first >= 0 && first + static_cast<std::int64_t>(kTaps) <= n) {
        // Eight running sums, so that the compiler may use vector registers.
        const float* s = x.data() + first;
        float acc[8] = {};
        for (std::size_t j = 0; j < kTaps; j += 8) {
          for (std::size_t l = 0; l < 8; ++l) acc[l] += s[j + l] * k[j + l];
        }
        sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
      } else {
        for (std::size_t j = 0; j < kTaps; ++j) {
          const std::int64_t at = first + static_cast<std::int64_t>(j);
          if (at >= 0 && at < n) sum += x[static_cast<std::size_t>(at)] * k[j];
        }
      }
      out[i] = sum;
      c += static_cast<std::int64_t>(step_whole);
      rem += step_part;
      if (rem >= up) {
        rem -= up;
        ++c;
      }
    }
  });
  return out;
}

std::vector<std::int64_t> chunk_starts(std::size_t frames, std::size_t chunk, std::size_t border) {
  std::vector<std::int64_t> starts;
  const auto n = static_cast<std::int64_t>(frames);
  const auto c = static_cast<std::int64_t>(chunk), b = static_cast<std::int64_t>(border);
  // Each chunk keeps only its middle step frames; the first chunk starts at −border, so frame 0
  // opens that middle.
  const std::int64_t step = c - 2 * b;
  // A chunk no longer than two borders keeps nothing, so no chunks are made.
  if (step <= 0) return starts;
  // Example: 1000 frames, chunk 400 and border 50 give step 300 and starts −50, 250, 550 and 850;
  // the last is then moved to 650, so its kept middle ends exactly at frame 1000.
  for (std::int64_t s = -b; s < n - b; s += step) starts.push_back(s);
  // No short chunk at the end: the last one ends where the piece ends.
  if (n > step && !starts.empty()) starts.back() = n - (c - b);
  return starts;
}

Beats pick(std::span<const float> beat_logits, std::span<const float> downbeat_logits, double frame_rate) {
  Beats out;
  const auto beats = merge_adjacent(peak_frames(beat_logits));
  const auto downs = merge_adjacent(peak_frames(downbeat_logits));
  std::vector<double> beat_times;
  for (double f : beats) beat_times.push_back(f / frame_rate);
  for (double t : beat_times) out.beats.push_back(static_cast<float>(t));
  if (beat_times.empty()) return out;  // a downbeat is always one of the beats
  std::vector<double> snapped;
  for (double f : downs) {
    const double t = f / frame_rate;
    // Nearest beat by time; on a tie the earlier beat wins because the comparison is strict.
    std::size_t best = 0;
    for (std::size_t i = 1; i < beat_times.size(); ++i) {
      if (std::abs(beat_times[i] - t) < std::abs(beat_times[best] - t)) best = i;
    }
    snapped.push_back(beat_times[best]);
  }
  // Two downbeats snapped onto the same beat appear once.
  std::sort(snapped.begin(), snapped.end());
  snapped.erase(std::unique(snapped.begin(), snapped.end()), snapped.end());
  for (double t : snapped) out.downbeats.push_back(static_cast<float>(t));
  return out;
}

Result<std::shared_ptr<Tracker>> Tracker::make(std::shared_ptr<const onnx::Session> mel,
                                               std::shared_ptr<const onnx::Session> beat, double frame_rate,
                                               Chunking chunking) {
  if (!mel || !beat) return Failure{"the beat tracker needs both models"};
  if (!(frame_rate > 0.0)) return Failure{"the beat tracker needs a frame rate above 0"};
  // The chunk must exceed two borders to leave frames, and mel pieces must hold at least one
  // frame.
  if (chunking.chunk_frames <= 2 * chunking.border_frames || chunking.mel_frames == 0) {
    return Failure{"the beat tracker's chunks leave no frames"};
  }
  std::shared_ptr<Tracker> t(new Tracker());
  t->mel_ = mel;
  t->beat_ = beat;
  t->frame_rate_ = frame_rate;
  t->chunking_ = chunking;

  if (mel->inputs().empty()) return Failure{"the mel model has no input"};
  if (mel->outputs().empty()) return Failure{"the mel model has no output"};
  const auto& in = mel->inputs()[0];
  t->mel_input_ = in.name;
  t->mel_output_ = mel->outputs()[0];
  t->mel_rank_ = in.shape.size();
  if (t->mel_rank_ < 1 || t->mel_rank_ > 3) {
    return Failure{"the mel model's input has the shape " + dims(in.shape) + ", not that of mono audio"};
  }
  // A rank-3 input whose last dimension is 1 takes audio as [1, n, 1]; any other rank-3 input gets
  // [1, 1, n] in mel_run.
  t->mel_channel_last_ = t->mel_rank_ == 3 && in.shape[2] == 1;

  if (beat->inputs().empty()) return Failure{"the beat model has no input"};
  const auto& bin = beat->inputs()[0];
  t->beat_input_ = bin.name;
  t->beat_rank_ = bin.shape.size();
  if (t->beat_rank_ != 2 && t->beat_rank_ != 3) {
    return Failure{"the beat model's input has the shape " + dims(bin.shape) + ", not that of a spectrogram"};
  }
  // A dynamic width (0 or negative) leaves bins_ at 0, which lets mel_run and logits accept
  // whatever width the mel model answers.
  t->bins_ = bin.shape.back() > 0 ? static_cast<std::size_t>(bin.shape.back()) : 0;
  if (t->bins_ > kMaxBins) {
    return Failure{"the beat model's input of " + std::to_string(t->bins_) + " bins is too wide (at most " +
                   std::to_string(kMaxBins) + ")"};
  }
  // The dimension before the bins is the frame count; a positive value fixes the chunk length,
  // which then replaces chunking.chunk_frames in logits.
  const std::int64_t length = bin.shape[t->beat_rank_ - 2];
  if (length > 0) {
    if (static_cast<std::size_t>(length) <= 2 * chunking.border_frames) {
      return Failure{"the beat model's fixed input of " + std::to_string(length) + " frames is too short"};
    }
    if (static_cast<std::size_t>(length) > kMaxFixedFrames) {
      return Failure{"the beat model's fixed input of " + std::to_string(length) + " frames is too long (at most " +
                     std::to_string(kMaxFixedFrames) + ")"};
    }
    t->fixed_chunk_ = static_cast<std::size_t>(length);
  }

  const auto& outs = beat->outputs();
  // The downbeat output is searched first because its name also contains "beat"; the beat search
  // then excludes it.
  for (const auto& name : outs) {
    if (t->downbeat_output_.empty() && lower(name).find("downbeat") != std::string::npos) t->downbeat_output_ = name;
  }
  for (const auto& name : outs) {
    if (t->beat_output_.empty() && name != t->downbeat_output_ && lower(name).find("beat") != std::string::npos) {
      t->beat_output_ = name;
    }
  }
  // Unless both were found by name, the first two outputs are taken in order, replacing any name
  // found.
  if (t->beat_output_.empty() || t->downbeat_output_.empty()) {
    if (outs.size() < 2) return Failure{"the beat model has no beat and downbeat outputs"};
    t->beat_output_ = outs[0];
    t->downbeat_output_ = outs[1];
  }
  return t;
}

Result<Tracker::Spectrogram> Tracker::mel_run(std::span<const float> audio) const {
  const auto n = static_cast<std::int64_t>(audio.size());
  std::vector<std::int64_t> shape;
  if (mel_rank_ == 1) shape = {n};
  else if (mel_rank_ == 2) shape = {1, n};
  else if (mel_channel_last_) shape = {1, n, 1};
  else shape = {1, 1, n};
  auto out = mel_->run({{mel_input_, shape, audio}}, {mel_output_});
  if (!out) return Failure{out.error()};
  auto it = out->find(mel_output_);
  if (it == out->end()) return Failure{"no spectrogram from the mel model"};
  onnx::Tensor& t = it->second;
  const auto bad_shape = [&] { return Failure{"the mel model answered the shape " + dims(t.shape)}; };
  if (t.shape.size() < 2) return bad_shape();
  // Every dimension before the last two must be 1.
  for (std::size_t i = 0; i + 2 < t.shape.size(); ++i) {
    if (t.shape[i] != 1) return bad_shape();
  }
  const std::int64_t a = t.shape[t.shape.size() - 2], b = t.shape.back();
  std::size_t count = 0;
  // Zero frames are accepted but a zero width is not; the product must not overflow and must match
  // the number of values.
  if (a < 0 || b <= 0 ||
      __builtin_mul_overflow(static_cast<std::size_t>(a), static_cast<std::size_t>(b), &count) ||
      t.values.size() != count) {
    return bad_shape();
  }
  // Either side may be the bins (a bins × frames answer is turned round).
  if (std::min(a, b) > static_cast<std::int64_t>(kMaxBins)) return bad_shape();
  Spectrogram s;
  // For a beat model of 128 bins, an answer of [1, 500, 128] is kept and [1, 128, 500] is
  // transposed; when both sides equal bins_, the answer is taken as frames × bins, and with bins_
  // at 0 it is always kept as is.
  if (bins_ == 0 || static_cast<std::size_t>(b) == bins_) {
    s.frames = static_cast<std::size_t>(a);
    s.bins = static_cast<std::size_t>(b);
    s.values = std::move(t.values);
  } else if (static_cast<std::size_t>(a) == bins_) {  // bins × frames: turned round
    s.frames = static_cast<std::size_t>(b);
    s.bins = bins_;
    s.values.resize(t.values.size());
    for (std::size_t f = 0; f < s.frames; ++f) {
      // The input is laid out bins-major (k·frames + f), the output frames-major (f·bins + k).
      for (std::size_t k = 0; k < s.bins; ++k) s.values[f * s.bins + k] = t.values[k * s.frames + f];
    }
  } else {
    return Failure{"the mel model answered the shape " + dims(t.shape) + " for a beat model of " +
                   std::to_string(bins_) + " bins"};
  }
  return s;
}

Result<Tracker::Spectrogram> Tracker::spectrogram(std::span<const float> audio) const {
  Spectrogram whole;
  if (audio.empty()) {
    whole.bins = bins_;
    return whole;
  }
  // hop is samples per frame; want counts frames that start inside the audio, e.g. 1000 samples at
  // hop 441 start frames at 0, 441 and 882, so 3.
  const auto hop = static_cast<std::size_t>(std::lround(kRate / frame_rate_));
  const std::size_t want = audio.size() / hop + 1;  // frames that start inside the audio
  const std::size_t piece = chunking_.mel_frames, context = chunking_.mel_context_frames;

  // One run suffices when the audio fits a piece plus context on both sides.
  if (audio.size() <= (piece + 2 * context) * hop) {
    // Short songs reach the model padded with silence to a second, so that
    // its own framing never runs out of samples; frames past the song are
    // left out.
    std::vector<float> padded;
    std::span<const float> input = audio;
    if (audio.size() < kRate) {
      padded.assign(audio.begin(), audio.end());
      padded.resize(kRate, 0.0f);
      input = padded;
    }
    auto s = mel_run(input);
    if (!s) return s;
    if (s->frames > want) {
      s->frames = want;
      s->values.resize(want * s->bins);
    }
    return s;
  }

  // A long song in pieces of `piece` frames, each run with `context` frames
  // of audio on both sides; frame j of a run that starts at sample s is the
  // song's frame s / hop + j.
  for (std::size_t g = 0; g < want; g += piece) {
    // Example with piece 1000 and context 100: the run for g = 1000 starts at frame 900 and ends
    // at frame 2100, and its local frames 100 to 1099 become song frames 1000 to 1999.
    const std::size_t first = g > context ? g - context : 0;
    const std::size_t begin = first * hop;
    const std::size_t end = std::min(audio.size(), (g + piece + context) * hop);
    auto s = mel_run(audio.subspan(begin, end - begin));
    if (!s) return s;
    if (whole.bins == 0) whole.bins = s->bins;
    if (s->bins != whole.bins) return Failure{"the mel model answered pieces of different widths"};
    // A run that reaches the audio's end takes every frame up to want, so the last piece may hold
    // more than piece frames.
    const bool at_end = end == audio.size();
    const std::size_t last = at_end ? want : std::min(want, g + piece);
    for (std::size_t f = g; f < last; ++f) {
      const std::size_t local = f - first;
      if (local >= s->frames) {
        if (at_end) break;  // the model frames the song's end more sparingly
        return Failure{"the mel model answered too few frames"};
      }
      whole.values.insert(whole.values.end(), s->values.begin() + static_cast<std::ptrdiff_t>(local * whole.bins),
                          s->values.begin() + static_cast<std::ptrdiff_t>((local + 1) * whole.bins));
      ++whole.frames;
    }
    // The end was reached; later pieces would only repeat its frames.
    if (at_end) break;
  }
  return whole;
}

Result<Tracker::Logits> Tracker::logits(const Spectrogram& spect) const {
  Logits out;
  const std::size_t frames = spect.frames, bins = spect.bins;
  if (frames == 0) return out;
  if (bins_ != 0 && bins != bins_) {
    return Failure{"a spectrogram of " + std::to_string(bins) + " bins for a beat model of " + std::to_string(bins_)};
  }
  const std::size_t chunk = fixed_chunk_ ? fixed_chunk_ : chunking_.chunk_frames;
  const std::size_t border = chunking_.border_frames;
  std::size_t input_size = 0;
  // The input buffer holds chunk × bins values; an overflowing product or a too wide spectrogram
  // is refused before it is built.
  if (bins > kMaxBins || __builtin_mul_overflow(chunk, bins, &input_size)) {
    return Failure{"a spectrogram of " + std::to_string(bins) + " bins is too wide for the beat model"};
  }
  const auto starts = chunk_starts(frames, chunk, border);
  out.beat.assign(frames, kUncovered);
  out.downbeat.assign(frames, kUncovered);
  std::vector<float> input(input_size);
  const auto n = static_cast<std::int64_t>(frames);
  const auto c = static_cast<std::int64_t>(chunk), b = static_cast<std::int64_t>(border);

  // Backwards, so that where chunks overlap the earlier chunk's answer stays.
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    const std::int64_t s = *it;
    // For start −50 with chunk 400, border 50 and 1000 frames: left = 50 zeros, frames 0 to 349,
    // right = 0, length = 400; for start 650: frames 650 to 999, right = 50, length = 400.
    const std::int64_t from = std::max<std::int64_t>(s, 0), to = std::min(s + c, n);
    const std::int64_t left = std::max<std::int64_t>(0, -s);
    // Right padding is at most one border, just enough to bring the song's last frame into the
    // kept middle.
    const std::int64_t right = std::max<std::int64_t>(0, std::min(b, s + c - n));
    const std::int64_t length = left + (to - from) + right;
    // A fixed-length model always gets c frames, the tail past length staying zero; a dynamic one
    // gets length frames.
    const std::int64_t run_length = fixed_chunk_ ? c : length;
    // Clears what the previous chunk left in the shared buffer.
    std::fill(input.begin(), input.end(), 0.0f);
    std::copy(spect.values.begin() + from * static_cast<std::int64_t>(bins),
              spect.values.begin() + to * static_cast<std::int64_t>(bins),
              input.begin() + left * static_cast<std::int64_t>(bins));
    std::vector<std::int64_t> shape = beat_rank_ == 3 ? std::vector<std::int64_t>{1, run_length, static_cast<std::int64_t>(bins)}
                                                      : std::vector<std::int64_t>{run_length, static_cast<std::int64_t>(bins)};
    const std::span<const float> data(input.data(), static_cast<std::size_t>(run_length) * bins);
    auto answer = beat_->run({{beat_input_, shape, data}}, {beat_output_, downbeat_output_});
    if (!answer) return Failure{answer.error()};
    for (const auto* name : {&beat_output_, &downbeat_output_}) {
      auto found = answer->find(*name);
      if (found == answer->end()) return Failure{"no output \"" + *name + "\" from the beat model"};
      const auto& values = found->second.values;
      // Exactly one value per frame of the run is accepted.
      if (values.size() != static_cast<std::size_t>(run_length)) {
        return Failure{"the beat model answered " + std::to_string(values.size()) + " values for " +
                       std::to_string(run_length) + " frames"};
      }
      auto& target = name == &beat_output_ ? out.beat : out.downbeat;
      // Only the middle is written: the first and last b frames of each run are discarded, and
      // frames outside the song are skipped.
      for (std::int64_t i = b; i < length - b; ++i) {
        const std::int64_t frame = s + i;
        if (frame >= 0 && frame < n) target[static_cast<std::size_t>(frame)] = values[static_cast<std::size_t>(i)];
      }
    }
  }
  return out;
}

Result<Beats> Tracker::track(std::span<const float> mono, std::uint32_t rate, background::Pool* pool) const {
  if (rate == 0) return Failure{"the sample rate is 0"};
  // Empty audio gives no beats without running either model.
  if (mono.empty()) return Beats{};
  // The spectrogram's hop and padding are measured at kRate, so the audio is brought to that rate
  // first.
  const std::vector<float> audio = resample(mono, rate, kRate, pool);
  auto spect = spectrogram(audio);
  if (!spect) return Failure{spect.error()};
  auto l = logits(*spect);
  if (!l) return Failure{l.error()};
  return pick(l->beat, l->downbeat, frame_rate_);
}

}  // namespace lorvane::analysis::beats
