#pragma once

// The beat and downbeat tracker of the analysis: two ONNX models, a front end
// that turns 22050 Hz mono audio into a log-mel spectrogram at 50 frames a
// second, and a model that gives a beat and a downbeat logit per frame.
//
//   audio at any rate ─ resample ─> 22050 Hz ─ mel model ─> frames × bins
//     ─ beat model over chunks of 1500 frames that overlap by 2 × 6 border
//       frames (the earlier chunk's frames win) ─> two logits per frame
//     ─ peaks: a logit above 0 that is the largest within ±3 frames; adjacent
//       peak frames merged into their mean; frame k is at k / 50 s
//     ─ every downbeat moved onto its nearest beat, duplicates dropped.
//
// The models' tensor names are read from the models: the mel model's first
// input and first output, the beat model's first input, and its outputs
// named with "downbeat" and "beat" (else its first two, in that order).
// Long songs reach the mel model in pieces with a context on both sides,
// so that its memory stays bounded while every frame stays what one run over
// the whole song would give.
//
// Threads: a Tracker is not changed once made, so any thread may track with
// it; the application's tracker (Loaded) is used by the analysis worker under
// its lock, and its work is shared with the analysis pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/mutex.h"
#include "core/result.h"

namespace lorvane::analysis::onnx {
class Session;
}
namespace lorvane::analysis::background {
class Pool;
}

namespace lorvane::analysis::beats {

inline constexpr std::uint32_t kRate = 22050;    // the tracker's own sample rate
inline constexpr double kFrameRate = 50.0;       // frames a second of both models

// Beat and downbeat times in seconds, ascending.
struct Beats {
  std::vector<float> beats;
  std::vector<float> downbeats;
};

// How the work is cut up. The defaults are the method's; tests make them small.
struct Chunking {
  std::size_t chunk_frames = 1500;     // beat model input length (a fixed model length wins)
  std::size_t border_frames = 6;       // frames cut from each side of a chunk's answer
  std::size_t mel_frames = 3000;       // mel model run length, in frames (a minute)
  std::size_t mel_context_frames = 16; // context on each side of a mel piece
};

// Mono audio resampled from one rate to another with a windowed-sinc
// low-pass of 64 taps (cut-off at 0.97 of the lower Nyquist frequency).
// Empty when a rate is 0. The work is shared with `pool` when one is given.
std::vector<float> resample(std::span<const float> x, std::uint32_t from, std::uint32_t to,
                            background::Pool* pool = nullptr);

// Where the chunks of a piece of `frames` frames start (the first before 0,
// the last moved back so that it ends at the piece's end).
std::vector<std::int64_t> chunk_starts(std::size_t frames, std::size_t chunk, std::size_t border);

// The peak picking of the logits of a whole piece (see the top).
Beats pick(std::span<const float> beat_logits, std::span<const float> downbeat_logits, double frame_rate);

class Tracker {
 public:
  // Reads the models' tensor names and shapes. Errors name what is missing.
  static Result<std::shared_ptr<Tracker>> make(std::shared_ptr<const onnx::Session> mel,
                                               std::shared_ptr<const onnx::Session> beat, double frame_rate,
                                               Chunking chunking = {});

  // The beat and downbeat times of mono audio at `rate` Hz. Empty lists for
  // empty audio. Errors: "the sample rate is 0", the runtime's texts, and
  // ours for model answers of the wrong size. The resampling is shared with
  // `pool` when one is given.
  Result<Beats> track(std::span<const float> mono, std::uint32_t rate, background::Pool* pool = nullptr) const;

  // The steps of track(), for tests: the spectrogram of 22050 Hz audio, and
  // the two logits per frame of a spectrogram.
  struct Spectrogram {
    std::vector<float> values;  // frames × bins, frame by frame
    std::size_t frames = 0;
    std::size_t bins = 0;
  };
  Result<Spectrogram> spectrogram(std::span<const float> audio) const;
  struct Logits {
    std::vector<float> beat, downbeat;
  };
  Result<Logits> logits(const Spectrogram& spectrogram) const;

 private:
  Tracker() = default;
  Result<Spectrogram> mel_run(std::span<const float> audio) const;

  std::shared_ptr<const onnx::Session> mel_, beat_;
  double frame_rate_ = kFrameRate;
  Chunking chunking_;
  std::string mel_input_, mel_output_, beat_input_, beat_output_, downbeat_output_;
  std::size_t mel_rank_ = 2;
  bool mel_channel_last_ = false;  // a rank-3 input of shape [1, n, 1]
  std::size_t beat_rank_ = 3;
  std::size_t bins_ = 0;           // the beat model's declared bin count; 0 when free
  std::size_t fixed_chunk_ = 0;    // the beat model's own fixed input length, if any
};

// An application's loaded tracker (core::App::obtain), built by the first
// analysis that reaches the beat stage and kept for the application's life.
// Locked for the whole beat tracking of a song; only the analysis worker uses
// it.
struct Loaded {
  Mutex<std::shared_ptr<Tracker>> tracker{HeldAcrossIo{"the beat tracker"}};
};

}  // namespace lorvane::analysis::beats
