#include "audio/mixer/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "mixer_rig.h"
#include "render_support.h"

namespace lorvane::audio::mixer {
namespace {

using test::Rig;
using test::tone;
using test::kFader;
using test::kMaster;
using test::kRate;

Command::Mix strip(std::size_t deck, float trim = 1.0f, float high = 0.0f, float mid = 0.0f, float low = 0.0f,
                   float lowpass = 20000.0f, float highpass = 10.0f, float channel = kFader) {
  return {deck, trim, high, mid, low, lowpass, highpass, channel};
}

// A 1 kHz tone of amplitude 0.5 on deck 0 at the default fader and master
// volume peaks at 0.5 × 0.7225 × 0.81 on the master, nothing reaches the
// cue, and the meters show the levels before and after the fader.
TEST(Mixer, DefaultStripLevel) {
  Rig rig;
  rig.send(Command::Attach{0, tone(1000, 2.0, kRate), 3});
  rig.send(Command::Play{0, 4});
  const auto out = rig.render(24000);
  const auto left = out.left();
  EXPECT_NEAR(test::peak(left, 4800), 0.5f * kFader * kMaster, 0.001f);
  EXPECT_NEAR(test::peak(test::channel_of(out.master, 1), 4800), 0.5f * kFader * kMaster, 0.001f);
  EXPECT_NEAR(test::dominant_frequency(left, kRate, 900, 1100, 4800), 1000.0, 0.2);
  EXPECT_EQ(test::peak(out.cue), 0.0f);

  Meters& m = *rig.meters;
  EXPECT_NEAR(m.take_pre_peak(0), 0.5f, 0.002f);
  EXPECT_NEAR(m.take_peak(0), 0.5f * kFader, 0.002f);
  EXPECT_NEAR(m.take_master_peak(), 0.5f * kFader * kMaster, 0.001f);
  EXPECT_EQ(m.take_peak(0), 0.0f);  // taken
  EXPECT_EQ(m.take_peak(1), 0.0f);
  EXPECT_DOUBLE_EQ(m.decks[0].position.load(), 0.5);
  EXPECT_TRUE(m.decks[0].playing.load());
  EXPECT_FALSE(m.decks[1].playing.load());
  EXPECT_EQ(m.decks[0].seq.load(), 4u);
}

// The strip: trim, EQ at its centre frequencies, the two filters and the
// channel fader, each against its analytic gain on a 1 kHz tone.
TEST(Mixer, ChannelStripGains) {
  struct Case {
    const char* label;
    Command::Mix mix;
    float expected_peak;  // on the master
    float tolerance;
  };
  const float base = 0.5f * kFader * kMaster;
  const Case cases[] = {
      {"trim 0.5", strip(0, 0.5f), base * 0.5f, 0.001f},
      {"mid +6 dB", strip(0, 1.0f, 0.0f, 6.0f), base * std::pow(10.0f, 6.0f / 20.0f), 0.002f},
      {"mid -12 dB", strip(0, 1.0f, 0.0f, -12.0f), base * std::pow(10.0f, -12.0f / 20.0f), 0.001f},
      // Second order with Q = 10^(1/20), a factor 5 from the corner: 1 / |1 − 25 + 5j / 1.122| = 0.041.
      {"low-pass at 200 Hz", strip(0, 1.0f, 0, 0, 0, 200.0f), base * 0.041f, 0.0012f},
      {"high-pass at 5 kHz", strip(0, 1.0f, 0, 0, 0, 20000.0f, 5000.0f), base * 0.041f, 0.0012f},
      {"fader 0.25", strip(0, 1.0f, 0, 0, 0, 20000.0f, 10.0f, 0.25f), 0.5f * 0.25f * kMaster, 0.001f},
      {"fader 0", strip(0, 1.0f, 0, 0, 0, 20000.0f, 10.0f, 0.0f), 0.0f, 1e-4f},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.send(Command::Mix{c.mix});
    rig.send(Command::Attach{0, tone(1000, 1.0, kRate), 1});
    rig.send(Command::Play{0, 2});
    const auto left = rig.render(14400).left();
    EXPECT_NEAR(test::peak(left, 9600), c.expected_peak, c.tolerance) << c.label;
  }
}

// The cue bus takes the deck before its fader; the headset hears the cue bus
// and the master in the proportions of the headset mix, at the headset
// volume (0.64 by default).
TEST(Mixer, CueAndHeadsetMix) {
  const float master = 0.5f * kFader * kMaster;
  struct Case {
    const char* label;
    float cue_send;
    float headset_cue, headset_master, headset_volume;
    float fader;
    float expected_cue;
  };
  const Case cases[] = {
      {"cued deck", 1.0f, 1.0f, 0.0f, 0.64f, kFader, 0.5f * 0.64f},
      {"cued deck with its fader down", 1.0f, 1.0f, 0.0f, 0.64f, 0.0f, 0.5f * 0.64f},
      {"master only", 0.0f, 0.0f, 1.0f, 0.64f, kFader, master * 0.64f},
      {"half and half at full volume", 1.0f, 0.5f, 0.5f, 1.0f, kFader, 0.5f * 0.5f + master * 0.5f},
      {"nothing cued", 0.0f, 1.0f, 0.0f, 0.64f, kFader, 0.0f},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.send(Command::Mix{strip(0, 1.0f, 0, 0, 0, 20000.0f, 10.0f, c.fader)});
    rig.send(Command::CueSend{0, c.cue_send});
    rig.send(Command::HeadsetMix{c.headset_cue, c.headset_master});
    rig.send(Command::HeadsetVolume{c.headset_volume});
    rig.send(Command::Attach{0, tone(1000, 1.0, kRate), 1});
    rig.send(Command::Play{0, 2});
    const auto out = rig.render(14400);
    EXPECT_NEAR(test::peak(out.cue_left(), 9600), c.expected_cue, 0.002f) << c.label;
  }
  // The output gain (after the crossfader) takes the deck off the master, not the cue.
  Rig rig;
  rig.send(Command::CueSend{0, 1.0f});
  rig.send(Command::Output{0, 0.0f});
  rig.send(Command::Attach{0, tone(1000, 1.0, kRate), 1});
  rig.send(Command::Play{0, 2});
  const auto out = rig.render(14400);
  EXPECT_LT(test::peak(out.left(), 9600), 1e-4f);
  EXPECT_NEAR(test::peak(out.cue_left(), 9600), 0.5f * 0.64f, 0.002f);
}

// Up to −1.5 dB the limiter leaves the master alone; above, it brings the
// peak down to −1.5 dB plus a twentieth of the excess within milliseconds,
// and lets go over about 120 ms after the loud part ends. A steady level
// from the sampler (straight onto the master bus) shows the law exactly.
TEST(Mixer, LimiterHoldsLoudPeaks) {
  auto steady = std::make_shared<const decode::Track>(
      test::make_track(48000, kRate, [](std::size_t) { return std::array<float, 2>{1.0f, 1.0f}; }));
  // Gain 4 makes a master level of 4 × 0.64 × 0.81 = 2.07 (+6.3 dB).
  const float loud = 4.0f * 0.64f * kMaster;
  const float excess_db = 20.0f * std::log10(loud) + 1.5f;
  const float limited = std::pow(10.0f, (-1.5f + excess_db / 20.0f) / 20.0f);
  auto start = [&](Rig& rig) {
    rig.send(Command::SamplerLoad{1, steady});
    rig.send(Command::SamplerGain{1, 4.0f});
    rig.send(Command::SamplerPlay{1, 0.0f, std::nullopt, std::nullopt, std::nullopt});
  };
  {
    Rig rig;
    rig.send(Command::Limiter{false});
    start(rig);
    EXPECT_NEAR(test::peak(rig.render(4800).left()), loud, 1e-5f);
  }
  Rig rig;
  start(rig);
  const auto left = rig.render(9600).left();
  EXPECT_NEAR(left[0], loud, 0.1f);                                // the first frame gets through
  EXPECT_LT(test::peak(left, 480), limited * 1.01f);              // within 10 ms
  EXPECT_NEAR(test::peak(left, 4800), limited, limited * 1e-4f);  // the limiter's law
  const float at_stop = rig.mixer->limiter_envelope();
  EXPECT_NEAR(at_stop, excess_db * 0.95f, 1e-3f);
  rig.send(Command::SamplerStop{1});
  rig.render(5760);  // 120 ms
  EXPECT_NEAR(rig.mixer->limiter_envelope(), at_stop * std::exp(-1.0f), at_stop * 0.01f);

  // A tone peaking under −1.5 dB passes untouched.
  Rig quiet;
  quiet.send(Command::Mix{strip(0, 2.0f)});  // master peak 0.585
  quiet.send(Command::Attach{0, tone(1000, 1.0, kRate), 1});
  quiet.send(Command::Play{0, 2});
  EXPECT_NEAR(test::peak(quiet.render(9600).left(), 4800), 2.0f * 0.5f * kFader * kMaster, 0.002f);
  EXPECT_EQ(quiet.mixer->limiter_envelope(), 0.0f);
}

// A click played through an echo returns after the echo's delay (one beat of
// 0.5 s at x = 0.5), as loud as the click at power 1.
TEST(Mixer, EchoRepeatsAfterItsDelay) {
  Rig rig;
  rig.send(Command::SetFx{0, fx::Fx::create("echo", kRate)});
  rig.send(Command::FxParams{0, 1.0f, 0.5f, 0.5f});
  rig.render(24064);  // the delay and mix settle
  const auto click = test::share(test::make_track(48000, kRate, [](std::size_t n) {
    return n == 2000 ? std::array<float, 2>{0.9f, 0.9f} : std::array<float, 2>{0.0f, 0.0f};
  }));
  rig.send(Command::Attach{0, click, 1});
  rig.send(Command::Play{0, 2});
  const auto left = rig.render(30000).left();
  std::size_t first = 0, echo = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (i < 20000 && std::fabs(left[i]) > std::fabs(left[first])) first = i;
    if (i >= 20000 && std::fabs(left[i]) > std::fabs(left[echo])) echo = i;
  }
  EXPECT_NEAR(static_cast<double>(first), 2000.0, 1.0);
  EXPECT_EQ(echo, first + 24000);
  // The filters spread a one-frame click a little; the echo repeats it as heard.
  EXPECT_GT(std::fabs(left[first]), 0.3f);
  EXPECT_NEAR(std::fabs(left[echo]), std::fabs(left[first]), 0.005f);
}

// A kick hit 0.25 s ahead at 48 kHz sounds 12000 frames after the block that
// took the command (its first frame is the zero of its sine).
TEST(Mixer, KickSoundsTwelveThousandFramesAfterItsHit) {
  Rig rig;
  rig.send(Command::SetFx{0, fx::Fx::create("kick", kRate)});
  rig.send(Command::FxParams{0, 1.0f, 0.0f, 0.5f});
  rig.render(9728);
  rig.send(Command::FxHit{0, 0.25f});
  const auto left = rig.render(24000).left();
  EXPECT_EQ(test::peak(left, 0, 12001), 0.0f);
  EXPECT_EQ(test::onset(left, 0.0f), 12001u);
  EXPECT_GT(test::peak(left, 12000, 13000), 0.3f);
}

// Replacing effects: of three set within one block the first goes to the
// trash at once, the second fades out and then follows it, the third stays.
TEST(Mixer, EffectsFadeOutAndGoToTheTrash) {
  Rig rig;
  rig.send(Command::SetFx{0, fx::Fx::create("echo", kRate)});
  rig.send(Command::SetFx{0, fx::Fx::create("flanger", kRate)});
  rig.send(Command::SetFx{0, fx::Fx::create("crush", kRate)});
  rig.send(Command::FxParams{0, 1.0f, 0.5f, 0.5f});
  rig.mixer->apply();
  auto trash = rig.drain();
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(std::get<Trash::Effect>(trash[0].kind).effect->kind(), fx::Fx::Kind::Echo);
  EXPECT_EQ(rig.mixer->channel(0).effect->kind(), fx::Fx::Kind::Crush);
  ASSERT_NE(rig.mixer->channel(0).fading, nullptr);
  EXPECT_EQ(rig.mixer->channel(0).fading->kind(), fx::Fx::Kind::Flanger);
  // The flanger never had power: it is silent already and leaves after the
  // first sub-block.
  rig.render(256);
  EXPECT_EQ(rig.mixer->channel(0).fading, nullptr);
  trash = rig.drain();
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(std::get<Trash::Effect>(trash[0].kind).effect->kind(), fx::Fx::Kind::Flanger);

  // No effect: the crusher fades out within a few tens of milliseconds.
  rig.render(4800);
  rig.send(Command::SetFx{0, nullptr});
  rig.render(256);
  EXPECT_EQ(rig.mixer->channel(0).effect, nullptr);
  ASSERT_NE(rig.mixer->channel(0).fading, nullptr);
  rig.render(7200);
  EXPECT_EQ(rig.mixer->channel(0).fading, nullptr);
  trash = rig.drain();
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(std::get<Trash::Effect>(trash[0].kind).effect->kind(), fx::Fx::Kind::Crush);

  // Parameters and hits for a deck without an effect change nothing.
  rig.send(Command::FxParams{0, 1.0f, 1.0f, 0.5f});
  rig.send(Command::FxHit{0, 0.0f});
  EXPECT_EQ(test::peak(rig.render(2560).master), 0.0f);
}

// The reported position lags the voice by the audio still queued (latency ×
// velocity) and never goes below 0; a block without frames still reports.
TEST(Mixer, MetersReportLatencyCompensatedPositions) {
  Rig rig;
  rig.mixer->set_output_latency(0.01);
  rig.send(Command::Attach{1, tone(1000, 4.0, 44100), 5});
  rig.send(Command::Rate{1, 1.25, false});
  rig.send(Command::Play{1, 6});
  rig.render(256);
  EXPECT_EQ(rig.meters->decks[1].position.load(), 0.0);  // would be below 0
  rig.render(48000 - 256);
  const auto& voice = rig.mixer->channel(1).voice;
  EXPECT_NEAR(rig.meters->decks[1].position.load(), voice.position() / 44100.0 - 0.01 * 1.25, 1e-12);
  EXPECT_NEAR(rig.meters->decks[1].position.load(), 1.25 - 0.0125, 1e-4);

  const float peak = rig.meters->decks[1].peak.load();
  EXPECT_GT(peak, 0.0f);
  rig.send(Command::Pause{1, 9});
  rig.mixer->render({}, {});
  EXPECT_FALSE(rig.meters->decks[1].playing.load());
  EXPECT_EQ(rig.meters->decks[1].seq.load(), 9u);
  EXPECT_EQ(rig.meters->decks[1].peak.load(), peak);
  EXPECT_DOUBLE_EQ(rig.meters->decks[1].position.load(), voice.position() / 44100.0 - 0.01 * voice.velocity());
}

// A published position carried on to a reader's instant: at the deck's
// speed from the instant it is heard, never before that instant nor further
// than the horizon past it (a publisher that stalled shows as a deck that
// stopped), not at all while the deck stands still or without a clock, back
// to the loop's start past its end, never below 0.
TEST(Meters, HeardPositionIsCarriedOnToTheReadersInstant) {
  constexpr std::int64_t kMs = 1'000'000;
  constexpr std::int64_t kAt = 5'000 * kMs;
  constexpr std::int64_t kHorizon = 26 * kMs;
  struct Case {
    const char* label;
    HeardPosition heard;
    std::int64_t now_ns;
    double expected;
  };
  const Case cases[] = {
      {"playing at 1.08, 10 ms on", {10.0, kAt, 1.08, kHorizon}, kAt + 10 * kMs, 10.0108},
      {"playing at 0.94, 10 ms on", {10.0, kAt, 0.94, kHorizon}, kAt + 10 * kMs, 10.0094},
      {"at the instant itself", {10.0, kAt, 1.08, kHorizon}, kAt, 10.0},
      {"a reader's instant before it", {10.0, kAt, 1.08, kHorizon}, kAt - 3 * kMs, 10.0},
      {"just within the horizon", {10.0, kAt, 1.0, kHorizon}, kAt + 25 * kMs, 10.025},
      {"stale: held at the horizon", {10.0, kAt, 1.0, kHorizon}, kAt + 900 * kMs, 10.026},
      {"no horizon: as published", {10.0, kAt, 1.0, 0}, kAt + 10 * kMs, 10.0},
      {"stopped", {10.0, kAt, 0.0, kHorizon}, kAt + 10 * kMs, 10.0},
      {"no clock (offline)", {10.0, 0, 1.0, kHorizon}, kAt + 10 * kMs, 10.0},
      {"braking", {10.0, kAt, 0.5, kHorizon}, kAt + 20 * kMs, 10.01},
      {"reverse", {10.0, kAt, -1.0, kHorizon}, kAt + 20 * kMs, 9.98},
      {"reverse, never below 0", {0.005, kAt, -1.0, kHorizon}, kAt + 20 * kMs, 0.0},
      {"a loop's end wraps to its start", {5.995, kAt, 1.0, kHorizon, 4.0, 6.0}, kAt + 20 * kMs, 4.015},
      {"before a loop's end", {5.985, kAt, 1.0, kHorizon, 4.0, 6.0}, kAt + 10 * kMs, 5.995},
      {"a loop ahead is entered", {3.995, kAt, 1.0, kHorizon, 4.0, 6.0}, kAt + 20 * kMs, 4.015},
      {"no loop past its end", {5.995, kAt, 1.0, kHorizon, 0.0, 0.0}, kAt + 20 * kMs, 6.015},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.heard.at(c.now_ns), c.expected, 1e-9) << c.label;
}

// A reader never sees half of one publication and half of another: each
// publication's fields are all the same number, and every read must be too.
TEST(Meters, AReaderGetsOnePublicationWhole) {
  Meters meters;
  auto& deck = meters.decks[0];
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::int64_t k = 1; k <= 200'000; ++k) {
      const double x = static_cast<double>(k);
      deck.publish(HeardPosition{x, k, x, k, x, x});
    }
    done.store(true);
  });
  std::uint64_t torn = 0, reads = 0;
  do {
    const HeardPosition h = deck.heard();
    const double x = h.position;
    if (static_cast<double>(h.heard_ns) != x || h.speed != x || static_cast<double>(h.horizon_ns) != x ||
        h.loop_start != x || h.loop_end != x) {
      ++torn;
    }
    ++reads;
  } while (!done.load());
  writer.join();
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
  EXPECT_EQ(deck.heard().position, 200'000.0);
}

// What the mixer publishes with each deck's position: the instant it is
// heard and how far readers may carry it on (as the render loop set them;
// none offline), the deck's speed (0 once paused) and its loop.
TEST(Mixer, MetersPublishTheHeardInstantSpeedAndLoop) {
  Rig rig;
  rig.send(Command::Attach{1, tone(1000, 4.0, 44100), 5});
  rig.send(Command::Rate{1, 1.08, true});
  rig.send(Command::Play{1, 6});
  rig.render(4800);
  HeardPosition h = rig.meters->decks[1].heard();
  EXPECT_EQ(h.heard_ns, 0);  // offline: no instant
  EXPECT_EQ(h.at(123'000'000'000), h.position);

  rig.mixer->set_output_latency(0.02);
  rig.mixer->set_heard_instant(7'000'000'000, 26'000'000);
  rig.send(Command::Loop{1, true, 1.0, 2.0});
  rig.render(256);
  const auto& voice = rig.mixer->channel(1).voice;
  h = rig.meters->decks[1].heard();
  EXPECT_NEAR(h.position, voice.position() / 44100.0 - 0.02 * 1.08, 1e-12);
  EXPECT_EQ(h.heard_ns, 7'000'000'000);
  EXPECT_EQ(h.horizon_ns, 26'000'000);
  EXPECT_DOUBLE_EQ(h.speed, 1.08);
  EXPECT_DOUBLE_EQ(h.loop_start, 1.0);
  EXPECT_DOUBLE_EQ(h.loop_end, 2.0);
  EXPECT_NEAR(h.at(7'010'000'000), h.position + 0.0108, 1e-9);

  // A paused deck brakes: it moves on, slower and slower, until it stands.
  rig.send(Command::Loop{1, false, 1.0, 2.0});
  rig.send(Command::StopTime{1, 0.1});
  rig.send(Command::Pause{1, 7});
  rig.render(256);
  h = rig.meters->decks[1].heard();
  EXPECT_GT(h.speed, 0.0);
  EXPECT_LT(h.speed, 1.08);
  rig.render(48000);
  h = rig.meters->decks[1].heard();
  EXPECT_EQ(h.speed, 0.0);
  EXPECT_EQ(h.loop_end, h.loop_start);
  EXPECT_EQ(h.at(7'010'000'000), h.position);
}

// The deck meters keep the seq values of the voice: the one of the last
// transport command and the one current when the song last ended.
TEST(Mixer, MetersReportTheEndOfTheSong) {
  Rig rig;
  rig.send(Command::Attach{0, tone(1000, 0.2, kRate), 1});
  rig.send(Command::Play{0, 2});
  rig.render(12000);
  EXPECT_FALSE(rig.meters->decks[0].playing.load());
  EXPECT_EQ(rig.meters->decks[0].ended_seq.load(), 2u);
  EXPECT_EQ(rig.meters->decks[0].seq.load(), 2u);
}

// The same rate keeps everything; another rate rebuilds the voices and the
// limiter and drops the effects; a rate of 0 is refused.
TEST(Mixer, DeviceRateChange) {
  Rig rig;
  rig.send(Command::SetFx{0, fx::Fx::create("echo", kRate)});
  rig.send(Command::SetFx{1, fx::Fx::create("reverb", kRate)});
  rig.send(Command::Attach{0, tone(1000, 1.0, 44100), 1});
  rig.send(Command::Play{0, 2});
  rig.render(2560);
  rig.mixer->set_device_rate(kRate);
  EXPECT_NE(rig.mixer->channel(0).effect, nullptr);
  rig.mixer->set_device_rate(0);
  EXPECT_EQ(rig.mixer->device_rate(), kRate);
  auto [commands_in, commands_out] = rt::make_ring<Command>(kCommandRingSize);
  auto [trash_in, trash_out] = rt::make_ring<Trash>(kTrashRingSize);
  EXPECT_THROW(Mixer(0, std::move(commands_out), std::move(trash_in), rig.meters), std::invalid_argument);
  rig.mixer->set_device_rate(44100);
  EXPECT_EQ(rig.mixer->device_rate(), 44100u);
  EXPECT_EQ(rig.mixer->channel(0).effect, nullptr);
  EXPECT_EQ(rig.mixer->channel(1).effect, nullptr);
  EXPECT_EQ(rig.mixer->channel(0).voice.device_rate(), 44100u);
  EXPECT_TRUE(rig.mixer->channel(0).voice.playing());
  // The song now plays frame for frame, still at 1 kHz.
  const auto left = rig.render(22050).left();
  EXPECT_NEAR(test::frequency(left, 44100, 4410), 1000.0, 0.5);
}

// Unloading everything applies what is queued first, then empties the decks
// and the sampler, handing what they held to the caller; sounds and settings
// stay.
TEST(Mixer, UnloadAll) {
  Rig rig;
  auto sound = std::make_shared<const decode::Track>(test::tone_track(440, 0.5, kRate));
  rig.send(Command::SamplerLoad{7, sound});
  rig.send(Command::SamplerPlay{7, 0.0f, 0.2f, std::nullopt, std::nullopt});
  rig.send(Command::Attach{0, tone(1000, 1.0, kRate), 1});
  rig.send(Command::SetFx{0, fx::Fx::create("echo", kRate)});
  rig.send(Command::Play{0, 2});
  rig.send(Command::Volume{0.5f});
  rig.render(2560);
  const voice::SharedPcm queued = tone(500, 1.0, kRate);
  rig.send(Command::Attach{1, queued, 3});
  std::vector<Trash> garbage = rig.mixer->unload_all();
  EXPECT_FALSE(rig.mixer->channel(0).voice.has_song());
  EXPECT_FALSE(rig.mixer->channel(1).voice.has_song());
  EXPECT_FALSE(rig.mixer->channel(0).voice.playing());
  EXPECT_EQ(rig.mixer->channel(0).effect, nullptr);
  EXPECT_EQ(rig.mixer->busy_sampler_voices(), 0u);
  EXPECT_EQ(rig.mixer->sampler_slot(0).sound, sound);
  // Both decks' songs and the echo come back to the caller, not on the ring.
  EXPECT_EQ(test::Rig::count<Trash::Song>(garbage), 2u);
  EXPECT_EQ(test::Rig::count<Trash::Effect>(garbage), 1u);
  EXPECT_EQ(queued.use_count(), 2);
  garbage.clear();
  EXPECT_EQ(queued.use_count(), 1);
  EXPECT_TRUE(rig.drain().empty());
  // Only the strip filters' tails are left.
  EXPECT_LT(test::peak(rig.render(2560).master, 960), 1e-3f);
}


// A deck that stops rings out through its strip; once all of it is exactly
// quiet the mixer skips it instead of running silence through it. What
// comes out must be what running every sub-block in full gives, bit for bit
// (master, cue and meters), through the tail, the silence and the deck
// playing again. Deck 1 holds a song and stands still throughout.
namespace ring_out {

struct Case {
  const char* name;
  std::function<void(Rig&)> before_play;  // set up before deck 0 plays
  std::function<void(Rig&)> stop;         // at 0.5 s
  std::function<void(Rig&)> later;        // at 1.5 s, in the silence
};

struct Heard {
  std::vector<float> master, cue, peaks;
};

Heard run(const Case& c, bool skip) {
  Rig rig;
  rig.mixer->set_skip_silence(skip);
  Heard heard;
  auto render = [&](double seconds) {
    const auto blocks = static_cast<std::size_t>(seconds * kRate / Rig::kBlock);
    for (std::size_t b = 0; b < blocks; ++b) {
      const Rig::Output out = rig.render(Rig::kBlock);
      heard.master.insert(heard.master.end(), out.master.begin(), out.master.end());
      heard.cue.insert(heard.cue.end(), out.cue.begin(), out.cue.end());
      for (std::size_t deck = 0; deck < 2; ++deck) {
        heard.peaks.push_back(rig.meters->take_pre_peak(deck));
        heard.peaks.push_back(rig.meters->take_peak(deck));
      }
      heard.peaks.push_back(rig.meters->take_master_peak());
      rig.drain();
    }
  };
  rig.send(Command::Attach{0, tone(440.0, 8.0, 44100), 1});
  rig.send(Command::Attach{1, tone(660.0, 8.0, 44100), 1});
  rig.send(Command::CueSend{0, 1.0f});
  rig.send(Command::HeadsetMix{1.0f, 0.5f});
  if (c.before_play) c.before_play(rig);
  rig.send(Command::Play{0, 2});
  render(0.5);
  c.stop(rig);
  render(1.0);
  if (c.later) c.later(rig);
  render(3.0);
  // An idle engine asks a sound server for larger pieces, less often.
  EXPECT_EQ(rig.mixer->silent(), skip) << c.name;
  rig.send(Command::Play{0, 4});
  render(0.5);
  EXPECT_FALSE(rig.mixer->silent()) << c.name;
  if (skip) {
    EXPECT_GT(rig.mixer->skipped_sub_blocks(0), 0u) << c.name << ": deck 0 never rang out";
    EXPECT_GT(rig.mixer->skipped_sub_blocks(1), 0u) << c.name;
  } else {
    EXPECT_EQ(rig.mixer->skipped_sub_blocks(0) + rig.mixer->skipped_sub_blocks(1), 0u);
  }
  return heard;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

void pause(Rig& rig) { rig.send(Command::Pause{0, 3}); }

void effect_off(Rig& rig) { rig.send(Command::SetFx{0, nullptr}); }

}  // namespace ring_out

TEST(Mixer, SkippingARungOutDeckChangesNoBit) {
  using ring_out::Case;
  const std::vector<Case> cases = {
      {"a pause that brakes", nullptr, ring_out::pause, nullptr},
      {"a pause at once", [](Rig& r) { r.send(Command::StopTime{0, 0.0}); }, ring_out::pause, nullptr},
      {"an echo tail, then the effect off",
       [](Rig& r) {
         r.send(Command::SetFx{0, fx::Fx::create("echo", kRate)});
         r.send(Command::FxParams{0, 0.8f, 0.0f, 0.25f});
       },
       ring_out::pause, ring_out::effect_off},
      {"a reverb tail, then the effect off",
       [](Rig& r) {
         r.send(Command::SetFx{0, fx::Fx::create("reverb", kRate)});
         r.send(Command::FxParams{0, 0.8f, 0.5f, 0.5f});
       },
       ring_out::pause, ring_out::effect_off},
      {"a resonant low-pass, a cut and a boost",
       [](Rig& r) { r.send(Command::Mix{0, 1.0f, 6.0f, -20.0f, 9.0f, 300.0f, 10.0f, kFader}); }, ring_out::pause,
       nullptr},
      {"filters and trim moving while the tail rings", nullptr,
       [](Rig& r) {
         ring_out::pause(r);
         r.send(Command::Mix{0, 0.5f, 0.0f, 0.0f, 0.0f, 900.0f, 400.0f, kFader});
       },
       nullptr},
      {"key lock at 1.08", [](Rig& r) { r.send(Command::Rate{0, 1.08, true}); }, ring_out::pause, nullptr},
      {"key lock with a key shift, unloaded",
       [](Rig& r) {
         r.send(Command::Rate{0, 0.94, true});
         r.send(Command::Pitch{0, 2.0});
       },
       [](Rig& r) { r.send(Command::Unload{0}); },
       [](Rig& r) { r.send(Command::Attach{0, tone(440.0, 8.0, 44100), 5}); }},
      {"a sampler pad on the deck in the silence",
       [](Rig& r) { r.send(Command::SamplerLoad{7, std::make_shared<const decode::Track>(test::tone_track(880.0, 0.2, 44100))}); },
       ring_out::pause,
       [](Rig& r) { r.send(Command::SamplerPlay{7, 0.1f, std::nullopt, std::size_t{0}, std::nullopt}); }},
      {"gains moved in the silence, some below 0", nullptr, ring_out::pause,
       [](Rig& r) {
         r.send(Command::Mix{0, -1.0f, 0.0f, 0.0f, 0.0f, 20000.0f, 10.0f, 0.3f});
         r.send(Command::Mix{1, 1.0f, 0.0f, 0.0f, 0.0f, 20000.0f, 10.0f, 0.0f});
         r.send(Command::Output{1, -1.0f});
         r.send(Command::CueSend{0, -0.5f});
         r.send(Command::Volume{0.5f});
         r.send(Command::HeadsetVolume{0.3f});
       }},
      {"the limiter off", [](Rig& r) { r.send(Command::Limiter{false}); }, ring_out::pause, nullptr},
  };
  for (const Case& c : cases) {
    const ring_out::Heard skipped = ring_out::run(c, true), full = ring_out::run(c, false);
    EXPECT_TRUE(ring_out::same_bits(skipped.master, full.master)) << c.name << ": master";
    EXPECT_TRUE(ring_out::same_bits(skipped.cue, full.cue)) << c.name << ": cue";
    EXPECT_TRUE(ring_out::same_bits(skipped.peaks, full.peaks)) << c.name << ": meters";
    // The deck was heard, and again after the silence.
    EXPECT_GT(test::peak(full.master, 0, kRate), 0.1f) << c.name;
    EXPECT_GT(test::peak(full.master, full.master.size() - kRate / 2), 0.05f) << c.name;
  }
}

// The decks' strips run side by side, but each deck is heard as if it ran
// alone: deck 0 (key lock at 0.97, its own EQ, trim and filters, then its
// fader and trim moving) gives the same master and cue, bit for bit, whether
// deck 1 stands empty or plays exact silence beside it through a strip tuned
// otherwise (whose zeros change no bit of the sums).
TEST(Mixer, ADeckSoundsTheSameWhetherOrNotTheOtherPlays) {
  auto silence = std::make_shared<decode::Pcm>();
  silence->rate = 48000;
  silence->scale = 1.0f / 32768.0f;
  silence->samples.assign(2 * 4 * 48000, 0);
  auto run = [&](bool other_plays) {
    Rig rig;
    rig.send(Command::Attach{0, tone(440.0, 4.0, 44100), 1});
    rig.send(Command::Rate{0, 0.97, true});
    rig.send(Command::Mix{0, 0.8f, 4.0f, -6.0f, 3.0f, 9000.0f, 60.0f, kFader});
    rig.send(Command::CueSend{0, 1.0f});
    rig.send(Command::HeadsetMix{1.0f, 0.5f});
    if (other_plays) {
      rig.send(Command::Attach{1, silence, 1});
      rig.send(Command::Mix{1, 1.3f, -9.0f, 5.0f, -2.0f, 2500.0f, 300.0f, kFader});
      rig.send(Command::CueSend{1, 1.0f});
      rig.send(Command::Play{1, 2});
    }
    rig.send(Command::Play{0, 2});
    Rig::Output out = rig.render(kRate);
    rig.send(Command::Mix{0, 0.6f, 4.0f, -6.0f, 3.0f, 9000.0f, 60.0f, 0.4f});
    const Rig::Output more = rig.render(kRate);
    out.master.insert(out.master.end(), more.master.begin(), more.master.end());
    out.cue.insert(out.cue.end(), more.cue.begin(), more.cue.end());
    EXPECT_EQ(rig.mixer->channel(1).voice.playing(), other_plays);
    EXPECT_EQ(rig.mixer->skipped_sub_blocks(1) > 0, !other_plays);
    return out;
  };
  const Rig::Output alone = run(false), beside = run(true);
  EXPECT_GT(test::peak(alone.master), 0.1f);
  ASSERT_EQ(alone.master.size(), beside.master.size());
  EXPECT_EQ(std::memcmp(alone.master.data(), beside.master.data(), alone.master.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(alone.cue.data(), beside.cue.data(), alone.cue.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace lorvane::audio::mixer
