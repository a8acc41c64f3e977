#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/args.h"
#include "core/json.h"
#include "core/result.h"

namespace lorvane::deck::protocol {

// One deck message of the page: what the page asks of the decks, the mixer
// and the headset mix. It arrives as JSON and is only ever read, never
// written back. Times are seconds; `deck` is any index the page sent (the
// desk and the message path deal with decks other than 0 and 1).
//
// JSON: an object tagged by "type", e.g. {"type":"play","deck":0,"seq":3},
// or an array of the type and the fields in order, e.g. ["play",0,3].
struct Message {
  struct Attach {
    std::uint64_t deck;
    std::uint64_t seq;
    bool operator==(const Attach&) const = default;
  };
  struct Unload {
    std::uint64_t deck;
    bool operator==(const Unload&) const = default;
  };
  struct Play {
    std::uint64_t deck;
    std::uint64_t seq;
    bool operator==(const Play&) const = default;
  };
  struct Pause {
    std::uint64_t deck;
    std::uint64_t seq;
    bool operator==(const Pause&) const = default;
  };
  struct Seek {
    std::uint64_t deck;
    double seconds;
    std::uint64_t seq;
    bool operator==(const Seek&) const = default;
  };
  // The rate the page computed, and optionally how it is made: the tempo
  // fader's range (percent) and rate, a nudge, a correction, a scale of the
  // sum, and the key-lock setting.
  struct Rate {
    std::uint64_t deck;
    double rate;
    bool key_lock;
    std::optional<double> tempo_range;
    std::optional<double> base;
    std::optional<double> nudge;
    std::optional<double> correction;
    std::optional<double> scale;
    std::optional<bool> lock;
    bool operator==(const Rate&) const = default;
  };
  // What the desk needs to know of a deck's song; never reaches the mixer.
  struct DeckInfo {
    std::uint64_t deck;
    bool ready;
    std::string pad_mode;  // "cues", "loop", anything else: none
    double cue;
    std::vector<std::optional<double>> hot_cues;
    bool vinyl;
    bool quant;
    std::optional<double> bpm;
    double loop_size;  // beats
    std::optional<double> loop_in;
    bool operator==(const DeckInfo&) const = default;
  };
  // Beat times in milliseconds, ascending; never reaches the mixer.
  struct Grid {
    std::uint64_t deck;
    std::vector<double> beats;
    bool operator==(const Grid&) const = default;
  };
  struct StopTime {
    std::uint64_t deck;
    double seconds;
    bool operator==(const StopTime&) const = default;
  };
  struct Reverse {
    std::uint64_t deck;
    bool on;
    bool operator==(const Reverse&) const = default;
  };
  struct Pitch {
    std::uint64_t deck;
    double semitones;
    bool operator==(const Pitch&) const = default;
  };
  // On with both start and end, off otherwise.
  struct Loop {
    std::uint64_t deck;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<double> beats;
    bool operator==(const Loop&) const = default;
  };
  struct ScrubStart {
    std::uint64_t deck;
    double seconds;
    bool operator==(const ScrubStart&) const = default;
  };
  struct ScrubMove {
    std::uint64_t deck;
    double seconds;
    bool operator==(const ScrubMove&) const = default;
  };
  struct ScrubEnd {
    std::uint64_t deck;
    std::uint64_t seq;
    bool operator==(const ScrubEnd&) const = default;
  };
  struct StemGains {
    std::uint64_t deck;
    std::array<float, 4> gains;
    bool operator==(const StemGains&) const = default;
  };
  // One deck's channel strip; `bass_held`: the page holds the low EQ.
  struct Mix {
    std::uint64_t deck;
    float trim;
    float high_db;
    float mid_db;
    float low_db;
    float lowpass;
    float highpass;
    float channel;
    bool bass_held = false;
    bool operator==(const Mix&) const = default;
  };
  // The crossfader curve of controller moves; never reaches the mixer.
  struct FaderCurve {
    std::string curve;
    bool operator==(const FaderCurve&) const = default;
  };
  struct CueSend {
    std::uint64_t deck;
    float gain;
    bool operator==(const CueSend&) const = default;
  };
  struct Output {
    std::uint64_t deck;
    float gain;
    bool operator==(const Output&) const = default;
  };
  struct SetFx {
    std::uint64_t deck;
    std::optional<std::string> name;
    bool operator==(const SetFx&) const = default;
  };
  struct FxParams {
    std::uint64_t deck;
    float power;
    float x;
    float beat;
    bool operator==(const FxParams&) const = default;
  };
  struct FxHit {
    std::uint64_t deck;
    float seconds;
    bool operator==(const FxHit&) const = default;
  };
  struct Volume {
    float value;
    bool operator==(const Volume&) const = default;
  };
  struct Limiter {
    bool on;
    bool operator==(const Limiter&) const = default;
  };
  struct HeadsetVolume {
    float value;
    bool operator==(const HeadsetVolume&) const = default;
  };
  struct HeadsetMix {
    float cue;
    float master;
    bool operator==(const HeadsetMix&) const = default;
  };

  // In the order of kTypes.
  using Kind = std::variant<Attach, Unload, Play, Pause, Seek, Rate, DeckInfo, Grid, StopTime, Reverse, Pitch, Loop,
                            ScrubStart, ScrubMove, ScrubEnd, StemGains, Mix, FaderCurve, CueSend, Output, SetFx,
                            FxParams, FxHit, Volume, Limiter, HeadsetVolume, HeadsetMix>;

  // The "type" text of each kind, by its index in Kind.
  static constexpr std::array<std::string_view, 27> kTypes = {
      "attach",  "unload", "play",  "pause",      "seek",      "rate",     "deckInfo",  "grid",          "stopTime",
      "reverse", "pitch",  "loop",  "scrubStart", "scrubMove", "scrubEnd", "stemGains", "mix",           "faderCurve",
      "cueSend", "output", "setFx", "fxParams",   "fxHit",     "volume",   "limiter",   "headsetVolume", "headsetMix"};
  static_assert(std::variant_size_v<Kind> == kTypes.size());

  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, Message>)
  Message(K&& kind) : kind(std::forward<K>(kind)) {}

  // Reads one message from its JSON object or array form. Keys a kind does
  // not have are ignored. A refusal's text says what was expected and why
  // the value is not that: a type that names no kind, a missing field, a
  // value of the wrong type or an array of the wrong length. A 32-bit field
  // whose value is not finite as a 32-bit float (1e39, say) is refused as an
  // invalid value, so no level, frequency or effect parameter reaches the
  // mixer as an infinity.
  static Result<Message> parse(const Json& value);
  // parse(), for core::ArgReader: throws core::TypeMismatch with the text.
  static Message read(const Json& value);

  std::string_view type() const { return kTypes[kind.index()]; }

  // The deck the message is about; none for the global kinds (faderCurve,
  // volume, limiter, headsetVolume, headsetMix).
  std::optional<std::uint64_t> deck() const;

  bool operator==(const Message&) const = default;

  Kind kind;
};

}  // namespace lorvane::deck::protocol

namespace lorvane::core {

template <>
struct ArgReader<deck::protocol::Message> {
  static deck::protocol::Message read(const Json& v) { return deck::protocol::Message::read(v); }
};

// A list of messages: the first element that fails fails the list, and the
// text says which one.
template <>
struct ArgReader<std::vector<deck::protocol::Message>> {
  static std::vector<deck::protocol::Message> read(const Json& v);
};

}  // namespace lorvane::core
