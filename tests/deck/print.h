/*
 * Turns a deck protocol Message into a JSON object so that a failed googletest comparison prints
 * something readable. object_form starts every object with the message's type. It adds `deck` for
 * any kind that has that member, then adds the fields of whichever kind the variant holds, under
 * camelCase keys. PrintTo dumps that object to the stream googletest hands it. Empty optional
 * fields print as null rather than being left out.
 */
#pragma once

// How deck messages show in test failures: their JSON object form.

#include <ostream>

#include "deck/protocol/message.h"

namespace lorvane::deck::protocol {

namespace test_print {

// An empty optional becomes JSON null instead of a missing key, so an absent value and a present
// one are told apart in the printout.
inline Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// The keys match the object form the readers accept, so a printed message can be compared by eye
// with the input text of a failing case.
inline Json object_form(const Message& message) {
  using M = Message;
  Json j = {{"type", message.type()}};
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // Checked at compile time, so kinds without a `deck` member simply get no deck key.
        if constexpr (requires { k.deck; }) j["deck"] = k.deck;
        // Kinds whose only other field is `seq`. A kind named in no branch, such as Unload, prints
        // with just its type and deck.
        if constexpr (std::is_same_v<K, M::Attach> || std::is_same_v<K, M::Play> || std::is_same_v<K, M::Pause> ||
                      std::is_same_v<K, M::ScrubEnd>) {
          j["seq"] = k.seq;
        } else if constexpr (std::is_same_v<K, M::Seek>) {
          j["seconds"] = k.seconds;
          j["seq"] = k.seq;
        } else if constexpr (std::is_same_v<K, M::Rate>) {
          j["rate"] = k.rate;
          j["keyLock"] = k.key_lock;
          j["tempoRange"] = opt(k.tempo_range);
          j["base"] = opt(k.base);
          j["nudge"] = opt(k.nudge);
          j["correction"] = opt(k.correction);
          j["scale"] = opt(k.scale);
          // Built directly rather than through opt, which takes optional<double>, so a set lock
          // prints as a JSON boolean rather than as a number.
          j["lock"] = k.lock ? Json(*k.lock) : Json(nullptr);
        } else if constexpr (std::is_same_v<K, M::DeckInfo>) {
          j["ready"] = k.ready;
          j["padMode"] = k.pad_mode;
          j["cue"] = k.cue;
          j["hotCues"] = Json::array();
          // Each hot cue slot keeps its position and empty slots print as null, so a value read
          // from [12.5,null,null,30] prints in that same order.
          for (const auto& c : k.hot_cues) j["hotCues"].push_back(opt(c));
          j["vinyl"] = k.vinyl;
          j["quant"] = k.quant;
          j["bpm"] = opt(k.bpm);
          j["loopSize"] = k.loop_size;
          j["loopIn"] = opt(k.loop_in);
        } else if constexpr (std::is_same_v<K, M::Grid>) {
          j["beats"] = k.beats;
        } else if constexpr (std::is_same_v<K, M::StopTime> || std::is_same_v<K, M::ScrubStart> ||
                             std::is_same_v<K, M::ScrubMove> || std::is_same_v<K, M::FxHit>) {
          j["seconds"] = k.seconds;
        } else if constexpr (std::is_same_v<K, M::Reverse> || std::is_same_v<K, M::Limiter>) {
          j["on"] = k.on;
        } else if constexpr (std::is_same_v<K, M::Pitch>) {
          j["semitones"] = k.semitones;
        } else if constexpr (std::is_same_v<K, M::Loop>) {
          j["start"] = opt(k.start);
          j["end"] = opt(k.end);
          j["beats"] = opt(k.beats);
        } else if constexpr (std::is_same_v<K, M::StemGains>) {
          j["gains"] = k.gains;
        } else if constexpr (std::is_same_v<K, M::Mix>) {
          j["trim"] = k.trim;
          j["highDb"] = k.high_db;
          j["midDb"] = k.mid_db;
          j["lowDb"] = k.low_db;
          j["lowpass"] = k.lowpass;
          j["highpass"] = k.highpass;
          j["channel"] = k.channel;
          j["bassHeld"] = k.bass_held;
        } else if constexpr (std::is_same_v<K, M::FaderCurve>) {
          j["curve"] = k.curve;
        } else if constexpr (std::is_same_v<K, M::CueSend> || std::is_same_v<K, M::Output>) {
          j["gain"] = k.gain;
        } else if constexpr (std::is_same_v<K, M::SetFx>) {
          // Built directly, since opt only handles optional<double>.
          j["name"] = k.name ? Json(*k.name) : Json(nullptr);
        } else if constexpr (std::is_same_v<K, M::FxParams>) {
          j["power"] = k.power;
          j["x"] = k.x;
          j["beat"] = k.beat;
        } else if constexpr (std::is_same_v<K, M::Volume> || std::is_same_v<K, M::HeadsetVolume>) {
          j["value"] = k.value;
        } else if constexpr (std::is_same_v<K, M::HeadsetMix>) {
          j["cue"] = k.cue;
          j["master"] = k.master;
        }
      },
      message.kind);
  return j;
}

}  // namespace test_print

// Being in Message's namespace lets googletest find it by argument-dependent lookup whenever an
// EXPECT_EQ on two Messages fails. dump() writes the object as JSON text.
inline void PrintTo(const Message& message, std::ostream* os) { *os << test_print::object_form(message).dump(); }

}  // namespace lorvane::deck::protocol
