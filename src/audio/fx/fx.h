#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/dsp/biquad.h"
#include "audio/dsp/convolver.h"

namespace lorvane::audio::fx {

// The reverb's impulse response: two seconds of decaying noise per channel
// from a fixed seed, so every reverb sounds the same.
struct Impulse {
  std::vector<float> left;
  std::vector<float> right;
};
Impulse impulse(std::uint32_t device_rate);

// The engine's noise: a 32-bit xorshift generator with a fixed seed.
struct Noise {
  std::uint32_t state;
  // The next value in [−1, 1).
  float next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float>(static_cast<double>(state) * 0x1p-32 * 2.0 - 1.0);
  }
};

// A one-pole smoothed parameter: each frame current moves a fixed share of
// the way to its target (time constant 20 ms). Once a step no longer moves it
// (the share has fallen below the float's resolution), it takes the target
// itself, so that a delay of 48000 frames ends at 48000, not two frames short.
struct Smooth {
  float current = 0.0f;
  float target = 0.0f;
  void step(float s) {
    const float next = current + (target - current) * s;
    current = next == current ? target : next;
  }
};

// A ring of stereo frames read at a fractional delay.
class DelayLine {
 public:
  explicit DelayLine(std::size_t capacity) : frames_(capacity) {}
  // Linear interpolation at `delay` frames, clamped to [1, capacity − 2];
  // a delay of 1 reads the newest frame.
  std::array<float, 2> read(double delay) const;
  // Stores a frame (a non-finite sample is stored as 0) and moves on.
  void write(float left, float right);
  std::size_t capacity() const { return frames_.size(); }

 private:
  std::vector<std::array<float, 2>> frames_;
  std::size_t write_ = 0;
};

// One deck effect. Built on a control thread by create() (which allocates its
// delay lines, impulse and convolver), then moved to the render thread, where
// update(), hit(), fade_out() and process() run without allocating.
//
// Threads: one at a time; the render thread from the move on, until the
// effect goes back to a control thread to be dropped.
//
// Three user values steer every effect: power (0..1, how much of it is heard),
// x (0..1, its character) and beat (one beat in seconds). Until the first
// update the effect is silent (mix 0) and the deck plays through (dry 1).
class Fx {
 public:
  enum class Kind : std::uint8_t {
    Echo,
    PingPong,
    Reverb,
    Flanger,
    Phaser,
    Vibrato,
    Crush,
    Slicer,
    Blast,
    Blower,
    Sweep,
    Kick,
    Clap,
  };

  // Hits that can sound at once (kick and clap).
  static constexpr std::size_t kHitSlots = 8;

  // The effect named `name` ("echo", "pingpong", "reverb", "flanger",
  // "phaser", "vibrato", "crush", "slicer", "blast", "blower", "sweep",
  // "kick", "clap"; exact case) for `device_rate`; none for any other name or
  // a device rate of 0.
  static std::unique_ptr<Fx> create(std::string_view name, std::uint32_t device_rate);

  Kind kind() const { return kind_; }
  std::uint32_t device_rate() const { return rate_; }

  // Sets the targets of the kind's parameters and of its mix and dry gains.
  // power and x are held to [0, 1] and beat to [10 ms, 60 s], so that no
  // value can make a state run away or turn into NaN; a NaN power or x counts
  // as 0 and a NaN beat as half a second.
  void update(float power, float x, float beat);

  // The effect's output for one deck frame, already multiplied by the mix,
  // and the gain the deck's own signal gets. Advances the smoothing by one
  // frame.
  struct Out {
    std::array<float, 2> wet;
    float dry;
  };
  Out process(float left, float right);

  // Kick and clap: a hit `seconds` from now (a second one half a beat later
  // when doubling is on); dropped when all slots are busy. Others ignore it.
  void hit(float seconds);

  // The effect is being replaced: fade its output out and the deck back in
  // over about 20 ms; a slicer stops gating at once.
  void fade_out();

  float mix() const { return mix_.current; }
  float dry() const { return dry_.current; }
  // Hit slots in use (kick and clap).
  std::size_t busy_hits() const;
  // Frames until the hit in `slot` sounds; -1 for a free slot or an effect
  // without hits.
  std::int64_t hit_wait(std::size_t slot) const;

  // The values of the last update, held to their ranges; before the first
  // one: power 0, x 0, beat 0.5 s.
  struct Params {
    float power = 0.0f;
    float x = 0.0f;
    float beat = 0.5f;
  };
  const Params& params() const { return params_; }

 private:
  struct Echo {
    DelayLine line;
    Smooth delay, feedback;
  };
  struct PingPong {
    DelayLine a, b;
    Smooth delay, feedback;
  };
  struct Reverb {
    std::unique_ptr<dsp::Convolver> convolver;
    dsp::Biquad damping;
    Smooth cutoff;
    float tuned = 0.0f;
  };
  struct Flanger {
    DelayLine line;
    Smooth rate;
    double phase = 0.0;
  };
  struct Phaser {
    std::array<dsp::Biquad, 4> stages;
    Smooth rate;
    double phase = 0.0;
    std::uint32_t frame = 0;
  };
  struct Vibrato {
    DelayLine line;
    Smooth rate, depth;
    double phase = 0.0;
  };
  struct Crush {
    float levels = 16.0f;
  };
  struct Slicer {
    Smooth rate;
    float depth = 0.0f;
    double phase = 0.0;
  };
  struct Blast {
    Noise noise{11};
    dsp::Biquad band;
    Smooth centre;
    std::uint32_t frame = 0;
  };
  struct Blower {
    Noise noise{37};
    dsp::Biquad low;
    Smooth rate;
    double phase = 0.0;
    std::uint32_t frame = 0;
  };
  struct Sweep {
    dsp::Biquad filter;
    dsp::Biquad::Kind filter_kind = dsp::Biquad::Kind::LowPass;
    Smooth cutoff;
    std::uint32_t frame = 0;
  };
  struct Hit {
    bool active = false;
    std::int64_t wait = 0;
    std::uint64_t age = 0;
  };
  struct Drum {
    bool clap = false;
    std::array<Hit, kHitSlots> slots{};
    Noise noise{23};
    dsp::Biquad band;
    bool twice = false;
    float beat = 0.5f;
  };
  using State = std::variant<Echo, PingPong, Reverb, Flanger, Phaser, Vibrato, Crush, Slicer, Blast, Blower, Sweep, Drum>;

  Fx(Kind kind, std::uint32_t rate, State state);

  std::array<float, 2> run(Echo& e, float l, float r);
  std::array<float, 2> run(PingPong& p, float l, float r);
  std::array<float, 2> run(Reverb& v, float l, float r);
  std::array<float, 2> run(Flanger& f, float l, float r);
  std::array<float, 2> run(Phaser& p, float l, float r);
  std::array<float, 2> run(Vibrato& v, float l, float r);
  std::array<float, 2> run(Crush& c, float l, float r);
  std::array<float, 2> run(Slicer& s, float l, float r);
  std::array<float, 2> run(Blast& b, float l, float r);
  std::array<float, 2> run(Blower& b, float l, float r);
  std::array<float, 2> run(Sweep& s, float l, float r);
  std::array<float, 2> run(Drum& d, float l, float r);
  // Advances an LFO phase by `hz` for one frame, keeping its fractional part.
  void advance(double& phase, float hz) const;
  void place_hit(Drum& d, double seconds);

  Kind kind_;
  std::uint32_t rate_;
  float step_;  // one-pole smoothing share per frame (20 ms)
  Smooth mix_;
  Smooth dry_;
  // The dry gain of the frame being processed (the slicer moves it).
  float frame_dry_ = 1.0f;
  Params params_;
  State state_;
};

}  // namespace lorvane::audio::fx
