#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/decode/track.h"
#include "audio/fx/fx.h"
#include "audio/voice/voice.h"

namespace lorvane::audio::mixer {

// Capacity of the ring of commands from the control side to the render thread.
inline constexpr std::size_t kCommandRingSize = 256;
// The most entries one command makes the mixer hand back on the trash ring: a
// song and its stems (an effect: the one it refused, or the one that was
// fading out and, later, the one it replaced).
inline constexpr std::size_t kMostTrashPerCommand = 2;
// Capacity of the trash ring, sized so that the render thread never has to
// free what it lets go of. The control side drains the trash before every
// push, so between two drains the render thread applies at most the commands
// the ring held and one it had begun, and retires at most one fading effect
// per deck that no command of that stretch made. (The mixer also stops
// applying commands in a block while the ring lacks room for one more.)
inline constexpr std::size_t kTrashRingSize = kMostTrashPerCommand * (kCommandRingSize + 1) + 2;

// A sampler sound: raw stereo samples and their rate, shared read-only.
using SharedTrack = std::shared_ptr<const decode::Track>;

// Threads: a Command is made on a control thread and crosses the command ring
// to the render thread; a Trash is made on the render thread and crosses the
// trash ring back, to be freed on a control thread. Each is used by one
// thread at a time.
//
// One message from a control thread to the render thread. It owns its payload
// (a song, stems or sound by shared reference, an effect boxed) until the
// mixer consumes it at the start of the next block. Decks are 0 and 1; times
// are seconds, gains linear unless a name says otherwise.
struct Command {
  // Loads a song onto a deck at position 0.
  struct Attach {
    std::size_t deck;
    voice::SharedPcm song;
    std::uint64_t seq;
  };
  // Replaces a deck's song by the sum of its stems and holds the stems.
  struct AttachStems {
    std::size_t deck;
    voice::SharedPcm song;
    voice::StemsBox stems;
  };
  struct StemGains {
    std::size_t deck;
    std::array<float, 4> gains;
  };
  // Back from stems to the plain song.
  struct DetachStems {
    std::size_t deck;
    voice::SharedPcm song;
  };
  struct Unload {
    std::size_t deck;
  };
  struct Play {
    std::size_t deck;
    std::uint64_t seq;
  };
  struct Pause {
    std::size_t deck;
    std::uint64_t seq;
  };
  struct Seek {
    std::size_t deck;
    double seconds;
    std::uint64_t seq;
  };
  struct SeekBy {
    std::size_t deck;
    double seconds;
    std::uint64_t seq;
  };
  struct Rate {
    std::size_t deck;
    double rate;
    bool key_lock;
  };
  struct StopTime {
    std::size_t deck;
    double seconds;
  };
  struct Reverse {
    std::size_t deck;
    bool on;
  };
  struct Pitch {
    std::size_t deck;
    double semitones;
  };
  struct Loop {
    std::size_t deck;
    bool on;
    double start;
    double end;
  };
  struct ScrubStart {
    std::size_t deck;
    double seconds;
  };
  struct ScrubMove {
    std::size_t deck;
    double seconds;
  };
  struct ScrubEnd {
    std::size_t deck;
    std::uint64_t seq;
  };
  // The channel strip: input trim, three EQ bands in dB, the low-pass and
  // high-pass corners in Hz, and the channel fader.
  struct Mix {
    std::size_t deck;
    float trim;
    float high_db;
    float mid_db;
    float low_db;
    float lowpass;
    float highpass;
    float channel;
  };
  struct CueSend {
    std::size_t deck;
    float gain;
  };
  struct Output {
    std::size_t deck;
    float gain;
  };
  // Replaces the deck's effect; an empty one fades the current one out.
  struct SetFx {
    std::size_t deck;
    std::unique_ptr<fx::Fx> fx;
  };
  struct FxParams {
    std::size_t deck;
    float power;
    float x;
    float beat;
  };
  struct FxHit {
    std::size_t deck;
    float seconds;
  };
  struct Volume {
    float volume;
  };
  struct SamplerLoad {
    std::uint32_t id;
    SharedTrack sound;
  };
  // Where a waiting sampler voice starts: when `deck` reaches `seconds`.
  struct SamplerCue {
    std::size_t deck;
    double seconds;
  };
  struct SamplerPlay {
    std::uint32_t id;
    float delay;
    std::optional<float> period;
    std::optional<std::size_t> route;  // a deck; none for the master bus
    std::optional<SamplerCue> cue;
  };
  struct SamplerStop {
    std::uint32_t id;
  };
  struct SamplerGain {
    std::uint32_t id;
    float gain;
  };
  struct SamplerVolume {
    float volume;
  };
  struct Limiter {
    bool on;
  };
  struct HeadsetVolume {
    float volume;
  };
  struct HeadsetMix {
    float cue;
    float master;
  };

  using Kind = std::variant<Attach, AttachStems, StemGains, DetachStems, Unload, Play, Pause, Seek, SeekBy, Rate,
                            StopTime, Reverse, Pitch, Loop, ScrubStart, ScrubMove, ScrubEnd, Mix, CueSend, Output,
                            SetFx, FxParams, FxHit, Volume, SamplerLoad, SamplerPlay, SamplerStop, SamplerGain,
                            SamplerVolume, Limiter, HeadsetVolume, HeadsetMix>;

  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, Command>)
  Command(K&& kind) : kind(std::forward<K>(kind)) {}

  Kind kind;
};

// Something the render thread let go of, handed back on the trash ring to be
// freed on a control thread.
struct Trash {
  struct Song {
    voice::SharedPcm song;
  };
  struct Stems {
    voice::StemsBox stems;
  };
  struct Sound {
    SharedTrack sound;
  };
  struct Effect {
    std::unique_ptr<fx::Fx> effect;
  };

  using Kind = std::variant<Song, Stems, Sound, Effect>;

  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, Trash>)
  Trash(K&& kind) : kind(std::forward<K>(kind)) {}

  Kind kind;
};

}  // namespace lorvane::audio::mixer
