#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "audio/mixer/mixer.h"
#include "mixer_rig.h"
#include "render_support.h"
#include "support/alloc_guard.h"

namespace lorvane::audio::mixer {
namespace {

using test::Rig;
using test::tone;
using test::kFader;
using test::kMaster;
using test::kRate;
constexpr float kSampler = 0.64f;

// A sampler sound: `frames` frames of a steady `level`.
SharedTrack steady(std::size_t frames, float level = 0.5f, std::uint32_t rate = kRate) {
  return std::make_shared<const decode::Track>(
      test::make_track(frames, rate, [=](std::size_t) { return std::array<float, 2>{level, level}; }));
}

Command::SamplerPlay play(std::uint32_t id, float delay = 0.0f, std::optional<float> period = std::nullopt,
                          std::optional<std::size_t> route = std::nullopt,
                          std::optional<Command::SamplerCue> cue = std::nullopt) {
  return {id, delay, period, route, cue};
}

// Frames where the level rises above `threshold` after being below it.
std::vector<std::size_t> rises(const std::vector<float>& v, float threshold) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::fabs(v[i]) > threshold && (i == 0 || std::fabs(v[i - 1]) <= threshold)) out.push_back(i);
  }
  return out;
}

TEST(MixerCommands, SamplerSlots) {
  Rig rig;
  const SharedTrack a = steady(100), b = steady(100);
  rig.send(Command::SamplerLoad{1, a});
  rig.send(Command::SamplerLoad{1, b});  // same id: replaces, the old sound to the trash
  rig.render(256);
  EXPECT_EQ(rig.mixer->sampler_slot(0).sound, b);
  auto trash = rig.drain();
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(std::get<Trash::Sound>(trash[0].kind).sound, a);

  // 64 ids fit; a 65th sound is not loaded and goes back, as does a sound
  // without a rate.
  for (std::uint32_t id = 2; id <= 64; ++id) rig.send(Command::SamplerLoad{id, steady(10)});
  const SharedTrack extra = steady(10), no_rate = steady(10, 0.5f, 0);
  rig.send(Command::SamplerLoad{65, extra});
  rig.send(Command::SamplerLoad{66, nullptr});
  rig.render(256);
  for (std::size_t i = 0; i < Mixer::kSamplerSlots; ++i) EXPECT_NE(rig.mixer->sampler_slot(i).id, 65u);
  rig.send(Command::SamplerLoad{3, no_rate});
  rig.render(256);
  EXPECT_NE(rig.mixer->sampler_slot(2).sound, no_rate);
  trash = rig.drain();
  ASSERT_EQ(trash.size(), 2u);
  EXPECT_EQ(std::get<Trash::Sound>(trash[0].kind).sound, extra);
  EXPECT_EQ(std::get<Trash::Sound>(trash[1].kind).sound, no_rate);
}

// When a sampler voice starts, how it repeats and how its repeats fade.
TEST(MixerCommands, SamplerTiming) {
  const float full = 0.5f * kSampler * kMaster;
  {
    // A period of 0.01 s is raised to 0.05 s: a restart every 2400 frames.
    Rig rig;
    rig.send(Command::SamplerLoad{1, steady(100)});
    rig.send(play(1, 0.0f, 0.01f));
    const auto left = rig.render(12000).left();
    EXPECT_EQ(rises(left, 0.1f), (std::vector<std::size_t>{0, 2400, 4800, 7200, 9600}));
    EXPECT_NEAR(left[0], full, 1e-6f);
  }
  {
    // A sound longer than its period fades over the last 3 ms of each one.
    Rig rig;
    rig.send(Command::SamplerLoad{1, steady(48000)});
    rig.send(play(1, 0.0f, 0.05f));
    const auto left = rig.render(4800).left();
    EXPECT_NEAR(left[2400 - 145], full, 1e-6f);
    EXPECT_NEAR(left[2400 - 73], full * 0.5f, 1e-6f);
    EXPECT_EQ(left[2399], 0.0f);
    EXPECT_NEAR(left[2400], full, 1e-6f);
  }
  {
    // A negative delay starts at once; 0.1 s starts 0.1 s minus the output
    // latency later.
    Rig rig;
    rig.mixer->set_output_latency(0.01);
    rig.send(Command::SamplerLoad{1, steady(480)});
    rig.send(Command::SamplerLoad{2, steady(480)});
    rig.send(play(1, -1.0f));
    rig.send(play(2, 0.1f));
    const auto left = rig.render(9600).left();
    EXPECT_EQ(rises(left, 0.1f), (std::vector<std::size_t>{0, 4320}));
    EXPECT_EQ(rig.mixer->busy_sampler_voices(), 0u);  // one-shots end with their sound
  }
}

// A voice routed to a deck joins it after its trim, EQ, filters and effect,
// so it goes through the deck's fader, output gain and cue send; a voice
// without a route reaches the master bus only.
TEST(MixerCommands, SamplerRoutes) {
  struct Case {
    const char* label;
    std::optional<std::size_t> route;
    float master, cue;
  };
  for (const Case c : {Case{"deck 0", 0, 0.5f * kSampler * kFader * kMaster, 0.5f * kSampler * 0.64f},
                       Case{"master", std::nullopt, 0.5f * kSampler * kMaster, 0.0f}}) {
    Rig rig;
    rig.send(Command::Mix{0, 0.0f, -24.0f, -24.0f, -24.0f, 100.0f, 15000.0f, kFader});  // the deck itself is shut
    rig.send(Command::CueSend{0, 1.0f});
    rig.send(Command::SetFx{0, fx::Fx::create("crush", kRate)});
    rig.send(Command::FxParams{0, 1.0f, 1.0f, 0.5f});  // would silence or quantise the deck
    rig.send(Command::SamplerLoad{9, steady(48000)});
    rig.send(play(9, 0.0f, std::nullopt, c.route));
    const auto out = rig.render(9600);
    EXPECT_NEAR(out.left()[9000], c.master, 1e-5f) << c.label;
    EXPECT_NEAR(out.cue_left()[9000], c.cue, 1e-5f) << c.label;
  }
}

// A voice waiting for a deck position starts when the deck gets there, is
// dropped when the deck is already well past it, and gives up after about a
// second when the deck does not move.
TEST(MixerCommands, SamplerCues) {
  const auto silent_song = test::share(test::make_track(4 * kRate, kRate, [](std::size_t) { return std::array<float, 2>{}; }));
  {
    Rig rig;
    rig.send(Command::Attach{0, silent_song, 1});
    rig.send(Command::Play{0, 2});
    rig.send(Command::SamplerLoad{1, steady(480)});
    rig.send(play(1, 0.0f, std::nullopt, std::nullopt, Command::SamplerCue{0, 0.5}));
    const auto left = rig.render(30000).left();
    EXPECT_EQ(rises(left, 0.1f), (std::vector<std::size_t>{24000}));
  }
  {
    Rig rig;
    rig.send(Command::Attach{0, silent_song, 1});
    rig.send(Command::Seek{0, 2.0, 2});
    rig.send(Command::Play{0, 3});
    rig.render(256);
    rig.send(Command::SamplerLoad{1, steady(480)});
    rig.send(play(1, 0.0f, std::nullopt, std::nullopt, Command::SamplerCue{0, 1.0}));
    const auto left = rig.render(9600).left();
    EXPECT_EQ(rig.mixer->busy_sampler_voices(), 0u);
    EXPECT_LT(test::peak(left), 0.01f);
  }
  {
    Rig rig;
    rig.send(Command::Attach{0, silent_song, 1});  // loaded, paused
    rig.send(Command::SamplerLoad{1, steady(480)});
    rig.send(play(1, 0.0f, std::nullopt, std::nullopt, Command::SamplerCue{0, 0.5}));
    rig.render(47872);
    EXPECT_EQ(rig.mixer->busy_sampler_voices(), 1u);
    EXPECT_EQ(rig.mixer->sampler_voice(0).state, SamplerVoice::State::Waiting);
    rig.render(256);
    EXPECT_EQ(rig.mixer->busy_sampler_voices(), 0u);
  }
}

// Stored gains apply to later plays of an id and at once to its voices;
// stopping an id frees its voices at once.
TEST(MixerCommands, SamplerGainAndStop) {
  Rig rig;
  rig.send(Command::SamplerGain{5, 0.5f});  // no sound with this id yet
  rig.send(Command::SamplerLoad{5, steady(48000)});
  rig.send(Command::SamplerLoad{6, steady(48000)});
  rig.send(play(5));
  rig.send(play(6));
  rig.send(Command::SamplerVolume{1.0f});
  auto left = rig.render(4800).left();
  EXPECT_NEAR(left.back(), (0.5f * 0.5f + 0.5f) * kMaster, 1e-4f);
  rig.send(Command::SamplerGain{6, 0.0f});
  left = rig.render(256).left();
  EXPECT_NEAR(left.back(), 0.5f * 0.5f * kMaster, 1e-4f);
  rig.send(Command::SamplerStop{5});
  rig.render(256);
  EXPECT_EQ(rig.mixer->busy_sampler_voices(), 1u);
  rig.send(Command::SamplerStop{6});
  EXPECT_EQ(test::peak(rig.render(256).master), 0.0f);
  EXPECT_EQ(rig.mixer->busy_sampler_voices(), 0u);
  // 17 plays for 16 voices: the last finds none.
  for (int i = 0; i < 17; ++i) rig.send(play(5));
  rig.render(256);
  EXPECT_EQ(rig.mixer->busy_sampler_voices(), 16u);
}

// Unplayable numbers never stick: non-finite samples are silence, and a
// master bus that overflows is dropped before the limiter, whose envelope
// then lets go as usual; the deck afterwards plays at its normal level.
TEST(MixerCommands, NoNaNOrInfinityLatches) {
  Rig rig;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  auto broken = std::make_shared<const decode::Track>(test::make_track(4800, kRate, [&](std::size_t n) {
    return n % 3 == 0 ? std::array<float, 2>{nan, inf} : std::array<float, 2>{0.25f, -inf};
  }));
  rig.send(Command::SamplerLoad{1, broken});
  rig.send(play(1));
  auto out = rig.render(4800);
  EXPECT_TRUE(std::all_of(out.master.begin(), out.master.end(), [](float x) { return std::isfinite(x); }));
  EXPECT_NEAR(out.left()[4000], 0.25f * kSampler * kMaster, 1e-5f);

  // Two voices at the largest float gain overflow the master bus.
  const float huge = std::numeric_limits<float>::max();
  rig.send(Command::SamplerLoad{2, steady(4800, 1.0f)});
  rig.send(Command::SamplerGain{2, huge});
  rig.send(Command::SamplerGain{3, inf});  // refused
  rig.send(play(2));
  rig.send(play(2));
  out = rig.render(4800);
  EXPECT_TRUE(std::all_of(out.master.begin(), out.master.end(), [](float x) { return std::isfinite(x); }));
  EXPECT_TRUE(std::isfinite(rig.mixer->limiter_envelope()));

  // Non-finite strip values are refused.
  rig.send(Command::Mix{0, inf, nan, 0.0f, 0.0f, nan, 10.0f, inf});
  rig.send(Command::Volume{nan});
  rig.send(Command::Attach{0, tone(1000, 3.0, kRate), 1});
  rig.send(Command::Play{0, 2});
  rig.render(48000);
  const auto left = rig.render(9600).left();
  EXPECT_NEAR(test::peak(left), 0.5f * kFader * kMaster, 0.002f);
  EXPECT_EQ(rig.mixer->limiter_envelope(), 0.0f);
}

// Songs and stems through the command ring: whatever a command replaces comes
// back on the trash ring; songs without a rate and commands for decks other
// than 0 and 1 are handed back unused.
TEST(MixerCommands, SongsAndStemsGoBackOnTheTrash) {
  Rig rig;
  const voice::SharedPcm song = tone(1000, 1.0, kRate), mix = tone(1000, 1.0, 44100);
  auto no_rate = std::make_shared<decode::Pcm>(*song);
  no_rate->rate = 0;
  rig.send(Command::Attach{0, song, 1});
  rig.send(Command::Attach{1, no_rate, 1});
  rig.send(Command::Attach{2, song, 1});
  rig.send(Command::SetFx{5, fx::Fx::create("echo", kRate)});
  rig.send(Command::Play{7, 1});
  rig.render(256);
  auto trash = rig.drain();
  EXPECT_EQ(Rig::count<Trash::Song>(trash), 2u);
  EXPECT_EQ(Rig::count<Trash::Effect>(trash), 1u);
  EXPECT_FALSE(rig.mixer->channel(1).voice.has_song());

  rig.send(Command::AttachStems{0, mix, std::make_unique<voice::Stems>(voice::Stems{mix, mix, mix, mix})});
  rig.send(Command::StemGains{0, {0.0f, 1.0f, 1.0f, 1.0f}});
  rig.render(256);
  trash = rig.drain();
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(std::get<Trash::Song>(trash[0].kind).song, song);
  EXPECT_TRUE(rig.mixer->channel(0).voice.has_stems());
  EXPECT_LT(rig.mixer->channel(0).voice.stem_gains()[0], 1.0f);

  rig.send(Command::DetachStems{0, song});
  rig.render(256);
  trash = rig.drain();
  EXPECT_EQ(Rig::count<Trash::Song>(trash), 1u);
  EXPECT_EQ(Rig::count<Trash::Stems>(trash), 1u);

  rig.send(Command::AttachStems{0, mix, std::make_unique<voice::Stems>(voice::Stems{mix, mix, mix, mix})});
  rig.send(Command::Unload{0});
  rig.render(256);
  trash = rig.drain();
  EXPECT_EQ(Rig::count<Trash::Song>(trash), 2u);  // the plain song, then the mix
  EXPECT_EQ(Rig::count<Trash::Stems>(trash), 1u);
  EXPECT_FALSE(rig.mixer->channel(0).voice.has_song());
  trash.clear();
  EXPECT_EQ(song.use_count(), 1);
}

// An effect built for the rate before a device change that overtook it on
// the ring is refused and handed back; the deck keeps the effect it has.
TEST(MixerCommands, AnEffectBuiltForAnotherRateIsRefused) {
  Rig rig;
  rig.send(Command::SetFx{0, fx::Fx::create("echo", kRate)});
  rig.send(Command::SetFx{0, fx::Fx::create("reverb", 44100)});
  rig.render(256);
  ASSERT_NE(rig.mixer->channel(0).effect, nullptr);
  EXPECT_EQ(rig.mixer->channel(0).effect->kind(), fx::Fx::create("echo", kRate)->kind());
  const auto trash = rig.drain();
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(std::get<Trash::Effect>(trash[0].kind).effect->device_rate(), 44100u);
}

// The render thread never frees. The trash ring takes the worst the command
// ring can hand back between two drains: 256 commands that each release a
// song and its stems. Left undrained, the ring fills up: the mixer then
// stops applying commands in that block, leaves the rest queued, and goes on
// once the control side has drained it.
TEST(MixerCommands, TheRenderThreadNeverFreesEvenWhenTheTrashRingFills) {
  std::vector<float> master(512), cue(512);
  auto render_block = [&](Rig& rig) {
    testing::AllocationGuard guard;
    rig.mixer->render(master, cue);
    EXPECT_EQ(guard.frees(), 0u);
    EXPECT_EQ(guard.allocations(), 0u);
  };
  auto stems = [](const voice::SharedPcm& s) { return std::make_unique<voice::Stems>(voice::Stems{s, s, s, s}); };
  {
    SCOPED_TRACE("the worst a full command ring hands back");
    Rig rig;
    std::vector<voice::SharedPcm> songs;
    for (std::size_t i = 0; i < kCommandRingSize; ++i) songs.push_back(tone(440, 0.01, kRate));
    for (const auto& song : songs) rig.send(Command::AttachStems{0, song, stems(song)});
    render_block(rig);  // each attach hands back the song and stems before it
    EXPECT_EQ(rig.mixer->channel(0).voice.song(), songs.back());
    auto trash = rig.drain();
    EXPECT_EQ(trash.size(), 2 * (kCommandRingSize - 1));
    EXPECT_LE(trash.size() + kMostTrashPerCommand, kTrashRingSize);
  }
  {
    SCOPED_TRACE("a trash ring nobody drains");
    Rig rig;
    std::vector<SharedTrack> sounds;
    for (std::size_t i = 0; i < 3 * kCommandRingSize; ++i) sounds.push_back(steady(10));
    std::size_t sent = 0;
    auto send_more = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) rig.send(Command::SamplerLoad{1, sounds[sent++]});
    };
    send_more(kCommandRingSize);
    render_block(rig);
    send_more(kCommandRingSize);
    render_block(rig);
    send_more(kCommandRingSize);
    render_block(rig);  // applied while two entries fit; the rest wait
    std::size_t alive = 0;
    for (const auto& sound : sounds) alive += sound.use_count() > 1 ? 1 : 0;
    EXPECT_EQ(alive, sounds.size());  // nothing was freed
    // The first load filled a free slot; each later one handed a sound back,
    // until one entry of room was left: too little for another command.
    const std::size_t applied = kTrashRingSize;
    EXPECT_EQ(rig.mixer->sampler_slot(0).sound, sounds[applied - 1]);
    EXPECT_EQ(rig.drain().size(), applied - 1);
    render_block(rig);
    EXPECT_EQ(rig.mixer->sampler_slot(0).sound, sounds.back());
    EXPECT_EQ(rig.drain().size(), sounds.size() - applied);
  }
}

// Every one of the 32 kinds of command, as deck control would send them.
std::vector<Command> every_kind(int round, std::set<std::size_t>& kinds) {
  const voice::SharedPcm song = tone(440, 2.0, 44100), mix = tone(440, 2.0, 44100);
  const SharedTrack sound = steady(2400);
  std::vector<Command> c;
  const std::size_t deck = round % 2;
  c.emplace_back(Command::Attach{deck, song, 1});
  c.emplace_back(Command::Attach{1 - deck, song, 1});
  c.emplace_back(Command::Rate{deck, 1.08, true});
  c.emplace_back(Command::Play{deck, 2});
  c.emplace_back(Command::Play{1 - deck, 2});
  c.emplace_back(Command::AttachStems{deck, mix, std::make_unique<voice::Stems>(voice::Stems{mix, mix, mix, mix})});
  c.emplace_back(Command::StemGains{deck, {0.5f, 1.0f, 0.0f, 1.0f}});
  c.emplace_back(Command::Pitch{deck, 1.0});
  c.emplace_back(Command::SeekBy{deck, 0.1, 3});
  c.emplace_back(Command::Seek{deck, 0.5, 4});
  c.emplace_back(Command::Loop{deck, true, 0.5, 0.75});
  c.emplace_back(Command::Mix{deck, 1.2f, 3.0f, -3.0f, 2.0f, 12000.0f, 40.0f, 0.8f});
  c.emplace_back(Command::CueSend{deck, 0.7f});
  c.emplace_back(Command::Output{deck, 0.9f});
  c.emplace_back(Command::SetFx{deck, fx::Fx::create(round % 3 == 0 ? "reverb" : "kick", kRate)});
  c.emplace_back(Command::SetFx{1 - deck, fx::Fx::create("echo", kRate)});
  c.emplace_back(Command::FxParams{deck, 0.8f, 0.6f, 0.5f});
  c.emplace_back(Command::FxHit{deck, 0.01f});
  c.emplace_back(Command::Volume{0.9f});
  c.emplace_back(Command::SamplerLoad{1, sound});
  c.emplace_back(Command::SamplerLoad{1, steady(1200)});
  c.emplace_back(Command::SamplerGain{1, 0.8f});
  c.emplace_back(Command::SamplerPlay{1, 0.0f, 0.1f, deck, std::nullopt});
  c.emplace_back(Command::SamplerPlay{1, 0.01f, std::nullopt, std::nullopt, Command::SamplerCue{deck, 0.6}});
  c.emplace_back(Command::SamplerVolume{0.7f});
  c.emplace_back(Command::Limiter{round % 2 == 0});
  c.emplace_back(Command::HeadsetVolume{0.5f});
  c.emplace_back(Command::HeadsetMix{0.5f, 0.5f});
  c.emplace_back(Command::Reverse{1 - deck, true});
  c.emplace_back(Command::StopTime{1 - deck, 0.3});
  c.emplace_back(Command::Pause{1 - deck, 5});
  c.emplace_back(Command::ScrubStart{1 - deck, 1.0});
  c.emplace_back(Command::ScrubMove{1 - deck, 1.1});
  c.emplace_back(Command::ScrubEnd{1 - deck, 6});
  c.emplace_back(Command::DetachStems{deck, song});
  c.emplace_back(Command::SamplerStop{1});
  c.emplace_back(Command::Unload{1 - deck});
  for (const Command& command : c) kinds.insert(command.kind.index());
  return c;
}

// Rendering takes every kind of command, and whatever they carry or replace,
// without touching the heap: payloads arrive allocated and leave on the
// trash ring.
TEST(MixerCommands, NoAllocationAcrossEveryCommandKind) {
  Rig rig;
  std::set<std::size_t> kinds;
  std::size_t allocations = 0, frees = 0;
  std::vector<float> master(512), cue(512);
  for (int round = 0; round < 6; ++round) {
    std::vector<Command> commands = every_kind(round, kinds);
    // Half before a block, half spread over the blocks that follow.
    std::size_t sent = 0;
    {
      testing::AllocationGuard guard;
      for (int block = 0; block < 40; ++block) {
        for (int k = 0; k < (block == 0 ? 18 : 3) && sent < commands.size(); ++k) {
          ASSERT_TRUE(rig.commands.push(std::move(commands[sent++])));
        }
        rig.mixer->render(master, cue);
      }
      allocations += guard.allocations();
      frees += guard.frees();
    }
    EXPECT_EQ(sent, commands.size());
    rig.drain();
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<Command::Kind>);
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(frees, 0u);
}

}  // namespace
}  // namespace lorvane::audio::mixer
