#pragma once

#include <rubberband/rubberband-c.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace lorvane::audio::stretch {

// The real-time time-stretcher of one deck voice. Rubber Band (real-time
// mode, the faster engine) only changes the tempo, at the song's own rate:
// its pitch scale stays at 1, so its own resampler never runs. The key shift
// and the conversion from the song's rate to the device rate are one
// resampling step of ours after it (a windowed sinc, widened to low-pass
// when it reads faster than one frame per output frame), which costs a small
// fraction of Rubber Band's general-purpose resampler.
//
// Threads: the constructor, the destructor and moves belong to a control
// thread (they allocate, free and warm the stretcher up); every other method
// belongs to the render thread and never allocates, frees, locks or logs.
class Stretcher {
 public:
  // Frames handed over in one process call; the largest count ever passed.
  static constexpr std::size_t kInputFrames = 1024;
  // Room kept free for each retrieve from Rubber Band (it takes back as much
  // as is available and fits), and the warm-up's block size.
  static constexpr std::size_t kOutputFrames = 128;

  // The envelope of time ratios and pitch scales the stretcher is driven
  // with; set_speed clamps into it. Rubber Band stretches by their product
  // (output frames per song frame before the resampling step, which reads
  // pitch-scale frames of it per device frame). Inside the envelope Rubber
  // Band (once warmed up) runs without allocating: its analysis window stays
  // at its base size, which needs a product of at least 1/4 (twice that below
  // 32 kHz, four times below 16 kHz, where its base window is smaller). Far
  // outside it Rubber Band crashes (time ratio 1e6).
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

  // Resets Rubber Band and the resampling step, feeds Rubber Band its
  // preferred pad of silence and sets the feed position; the first
  // start-delay frames of its output will be dropped.
  void restart(double position);

  // Time ratio 1 / (rate × X) and pitch scale 2^(pitch / 12) × X, with
  // X = song rate / device rate, clamped into the envelope: the time ratio
  // first, then the pitch scale (tempo matters more than key at the edges).
  // Rubber Band stretches by their product; the resampling step reads
  // pitch-scale frames of its output per device frame.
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

  // Frames of Rubber Band's output still to be dropped after the last
  // restart (about as many device frames at normal speed and key).
  std::uint64_t start_delay() const { return start_delay_; }

  // Blocks spent at a speed that no longer needs stretching.
  std::uint32_t grace() const { return grace_; }

  // The ratios the stretcher is driven with now.
  double time_ratio() const { return time_ratio_; }
  double pitch_scale() const { return pitch_scale_; }

 private:
  // Frames of Rubber Band's output the resampling step keeps: the taps of
  // one output frame at the widest filter, and room for a retrieve.
  static constexpr std::size_t kHeld = 1024;
  // Sinc crossings on each side of an output frame, at most: the filter
  // widens with the pitch scale above 1.
  static constexpr std::size_t kMaxHalfTaps = 32;

  // Render-thread pieces of render().
  std::size_t required() const;
  void process(std::size_t frames);
  std::size_t available() const;
  // Appends up to `frames` frames of Rubber Band's output to the held ones,
  // dropping what is left of the start delay first; answers how many it took.
  std::size_t retrieve(std::size_t frames);
  // Drops held frames that no later output frame reads.
  void compact();
  // One stereo output frame at the read position.
  void resample_one(float* out) const;

  // Control thread: runs the stretcher at the corners of its envelope so that
  // every internal buffer has reached its largest size before real use.
  void warm_up();

  // The lower bounds of the envelope at this device rate.
  double low_bound_factor() const;

  // Sets the ratios: Rubber Band's time ratio is their product, the
  // resampling step's reading speed the pitch scale.
  void apply_ratios(double time_ratio, double pitch_scale);

  void release();

  RubberBandState state_ = nullptr;
  std::uint32_t device_rate_ = 0;
  std::array<float*, 2> input_{};   // kInputFrames each
  std::array<float*, 2> held_{};    // kHeld each: Rubber Band's output
  std::size_t held_count_ = 0;      // frames in held_
  double read_ = 0.0;               // resampling position in held_
  std::size_t half_taps_ = 8;       // taps on each side of read_
  float per_tap_ = 0.0f;            // sinc-table entries per held frame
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
  // what the fastest tempo of the envelope needs.
  constexpr int kMaxFeeds = 64;
  int feeds = 0;
  std::size_t produced = 0;
  while (produced < frames) {
    // The taps of the next output frame reach half_taps_ frames past read_.
    if (static_cast<std::size_t>(read_) + half_taps_ < held_count_) {
      resample_one(out + 2 * produced);
      ++produced;
      read_ += pitch_scale_;
      continue;
    }
    if (held_count_ + kOutputFrames > kHeld) compact();
    while (available() < 1 && feeds < kMaxFeeds) {
      const std::size_t k = std::clamp<std::size_t>(required(), 1, kInputFrames);
      fill(feed_position_, input_[0], input_[1], k);
      process(k);
      ++feeds;
    }
    if (available() < 1) break;
    retrieve(std::min(available(), kHeld - held_count_));
  }
  return produced;
}

}  // namespace lorvane::audio::stretch
