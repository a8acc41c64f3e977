#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/mixer/channel.h"
#include "audio/mixer/command.h"
#include "audio/mixer/meters.h"
#include "audio/rt/ring.h"

namespace lorvane::audio::mixer {

// Where a sampler voice's output goes.
enum class Route : std::uint8_t { Deck0, Deck1, Master };

// One of the sampler's voices. A free voice holds nothing else.
struct SamplerVoice {
  enum class State : std::uint8_t { Free, Waiting, Counting };

  State state = State::Free;
  std::size_t cue_deck = 0;       // waiting: the deck whose position starts it
  double cue_time = 0.0;          // waiting: that deck's position, in seconds
  std::uint64_t wait_budget = 0;  // waiting: frames it may still wait
  std::size_t slot = 0;           // the sampler slot of its sound
  std::uint64_t delay = 0;        // counting: frames still to wait
  double position = 0.0;          // read position in frames of the sound
  std::uint64_t period = 0;       // repeat period in frames; 0 for a one-shot
  std::uint64_t period_counter = 0;
  Route route = Route::Master;
  std::uint32_t id = 0;
  float gain = 1.0f;
};

// One sampler slot: a loaded sound and its id, or empty.
struct SamplerSlot {
  std::uint32_t id = 0;
  SharedTrack sound;  // empty slot when null
};

// The mixer: two deck channels and the sampler into the master signal (with
// its volume and limiter) and the cue signal for the headset.
//
// Threads: the constructor belongs to a control thread. render() and
// everything it calls belong to whoever holds the mixer's lock: the render
// thread, which never allocates, frees, locks or logs in there. Whatever it
// lets go of goes back on the trash ring, and a block applies no further
// command while that ring lacks room for what one command may hand back (the
// rest wait for the next block), so nothing is ever freed there. unload_all()
// and set_device_rate() run on a control thread under the same lock.
//
// Wiring: the mixer owns the consumer end of the command ring and the
// producer end of the trash ring; the engine keeps the other two ends:
//
//   auto [commands_in, commands_out] = rt::make_ring<Command>(kCommandRingSize);
//   auto [trash_in, trash_out] = rt::make_ring<Trash>(kTrashRingSize);
//   Mixer mixer(48000, std::move(commands_out), std::move(trash_in), meters);
class Mixer {
 public:
  static constexpr std::size_t kDecks = 2;
  static constexpr std::size_t kSamplerVoices = 16;
  static constexpr std::size_t kSamplerSlots = 64;

  // `rate` (frames per second, positive) also fixes the smoothing
  // coefficients for good.
  Mixer(std::uint32_t rate, rt::RingConsumer<Command> commands, rt::RingProducer<Trash> trash, std::shared_ptr<Meters> meters);

  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Applies the queued commands, then fills master.size() / 2 interleaved
  // stereo frames of master and of cue (cue may be empty), and updates the
  // meters.
  void render(std::span<float> master, std::span<float> cue);

  // Applies the queued commands, oldest first, while the trash ring has room
  // for what one more may hand back; the others stay queued.
  void apply();

  // Control thread: applies every queued command, then empties both decks
  // and stops the sampler. What the decks held (songs, stems, effects), and
  // what did not fit on the trash ring, is handed to the caller to free.
  // Sampler sounds, stored gains and mix values stay.
  [[nodiscard]] std::vector<Trash> unload_all();

  // Control thread: adapts to another master rate. Rebuilds the voices and
  // the limiter and drops the effects; the same rate changes nothing. A rate
  // of 0 is refused.
  void set_device_rate(std::uint32_t rate);

  // How long a rendered frame waits before the device plays it, in seconds;
  // set before every block by the render thread.
  void set_output_latency(double seconds) { output_latency_ = seconds; }
  double output_latency() const { return output_latency_; }
  // The monotonic instant the output latency runs from: the deck positions
  // the meters get are heard then, and readers carry them on from there for
  // at most `horizon_ns`. 0 (a mixer rendering offline, the default): no
  // instant, the positions are read as they are.
  void set_heard_instant(std::int64_t at_ns, std::int64_t horizon_ns) {
    heard_ns_ = at_ns;
    horizon_ns_ = horizon_ns;
  }

  // Whether a deck whose whole strip has rung out to exact silence is
  // skipped rather than run through (on by default). The output is the same
  // bit for bit either way; off, every sub-block runs in full, to compare.
  void set_skip_silence(bool on) { skip_silence_ = on; }
  // Whether the last render made nothing but the same silent frame over and
  // over: both decks skipped, no sampler voice, every gain at rest.
  bool silent() const { return silent_; }
  // Sub-blocks of a deck skipped so far, for tests and benchmarks.
  std::uint64_t skipped_sub_blocks(std::size_t deck) const { return skipped_[deck]; }

  std::uint32_t device_rate() const { return device_rate_; }
  // Output frames deck 0's time-stretcher still drops after its last restart.
  std::uint64_t key_lock_start_delay() const { return channels_[0].voice.stretcher().start_delay(); }

  // State, for the engine's status and for tests.
  const Channel& channel(std::size_t deck) const { return channels_[deck]; }
  const SamplerVoice& sampler_voice(std::size_t i) const { return voices_[i]; }
  const SamplerSlot& sampler_slot(std::size_t i) const { return slots_[i]; }
  std::size_t busy_sampler_voices() const;
  bool limiter_on() const { return limiter_on_; }
  const Smoothed& master_volume() const { return master_volume_; }
  const Smoothed& headset_volume() const { return headset_volume_; }
  const Smoothed& headset_cue() const { return headset_cue_; }
  const Smoothed& headset_master() const { return headset_master_; }
  float limiter_envelope() const { return envelope_; }
  const Meters& meters() const { return *meters_; }

 private:
  // Pushes one entry to the trash ring (apply() made sure it has room), or,
  // inside unload_all(), to the caller's list when the ring is full; the
  // control side frees it there.
  void hand_to_trash(Trash&& entry);
  // The song and stems a voice let go of, each as above.
  void hand_to_trash(voice::Released&& released);

  struct Apply;
  void set_fx(Channel& channel, std::unique_ptr<fx::Fx> effect);
  void sampler_load(std::uint32_t id, SharedTrack sound);
  void sampler_play(const Command::SamplerPlay& play);
  void sampler_stop(std::uint32_t id);
  void sampler_gain(std::uint32_t id, float gain);

  // Frames of the song per second of a deck (the device rate without one).
  double deck_rate(std::size_t deck) const { return channels_[deck].voice.song_rate(); }
  void release_waiting(std::size_t frames);
  void render_sub_block(float* master, float* cue, std::size_t cue_floats, std::size_t offset, std::size_t frames,
                        const std::array<bool, kDecks>& quiet, float& master_peak,
                        std::array<float, kDecks>& pre_peaks, std::array<float, kDecks>& post_peaks);
  // One deck's sub-block (in its scratch) through its input trim.
  void trim_deck(std::size_t deck, std::size_t frames);
  // A strip's filters in the order they run.
  static std::array<dsp::Biquad*, 5> filters(Channel& ch) {
    return {&ch.low_shelf, &ch.mid_peak, &ch.high_shelf, &ch.low_pass, &ch.high_pass};
  }
  // One deck's sub-block (in its scratch, trimmed and filtered) through its
  // effects, with its sampler bus, added to the master and cue sums; raises
  // the deck's peaks before and after the fader.
  void mix_deck(std::size_t deck, std::size_t frames, float& pre_peak, float& post_peak);
  // The first `frames` frames of the sub-block at `offset` from the sums:
  // master volume and limiter into master, the headset mix into cue.
  void make_output(float* master, float* cue, std::size_t cue_floats, std::size_t offset, std::size_t frames,
                   float& master_peak);
  // The limiter on one master frame.
  void limit(float& left, float& right);
  // A sub-block of the sampler into sampler_buses_, voice by voice. False
  // when no voice sounds in it (the buses are then all 0).
  bool run_sampler(std::size_t frames);
  // Whether a sampler voice may sound on `route` in this sub-block.
  bool sampler_on(Route route) const;
  // Whether the master and headset gains and the limiter are at rest, so
  // that a frame of silence from the decks and the sampler gives the same
  // output frame every time.
  bool master_at_rest() const;
  void retire_faded_effects();
  void write_meters(float master_peak, const std::array<float, kDecks>& pre_peaks,
                    const std::array<float, kDecks>& post_peaks);
  void reset_limiter();

  std::array<Channel, kDecks> channels_;
  std::array<SamplerVoice, kSamplerVoices> voices_{};
  std::array<SamplerSlot, kSamplerSlots> slots_{};
  rt::RingConsumer<Command> commands_;
  rt::RingProducer<Trash> trash_;
  // Where unload_all() collects what the trash ring cannot take; null otherwise.
  std::vector<Trash>* overflow_ = nullptr;
  std::shared_ptr<Meters> meters_;
  double output_latency_ = 0.0;
  std::int64_t heard_ns_ = 0;
  std::int64_t horizon_ns_ = 0;
  std::array<std::pair<std::uint32_t, float>, kSamplerSlots> gains_;
  Smoothed sampler_volume_;
  // The sampler's sub-block: interleaved stereo for deck 0, deck 1 and the
  // master, and its volume frame by frame.
  std::array<std::array<float, 2 * Channel::kSubBlock>, 3> sampler_buses_{};
  std::array<float, Channel::kSubBlock> sampler_volumes_{};
  // The decks' sums of a sub-block towards the master and the cue bus,
  // interleaved stereo.
  std::array<float, 2 * Channel::kSubBlock> master_sum_{};
  std::array<float, 2 * Channel::kSubBlock> cue_sum_{};
  std::uint32_t device_rate_;
  Smoothed master_volume_;
  float threshold_db_ = -1.5f;
  // Peaks below this are under the threshold for certain (0.01 dB below it).
  float below_threshold_ = 0.0f;
  float ratio_ = 20.0f;
  float attack_ = 0.0f;
  float release_ = 0.0f;
  float envelope_ = 0.0f;
  Smoothed headset_volume_;
  Smoothed headset_cue_;
  Smoothed headset_master_;
  bool limiter_on_ = true;
  bool skip_silence_ = true;
  bool silent_ = false;
  std::array<std::uint64_t, kDecks> skipped_{};
};

}  // namespace lorvane::audio::mixer
