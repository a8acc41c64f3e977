#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/decode/track.h"
#include "audio/stretch/stretcher.h"

namespace lorvane::audio::voice {

// Deck audio shared read-only between deck control, stem attachment and the
// voice. The render thread never drops the last reference: whatever a voice
// lets go of is handed back to its caller, who sends it to the trash ring.
using SharedPcm = std::shared_ptr<const decode::Pcm>;
// A song's four stems, in the order stem separation delivers them (vocals,
// drums, bass, other), boxed so that they travel as one pointer.
using Stems = std::array<SharedPcm, 4>;
using StemsBox = std::unique_ptr<Stems>;

// What an operation took out of the voice, for disposal off the render thread.
struct Released {
  SharedPcm song;
  StemsBox stems;
};

// Catmull-Rom interpolation between y0 (x = 0) and y1 (x = 1).
inline float cubic(float ym1, float y0, float y1, float y2, float x) {
  return y0 + 0.5f * x *
                  ((y1 - ym1) + x * ((2.0f * ym1 - 5.0f * y0 + 4.0f * y1 - y2) + x * (3.0f * (y0 - y1) + y2 - ym1)));
}

// The playback head of one deck: the deck's song (and its stems), and the
// whole motion state: position, set rate, velocity, play and pause with
// braking, reverse, pitch, loop, scratching with a flung release, stem gains.
// It renders by resampling the song (Catmull-Rom below 1.02× speed,
// windowed sinc with anti-aliasing above) or, with key lock or a key shift
// at the set speed, through its time-stretcher.
//
// Units: a position is a fractional song frame; a velocity or rate is a speed
// relative to the song's own (1 forwards, −1 backwards). Per device frame the
// position moves by velocity × R, R = song rate / device rate.
//
// Threads: construction and set_device_rate belong to a control thread
// (they build the stretcher); every other method belongs to the render
// thread and never allocates, frees, locks or logs.
class Voice {
 public:
  // Scratch velocities remembered for a flung release.
  static constexpr std::size_t kHistory = 64;

  // `device_rate` must be positive.
  explicit Voice(std::uint32_t device_rate);

  // Control thread: rebuilds the voice for another device rate. Song, stems,
  // play state, seq values, position, rate, key lock, stop time, reverse,
  // pitch, loop and stem gains carry over; a playing voice runs at its set
  // speed at once. Scratching, a glide and the stretcher start afresh.
  void set_device_rate(std::uint32_t device_rate);

  // --- Render thread from here on. ---

  // Loads a song at position 0; answers the previous song and stems.
  Released attach(SharedPcm song, std::uint64_t seq);
  // Replaces the song by the sum of `stems` and holds the stems beside it;
  // the position stays the same in seconds. Answers what it replaced.
  Released attach_stems(SharedPcm song, StemsBox stems);
  // Back to a plain song (the stems are dropped); the position stays the
  // same in seconds. Answers what it replaced.
  Released detach_stems(SharedPcm song);
  // Stops and empties the voice; answers the song and stems.
  Released unload();

  void seek(double seconds, std::uint64_t seq);
  void seek_by(double seconds, std::uint64_t seq);
  void play(std::uint64_t seq);
  void pause(std::uint64_t seq);
  void set_rate(double rate, bool key_lock);
  // How long a pause brakes to a halt; 0 or less stops at once.
  void set_stop_time(double seconds);
  void set_reverse(bool on);
  void set_pitch(double semitones);
  void set_loop(bool on, double start_seconds, double end_seconds);
  void scrub_start(double seconds);
  void scrub_move(double seconds);
  void scrub_end(std::uint64_t seq);
  void set_stem_gains(const std::array<float, 4>& gains);

  // Fills `frames` frames of interleaved stereo at the device rate.
  void render(float* out, std::size_t frames);
  // One interpolated stereo frame at the current position and velocity.
  std::array<float, 2> sample() const;
  // Restarts the time-stretcher at the current position.
  void restart_stretch();

  // State, for the mixer's meters and for tests.
  bool has_song() const { return song_ != nullptr; }
  // Whether the next render gives silence and moves nothing but the stem
  // gains: no song, or one that stands still (not playing, no velocity left,
  // not scratched).
  bool still() const { return !song_ || (!scrub_on_ && !playing_ && velocity_ == 0.0); }
  const SharedPcm& song() const { return song_; }
  bool has_stems() const { return stems_ != nullptr; }
  double position() const { return position_; }
  double velocity() const { return velocity_; }
  double rate() const { return rate_; }
  bool key_lock() const { return key_lock_; }
  bool playing() const { return playing_; }
  bool reverse() const { return reverse_; }
  double pitch() const { return pitch_; }
  bool scrubbing() const { return scrub_on_; }
  bool flinging() const { return fling_; }
  bool loop_on() const { return loop_on_; }
  double loop_start() const { return loop_start_; }
  double loop_end() const { return loop_end_; }
  std::uint64_t seq() const { return seq_; }
  std::uint64_t ended_seq() const { return ended_seq_; }
  std::uint32_t device_rate() const { return device_rate_; }
  float fade() const { return fade_; }
  double stop_coefficient() const { return stop_coef_; }
  const std::array<float, 4>& stem_gains() const { return gains_current_; }
  const std::array<float, 4>& stem_gains_target() const { return gains_target_; }
  double scrub_target() const { return scrub_target_; }
  // Frames per second of the song, or the device rate without one.
  double song_rate() const;
  const stretch::Stretcher& stretcher() const { return stretcher_; }

 private:
  // Where taps come from in this block: the song, or the four stems each
  // weighted by its current gain. A tap outside the audio reads 0.
  struct Source {
    const std::int16_t* data[4] = {};
    std::int64_t frames[4] = {};
    float factor[4] = {};
    int count = 0;
    float tap(std::int64_t frame, int channel) const {
      float sum = 0.0f;
      for (int s = 0; s < count; ++s) {
        if (frame >= 0 && frame < frames[s]) sum += static_cast<float>(data[s][2 * frame + channel]) * factor[s];
      }
      return sum;
    }
  };

  Source source() const;
  // `r` is ratio().
  std::array<float, 2> sample_at(const Source& src, double position, double velocity, double r) const;
  void render_plain(const Source& src, float* out, std::size_t frames);
  void render_scratch(const Source& src, float* out, std::size_t frames);
  void render_stretch(const Source& src, float* out, std::size_t frames);
  void wrap_loop();
  // Song frames per device frame.
  double ratio() const { return song_rate() / static_cast<double>(device_rate_); }
  // Keeps a requested position inside the song (0 without a song).
  double clamp_to_song(double position) const;
  // Rescales the position and loop for a song of another rate.
  void rescale_for(const SharedPcm& song);

  bool loop_on_ = false;
  double loop_start_ = 0.0;
  double loop_end_ = 0.0;
  bool scrub_on_ = false;
  double scrub_target_ = 0.0;
  stretch::Stretcher stretcher_;
  SharedPcm song_;
  double position_ = 0.0;
  double rate_ = 1.0;
  std::uint64_t seq_ = 0;
  std::uint64_t ended_seq_ = 0;
  double pitch_ = 0.0;
  double stop_coef_ = 1.0;
  double fling_play_coef_ = 1.0;
  double fling_stop_coef_ = 1.0;
  std::array<double, kHistory> history_{};
  std::size_t history_count_ = 0;
  std::size_t history_write_ = 0;
  std::size_t history_capacity_ = 1;
  double velocity_ = 0.0;
  double scrub_integral_ = 0.0;
  StemsBox stems_;
  std::array<float, 4> gains_target_{1.0f, 1.0f, 1.0f, 1.0f};
  std::array<float, 4> gains_current_{1.0f, 1.0f, 1.0f, 1.0f};
  std::uint32_t device_rate_ = 0;
  float fade_ = 0.0f;
  float fade_step_ = 0.0f;
  bool playing_ = false;
  bool key_lock_ = true;
  bool reverse_ = false;
  bool fling_ = false;
};

}  // namespace lorvane::audio::voice
