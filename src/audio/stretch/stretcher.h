#pragma once

#include <rubberband/rubberband-c.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace lorvane::audio::stretch {

// The real-time time-stretcher of one deck voice: Rubber Band in real-time
// mode with the faster engine and high-consistency pitch shifting, two
// channels at the device rate. The voice drives it while a deck plays at its
// set speed with key lock on or its key shifted.
//
// Threads: the constructor, the destructor and moves belong to a control
// thread (they allocate, free and warm the stretcher up); every other method
// belongs to the render thread and never allocates, frees, locks or logs.
class Stretcher {
 public:
  // Frames handed over in one process call; the largest count ever passed.
  static constexpr std::size_t kInputFrames = 1024;
  // Frames taken back in one retrieve call.
  static constexpr std::size_t kOutputFrames = 128;

  // The envelope of time ratios and pitch scales the stretcher is driven
  // with; set_speed clamps into it. Inside it Rubber Band (once warmed up)
  // runs without allocating: its analysis window stays at its base size,
  // which needs a time ratio and a product of time ratio and pitch scale of
  // at least 1/4 (twice that below 32 kHz, four times below 16 kHz, where its
  // base window is smaller). Far outside it Rubber Band crashes (time ratio
  // 1e6) or aborts (pitch scale 1e9). The upper pitch scale also bounds how
  // far the resampler's buffer grows, which adds to the latency it reports.
  static constexpr double kMinTimeRatio = 1.0 / 4.0;
  static constexpr double kMaxTimeRatio = 8.0;
  static constexpr double kMinPitchScale = 1.0 / 4.0;
  static constexpr double kMaxPitchScale = 4.0;
  static constexpr double kMinStretch = 1.0 / 4.0;  // time ratio × pitch scale

  // What decide() did to the stretch path.
  enum class Switch { Stay, On, Off };

  // Control thread.
  explicit Stretcher(std::uint32_t device_rate);
  ~Stretcher();
  Stretcher(Stretcher&& other) noexcept;
  Stretcher& operator=(Stretcher&& other) noexcept;
  Stretcher(const Stretcher&) = delete;
  Stretcher& operator=(const Stretcher&) = delete;

  std::uint32_t device_rate() const { return device_rate_; }

  // --- Render thread from here on. ---

  // The stretch decision for a block in which the deck plays at its set
  // speed. Switching on restarts the stretcher at `position` (song frames).
  // The caller resets its de-click fade whenever this answers On or Off.
  Switch decide(bool reverse, double pitch, bool key_lock, double rate, double position);

  // Leaves the stretch path at once (the deck left its set speed).
  void switch_off() {
    active_ = false;
    grace_ = 0;
  }
  bool active() const { return active_; }

  // Resets Rubber Band, feeds it its preferred pad of silence and sets the
  // feed position; the first start-delay frames of its output will be dropped.
  void restart(double position);

  // Time ratio 1 / (rate × X) and pitch scale 2^(pitch / 12) × X, with
  // X = song rate / device rate, clamped into the envelope: the time ratio
  // first, then the pitch scale (tempo matters more than key at the edges).
  // Non-finite arguments (and a NaN result) are refused: the previous ratios
  // stay, and the answer is false.
  bool set_speed(double rate, double pitch_semitones, double song_per_device);

  // Fills `out` with `frames` interleaved stereo frames of stretched audio;
  // answers how many it produced (the rest is left as it was, silence where
  // the caller zeroed it). `fill(feed_position, left, right, k)` provides k
  // song frames from `feed_position` on and moves `feed_position` past them.
  template <class Fill>
  std::size_t render(float* out, std::size_t frames, Fill&& fill);

  // The next song frame to hand over; runs ahead of the voice's position by
  // the stretcher's latency.
  double feed_position() const { return feed_position_; }
  void set_feed_position(double position) { feed_position_ = position; }

  // Output frames still to be dropped after the last restart.
  std::uint64_t start_delay() const { return start_delay_; }

  // Blocks spent at a speed that no longer needs stretching.
  std::uint32_t grace() const { return grace_; }

  // The ratios Rubber Band is driven with now.
  double time_ratio() const { return time_ratio_; }
  double pitch_scale() const { return pitch_scale_; }

 private:
  // Render-thread pieces of render().
  std::size_t required() const;
  void process(std::size_t frames);
  std::size_t available() const;
  std::size_t retrieve(std::size_t frames);

  // Control thread: runs the stretcher at the corners of its envelope so that
  // every internal buffer has reached its largest size before real use.
  void warm_up();

  // The lower bounds of the envelope at this device rate.
  double low_bound_factor() const;

  // Hands a time ratio and pitch scale to Rubber Band.
  void apply_ratios(double time_ratio, double pitch_scale);

  void release();

  RubberBandState state_ = nullptr;
  std::uint32_t device_rate_ = 0;
  std::array<float*, 2> input_{};   // kInputFrames each
  std::array<float*, 2> output_{};  // kOutputFrames each
  std::uint64_t start_delay_ = 0;
  double feed_position_ = 0.0;
  bool active_ = false;
  std::uint32_t grace_ = 0;
  double time_ratio_ = 1.0;
  double pitch_scale_ = 1.0;
};

template <class Fill>
std::size_t Stretcher::render(float* out, std::size_t frames, Fill&& fill) {
  // Process calls allowed per block before giving up on output: far above
  // what the fastest tempo of the envelope needs (4 × 128 frames).
  constexpr int kMaxFeeds = 64;
  int feeds = 0;
  std::size_t produced = 0;
  while (produced < frames) {
    while (available() < 1 && feeds < kMaxFeeds) {
      const std::size_t k = std::clamp<std::size_t>(required(), 1, kInputFrames);
      fill(feed_position_, input_[0], input_[1], k);
      process(k);
      ++feeds;
    }
    const std::size_t want = std::max<std::uint64_t>(frames - produced, start_delay_);
    const std::size_t m = retrieve(std::min({available(), kOutputFrames, want}));
    if (m == 0) break;
    const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(m, start_delay_));
    start_delay_ -= dropped;
    const std::size_t keep = std::min(m - dropped, frames - produced);
    for (std::size_t i = 0; i < keep; ++i) {
      out[2 * (produced + i)] = output_[0][dropped + i];
      out[2 * (produced + i) + 1] = output_[1][dropped + i];
    }
    produced += keep;
  }
  return produced;
}

}  // namespace lorvane::audio::stretch
