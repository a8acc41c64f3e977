// Every kind of deck message through the message path into a real mixer: the
// mixer's whole state is compared field by field with what the message asks
// for, so a value carried into the wrong field, to the wrong deck, or not at
// all fails here.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audio/fx/fx.h"
#include "audio/mixer/mixer.h"
#include "audio/voice/voice.h"
#include "deck/commands/message_path.h"
#include "deck_rig.h"

namespace lorvane::deck::commands {
namespace {

using audio::fx::Fx;
using audio::mixer::Mixer;
using deck_test::msg;
using deck_test::Rig;

// What the message path can change of one deck.
struct DeckState {
  // Holds only the address of the voice's song, so comparisons check which song object a deck
  // plays, not its samples; null when the deck has no song.
  const void* song = nullptr;
  bool playing = false;
  std::uint64_t seq = 0;
  double position = 0.0;
  double rate = 0.0;
  bool key_lock = false;
  double stop_coefficient = 0.0;
  bool reverse = false;
  double pitch = 0.0;
  bool loop_on = false;
  double loop_start = 0.0;
  double loop_end = 0.0;
  bool scrubbing = false;
  bool flinging = false;
  double scrub_target = 0.0;
  // Read from the voice's gain targets, in stem order, so a stemGains message compares exactly
  // without waiting for the voice to reach them.
  std::array<float, 4> stem_gains{};
  float trim = 0.0f;
  float high_db = 0.0f;
  float mid_db = 0.0f;
  float low_db = 0.0f;
  float lowpass = 0.0f;
  float highpass = 0.0f;
  float fader = 0.0f;
  float output = 0.0f;
  float cue = 0.0f;
  // Empty when the channel has no effect; then the four fields below keep their defaults (0, 0, 0,
  // -1, -1), so removing an effect shows as a change in all of them.
  std::optional<Fx::Kind> effect;
  float fx_power = 0.0f;
  float fx_x = 0.0f;
  float fx_beat = 0.0f;
  // The value of the effect's hit_wait for slot 0 (and for slot 1 below); the fxHit case expects
  // 0.25 s to become 12000, that is 0.25 × 48000.
  std::int64_t first_hit = -1;
  std::int64_t second_hit = -1;
};

// ... and of the master and headset buses.
struct MixerState {
  // Indexed by deck number, so a value carried to the wrong deck differs in the other entry.
  std::array<DeckState, 2> decks;
  float volume = 0.0f;
  bool limiter = false;
  float headset_volume = 0.0f;
  float headset_cue = 0.0f;
  float headset_master = 0.0f;
};

// Reads every control's target rather than any value in between, so one apply after a message is
// enough for the state to match exactly.
MixerState state_of(const Mixer& mixer) {
  MixerState s;
  for (std::size_t d = 0; d < 2; ++d) {
    const auto& ch = mixer.channel(d);
    const auto& v = ch.voice;
    DeckState& o = s.decks[d];
    o.song = v.song().get();
    o.playing = v.playing();
    o.seq = v.seq();
    o.position = v.position();
    o.rate = v.rate();
    o.key_lock = v.key_lock();
    o.stop_coefficient = v.stop_coefficient();
    o.reverse = v.reverse();
    o.pitch = v.pitch();
    o.loop_on = v.loop_on();
    o.loop_start = v.loop_start();
    o.loop_end = v.loop_end();
    o.scrubbing = v.scrubbing();
    o.flinging = v.flinging();
    o.scrub_target = v.scrub_target();
    o.stem_gains = v.stem_gains_target();
    o.trim = ch.trim.target;
    o.high_db = ch.high_db.target;
    o.mid_db = ch.mid_db.target;
    o.low_db = ch.low_db.target;
    o.lowpass = ch.lowpass.target;
    o.highpass = ch.highpass.target;
    o.fader = ch.fader.target;
    o.output = ch.output.target;
    o.cue = ch.cue.target;
    // The effect fields are filled only when an effect is present, which keeps a deck without one
    // comparable by its defaults.
    if (ch.effect) {
      o.effect = ch.effect->kind();
      o.fx_power = ch.effect->params().power;
      o.fx_x = ch.effect->params().x;
      o.fx_beat = ch.effect->params().beat;
      o.first_hit = ch.effect->hit_wait(0);
      o.second_hit = ch.effect->hit_wait(1);
    }
  }
  s.volume = mixer.master_volume().target;
  s.limiter = mixer.limiter_on();
  s.headset_volume = mixer.headset_volume().target;
  s.headset_cue = mixer.headset_cue().target;
  s.headset_master = mixer.headset_master().target;
  return s;
}

// Renders one value for a failure line; precision 9 is enough for two different floats to print
// differently.
template <class T>
std::string text(const T& v) {
  std::ostringstream out;
  out.precision(9);
  // The optional effect kind has no stream output, so it prints as its enum number or as "no
  // effect".
  if constexpr (std::is_same_v<T, std::optional<Fx::Kind>>) {
    if (v) out << "effect #" << static_cast<int>(*v);
    else out << "no effect";
  } else if constexpr (std::is_same_v<T, std::array<float, 4>>) {
    // The four stem gains print in index order.
    out << "[" << v[0] << ", " << v[1] << ", " << v[2] << ", " << v[3] << "]";
  } else {
    out << v;
  }
  return out.str();
}

// One line per field that differs, named so that a failure says which.
std::string differences(const MixerState& got, const MixerState& want) {
  std::string out;
  // Compares with plain == and no tolerance, so every expected float must be the exact value the
  // path produces; a mismatch adds a line such as "  deck 1 fader: got 0.25, want 0.9".
  auto field = [&out](const std::string& name, const auto& g, const auto& w) {
    if (!(g == w)) out += "  " + name + ": got " + text(g) + ", want " + text(w) + "\n";
  };
  for (std::size_t d = 0; d < 2; ++d) {
    const DeckState& g = got.decks[d];
    const DeckState& w = want.decks[d];
    const std::string p = "deck " + std::to_string(d) + " ";
// Stringizes the member name, so with the prefix the label reads like "deck 1 trim" and matches
// the field compared.
#define LORVANE_FIELD(name) field(p + #name, g.name, w.name)
    LORVANE_FIELD(song);
    LORVANE_FIELD(playing);
    LORVANE_FIELD(seq);
    LORVANE_FIELD(position);
    LORVANE_FIELD(rate);
    LORVANE_FIELD(key_lock);
    LORVANE_FIELD(stop_coefficient);
    LORVANE_FIELD(reverse);
    LORVANE_FIELD(pitch);
    LORVANE_FIELD(loop_on);
    LORVANE_FIELD(loop_start);
    LORVANE_FIELD(loop_end);
    LORVANE_FIELD(scrubbing);
    LORVANE_FIELD(flinging);
    LORVANE_FIELD(scrub_target);
    LORVANE_FIELD(stem_gains);
    LORVANE_FIELD(trim);
    LORVANE_FIELD(high_db);
    LORVANE_FIELD(mid_db);
    LORVANE_FIELD(low_db);
    LORVANE_FIELD(lowpass);
    LORVANE_FIELD(highpass);
    LORVANE_FIELD(fader);
    LORVANE_FIELD(output);
    LORVANE_FIELD(cue);
    LORVANE_FIELD(effect);
    LORVANE_FIELD(fx_power);
    LORVANE_FIELD(fx_x);
    LORVANE_FIELD(fx_beat);
    LORVANE_FIELD(first_hit);
    LORVANE_FIELD(second_hit);
#undef LORVANE_FIELD
  }
  // The bus fields belong to no deck and carry no prefix.
  field("volume", got.volume, want.volume);
  field("limiter", got.limiter, want.limiter);
  field("headset_volume", got.headset_volume, want.headset_volume);
  field("headset_cue", got.headset_cue, want.headset_cue);
  field("headset_master", got.headset_master, want.headset_master);
  return out;
}

// The voice's stop coefficient for a stop time, at the mixer's rate.
double stop_coefficient(double seconds) {
  // Computes the coefficient with the voice's own code at the mixer's 48 kHz, so the expectation
  // for stopTime follows any change in that formula instead of restating it.
  audio::voice::Voice v(48000);
  v.set_stop_time(seconds);
  return v.stop_coefficient();
}

// Converts seconds in messages to frame positions: a seek to 2.5 s expects 2.5 × 44100 = 110250.
constexpr double kSongRate = 44100.0;  // deck_test::song()

TEST(MessageTable, EachKindReachesTheMixerFieldByField) {
  // The second song, staged for the attach case.
  const auto other_song = deck_test::song(44100 * 2, 500);

  // One row per message kind: the message, what must run first, and how it changes the snapshot.
  struct Case {
    Json message;
    // Messages that put the deck in the state the case needs, such as a play before a pause, so
    // the case's change is visible.
    std::vector<Json> before;                 // sent and applied first
    std::function<void(MixerState&)> change;  // what the message changes; the rest stays
  };
  // Deck 1 holds a four-second song. Every value is distinct, so that two
  // fields swapped in the translation cannot both come out right.
  const std::vector<Case> cases = {
      {{{"type", "attach"}, {"deck", 1}, {"seq", 9}},
       {},
       [&](MixerState& s) {
         // The attach must replace the four-second song with the second one and start it from
         // position 0 with the new seq.
         s.decks[1].song = other_song.get();
         s.decks[1].seq = 9;
         s.decks[1].position = 0.0;
       }},
      {{{"type", "unload"}, {"deck", 1}},
       {{{"type", "play"}, {"deck", 1}, {"seq", 2}}},
       [](MixerState& s) {
         // seq is not changed here: the snapshot already holds the play's seq 2, and unload leaves
         // it.
         s.decks[1].song = nullptr;
         s.decks[1].playing = false;
       }},
      {{{"type", "play"}, {"deck", 1}, {"seq", 5}},
       {},
       [](MixerState& s) {
         s.decks[1].playing = true;
         s.decks[1].seq = 5;
       }},
      {{{"type", "pause"}, {"deck", 1}, {"seq", 6}},
       {{{"type", "play"}, {"deck", 1}, {"seq", 2}}},
       [](MixerState& s) {
         s.decks[1].playing = false;
         s.decks[1].seq = 6;
       }},
      {{{"type", "seek"}, {"deck", 1}, {"seconds", 2.5}, {"seq", 7}},
       {},
       [](MixerState& s) {
         // 2.5 s × 44100 = 110250 frames.
         s.decks[1].position = 2.5 * kSongRate;
         s.decks[1].seq = 7;
       }},
      // The parts of the rate stay with the desk.
      {{{"type", "rate"}, {"deck", 1}, {"rate", 1.07}, {"keyLock", false}, {"tempoRange", 8.0}, {"base", 1.05},
        {"nudge", 0.0}, {"correction", 0.0}, {"scale", 1.0}, {"lock", false}},
       {},
       [](MixerState& s) {
         // Only the rate and key lock reach the voice; the other fields of the message are left
         // with the desk.
         s.decks[1].rate = 1.07;
         s.decks[1].key_lock = false;
       }},
      {{{"type", "deckInfo"}, {"deck", 1}, {"ready", true}, {"padMode", "cues"}, {"cue", 1.5},
        {"hotCues", Json::array({12.5, nullptr})}, {"vinyl", true}, {"quant", true}, {"bpm", 124.0},
        {"loopSize", 4.0}, {"loopIn", 2.0}},
       {},
       [](MixerState&) {}},
      {{{"type", "grid"}, {"deck", 1}, {"beats", Json::array({0.0, 500.0, 1000.0})}}, {}, [](MixerState&) {}},
      {{{"type", "stopTime"}, {"deck", 1}, {"seconds", 0.75}},
       {},
       [](MixerState& s) { s.decks[1].stop_coefficient = stop_coefficient(0.75); }},
      {{{"type", "reverse"}, {"deck", 1}, {"on", true}}, {}, [](MixerState& s) { s.decks[1].reverse = true; }},
      {{{"type", "pitch"}, {"deck", 1}, {"semitones", -2.5}}, {}, [](MixerState& s) { s.decks[1].pitch = -2.5; }},
      {{{"type", "loop"}, {"deck", 1}, {"start", 1.25}, {"end", 3.5}, {"beats", 8.0}},
       {},
       [](MixerState& s) {
         // A loop with both ends turns on; each end is in frames: 1.25 s is 55125, 3.5 s is
         // 154350.
         s.decks[1].loop_on = true;
         s.decks[1].loop_start = 1.25 * kSongRate;
         s.decks[1].loop_end = 3.5 * kSongRate;
       }},
      {{{"type", "scrubStart"}, {"deck", 1}, {"seconds", 3.0}},
       {},
       [](MixerState& s) {
         s.decks[1].scrubbing = true;
         s.decks[1].scrub_target = 3.0 * kSongRate;
         s.decks[1].position = 3.0 * kSongRate;  // a jump of more than a quarter second
       }},
      {{{"type", "scrubMove"}, {"deck", 1}, {"seconds", 3.2}},
       {{{"type", "scrubStart"}, {"deck", 1}, {"seconds", 3.0}}},
       [](MixerState& s) { s.decks[1].scrub_target = 3.2 * kSongRate; }},
      {{{"type", "scrubEnd"}, {"deck", 1}, {"seq", 8}},
       {{{"type", "scrubStart"}, {"deck", 1}, {"seconds", 3.0}}},
       [](MixerState& s) {
         // Ending a scrub does not stop at once: the voice moves from scrubbing to flinging.
         s.decks[1].scrubbing = false;
         s.decks[1].flinging = true;
         s.decks[1].seq = 8;
       }},
      {{{"type", "stemGains"}, {"deck", 1}, {"gains", Json::array({0.1, 0.2, 0.3, 0.4})}},
       {},
       [](MixerState& s) { s.decks[1].stem_gains = {0.1f, 0.2f, 0.3f, 0.4f}; }},
      {{{"type", "mix"}, {"deck", 1}, {"trim", 0.8}, {"highDb", -3.0}, {"midDb", -6.0}, {"lowDb", 2.0},
        {"lowpass", 8000.0}, {"highpass", 50.0}, {"channel", 0.9}, {"bassHeld", true}},
       {},
       [](MixerState& s) {
         // The message's "channel" value lands in the fader, while bassHeld changes nothing that
         // is compared here.
         auto& d = s.decks[1];
         d.trim = 0.8f;
         d.high_db = -3.0f;
         d.mid_db = -6.0f;
         d.low_db = 2.0f;
         d.lowpass = 8000.0f;
         d.highpass = 50.0f;
         d.fader = 0.9f;
       }},
      {{{"type", "faderCurve"}, {"curve", "cut"}}, {}, [](MixerState&) {}},
      {{{"type", "cueSend"}, {"deck", 1}, {"gain", 0.7}}, {}, [](MixerState& s) { s.decks[1].cue = 0.7f; }},
      {{{"type", "output"}, {"deck", 1}, {"gain", 0.6}}, {}, [](MixerState& s) { s.decks[1].output = 0.6f; }},
      {{{"type", "setFx"}, {"deck", 1}, {"name", "kick"}},
       {},
       [](MixerState& s) {
         s.decks[1].effect = Fx::Kind::Kick;
         s.decks[1].fx_beat = 0.5f;  // before its first parameters
       }},
      {{{"type", "fxParams"}, {"deck", 1}, {"power", 0.3}, {"x", 0.6}, {"beat", 0.45}},
       {{{"type", "setFx"}, {"deck", 1}, {"name", "kick"}}},
       [](MixerState& s) {
         // The parameters replace the values setFx gave, including its beat of 0.5.
         s.decks[1].fx_power = 0.3f;
         s.decks[1].fx_x = 0.6f;
         s.decks[1].fx_beat = 0.45f;
       }},
      {{{"type", "fxHit"}, {"deck", 1}, {"seconds", 0.25}},
       {{{"type", "setFx"}, {"deck", 1}, {"name", "kick"}}},
       [](MixerState& s) { s.decks[1].first_hit = 12000; }},  // 0.25 s at 48 kHz
      {{{"type", "volume"}, {"value", 0.55}}, {}, [](MixerState& s) { s.volume = 0.55f; }},
      {{{"type", "limiter"}, {"on", false}}, {}, [](MixerState& s) { s.limiter = false; }},
      {{{"type", "headsetVolume"}, {"value", 0.65}}, {}, [](MixerState& s) { s.headset_volume = 0.65f; }},
      {{{"type", "headsetMix"}, {"cue", 0.35}, {"master", 0.85}},
       {},
       [](MixerState& s) {
         s.headset_cue = 0.35f;
         s.headset_master = 0.85f;
       }},
  };

  // Collects the type of every row, for the check after the loop.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    const std::string type = c.message["type"];
    covered.insert(type);
    SCOPED_TRACE(c.message.dump());

    // A fresh rig per case, so no row sees what an earlier one left; deck 1 always starts with a
    // four-second song attached at seq 1.
    Rig rig;
    rig.engine->stage_song(1, deck_test::song(44100 * 4));
    ASSERT_TRUE(audio_send(rig.state, msg({{"type", "attach"}, {"deck", 1}, {"seq", 1}})));
    // The before messages are queued behind that attach and applied with it, so the snapshot
    // already includes them.
    for (const auto& m : c.before) ASSERT_TRUE(audio_send(rig.state, msg(m))) << m.dump();
    rig.apply();
    // Staged only after the first attach has taken the four-second song, so the case's attach
    // finds the second song waiting.
    if (type == "attach") rig.engine->stage_song(1, other_song);

    // The expected state is the whole mixer as it stands, edited by the row; any field the message
    // touches beyond that shows up as a difference.
    MixerState want = state_of(*rig.engine->mixer()->lock());
    c.change(want);
    auto sent = audio_send(rig.state, msg(c.message));
    ASSERT_TRUE(sent) << sent.error();
    rig.apply();
    const MixerState got = state_of(*rig.engine->mixer()->lock());
    // An empty text means every field matches; otherwise it lists each differing field by name.
    EXPECT_EQ(differences(got, want), "");
  }
  // Fails when a message kind in kTypes has no row, or a row names a kind that is not there.
  EXPECT_EQ(covered, std::set<std::string>(Message::kTypes.begin(), Message::kTypes.end()))
      << "every kind of deck message has a row";
}

}  // namespace
}  // namespace lorvane::deck::commands
