#include "audio/voice/voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "audio/dsp/sinc_table.h"
#include "render_support.h"
#include "support/alloc_guard.h"

namespace lorvane::audio::voice {
namespace {

using test::tone;
constexpr std::uint32_t kDevice = 48000;

// Renders `frames` frames in sub-blocks of 128, as the mixer does.
std::vector<float> render(Voice& v, std::size_t frames) {
  std::vector<float> out(2 * frames);
  for (std::size_t done = 0; done < frames; done += 128) {
    v.render(out.data() + 2 * done, std::min<std::size_t>(128, frames - done));
  }
  return out;
}

// A loud song of exactly `frames` frames.
SharedPcm share_frames(std::size_t frames) {
  return test::share(test::make_track(frames, kDevice, [](std::size_t) { return std::array<float, 2>{0.9f, -0.9f}; }));
}

bool all_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

TEST(SincTable, KnownEntries) {
  const auto& t = dsp::sinc_table::TABLE;
  EXPECT_EQ(t[0], 1.0f);
  EXPECT_NEAR(t[512], 0.0f, 1e-6f);   // first zero crossing
  EXPECT_NEAR(t[4096], 0.0f, 1e-6f);  // window end
  EXPECT_EQ(t[4097], 0.0f);
  // x = 0.5: Blackman(0.5 of 8) × sin(π/2) / (π/2).
  const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * 0.5 / 8) + 0.08 * std::cos(2 * std::numbers::pi * 0.5 / 8);
  EXPECT_NEAR(t[256], window * 2.0 / std::numbers::pi, 1e-6);
  // Catmull-Rom reproduces a straight line and passes through its points.
  EXPECT_FLOAT_EQ(cubic(0, 1, 2, 3, 0.5f), 1.5f);
  EXPECT_FLOAT_EQ(cubic(4, -2, 7, 1, 0.0f), -2.0f);
}

// Without a song nothing moves and nothing sounds, whatever the deck is told;
// neither does a song too short to play.
TEST(Voice, EmptyDeckAndTinySongsAreHarmless) {
  EXPECT_THROW(Voice(0), std::invalid_argument);
  Voice v(kDevice);
  v.play(1);
  v.seek(5.0, 2);
  EXPECT_EQ(v.position(), 0.0);
  v.seek_by(-3.0, 3);
  EXPECT_EQ(v.position(), 0.0);
  v.set_loop(true, 1.0, 0.5);
  auto out = render(v, 512);
  EXPECT_EQ(test::peak(out), 0.0f);
  EXPECT_EQ(v.position(), 0.0);
  v.scrub_start(2.0);
  const double held = v.position();
  out = render(v, 512);
  EXPECT_EQ(test::peak(out), 0.0f);
  EXPECT_EQ(v.position(), held);
  v.scrub_end(4);

  for (std::size_t frames : {0u, 1u, 2u, 3u}) {
    Voice tiny(kDevice);
    tiny.attach(share_frames(frames), 1);
    tiny.play(2);
    out = render(tiny, 300);
    tiny.seek(10.0, 3);
    EXPECT_GE(tiny.position(), 0.0) << frames;
    EXPECT_LE(tiny.position(), std::max<double>(frames, 1)) << frames;
    tiny.seek_by(-10.0, 4);
    EXPECT_EQ(tiny.position(), 0.0) << frames;
    tiny.set_loop(true, 0.0, 0.00001);
    tiny.play(5);
    auto more = render(tiny, 300);
    tiny.scrub_start(0.0);
    tiny.scrub_move(1.0);
    auto scrubbed = render(tiny, 300);
    tiny.scrub_end(6);
    auto flung = render(tiny, 300);
    EXPECT_EQ(test::peak(out), 0.0f) << frames;
    EXPECT_EQ(test::peak(more), 0.0f) << frames;
    EXPECT_TRUE(all_finite(scrubbed) && all_finite(flung)) << frames;
    EXPECT_TRUE(std::isfinite(tiny.position()) && std::isfinite(tiny.velocity())) << frames;
  }
}

// At rate 1 with a song at the device rate, the voice reads one song frame
// per output frame through the cubic path, which at whole positions gives
// the song's own samples. The first frame (position 0) is silent and the
// sound fades in over 4 ms.
TEST(Voice, PlaysTheSongFrameForFrame) {
  Voice v(kDevice);
  const SharedPcm song = tone(1000, 1.0, kDevice);
  v.attach(song, 1);
  v.play(2);
  const auto out = render(v, 1024);
  EXPECT_EQ(v.position(), 1024.0);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  const float fade_step = 1.0f / (0.004f * kDevice);
  for (std::size_t k = 1; k < 1024; ++k) {
    const float expected = static_cast<float>(song->samples[2 * k]) * song->scale * std::min((k + 1) * fade_step, 1.0f);
    ASSERT_NEAR(out[2 * k], expected, 1e-6f) << k;
  }
  EXPECT_EQ(v.fade(), 1.0f);
}

// Pitch and position follow the speed: the cubic path below 1.02×, the
// windowed sinc above, and a song at another rate than the device keeps its
// own pitch and speed.
TEST(Voice, SpeedChangesPitchAndAdvance) {
  struct Case {
    const char* label;
    double rate;
    std::uint32_t song_rate;
    bool reverse;
  };
  for (const Case c : {Case{"half speed", 0.5, 48000, false}, Case{"normal", 1.0, 48000, false},
                       Case{"1.5x sinc", 1.5, 48000, false}, Case{"double sinc", 2.0, 48000, false},
                       Case{"song at 44100", 1.0, 44100, false}, Case{"reverse", 1.0, 48000, true}}) {
    Voice v(kDevice);
    v.attach(tone(1000, 4.0, c.song_rate), 1);
    v.set_rate(c.rate, false);
    v.seek(c.reverse ? 3.0 : 0.0, 2);
    v.set_reverse(c.reverse);
    v.play(3);
    const double start = v.position();
    const std::size_t frames = 24000;
    const auto left = test::channel_of(render(v, frames), 0);
    const double x = static_cast<double>(c.song_rate) / kDevice;
    const double expected_advance = (c.reverse ? -1.0 : 1.0) * c.rate * x * frames;
    EXPECT_NEAR(v.position() - start, expected_advance, 2.0) << c.label;
    EXPECT_NEAR(test::frequency(left, kDevice, 1000), 1000.0 * c.rate, 1.0) << c.label;
    EXPECT_NEAR(test::peak(left, 1000), 0.5, 0.01) << c.label;
  }
}

// Above 1.02× the sinc path low-passes the song below the new Nyquist
// frequency: an 18 kHz tone played at twice its speed (36 kHz) does not fold
// back into the audible band, as plain interpolation would fold it to 12 kHz.
TEST(Voice, FastPlaybackDoesNotAlias) {
  Voice v(kDevice);
  v.attach(tone(18000, 2.0, kDevice), 1);
  v.set_rate(2.0, false);
  v.play(1);
  const auto left = test::channel_of(render(v, 20000), 0);
  EXPECT_LT(test::rms(left, 1000), 0.5 / std::sqrt(2.0) * 0.01);  // below -40 dB
}

TEST(Voice, PauseBrakesOverTheStopTime) {
  // Stop time 0: silent from the next frame.
  {
    Voice v(kDevice);
    v.attach(tone(1000, 2.0, kDevice), 1);
    v.set_stop_time(0.0);
    v.play(1);
    render(v, 4800);
    v.pause(2);
    const auto out = render(v, 256);
    EXPECT_EQ(v.velocity(), 0.0);
    EXPECT_EQ(test::peak(out), 0.0f);
  }
  // Stop time 0.5 s: about 0.8 % of the speed after 0.5 s, silent and at rest
  // once it is below the settling margin.
  {
    Voice v(kDevice);
    v.attach(tone(1000, 4.0, kDevice), 1);
    v.set_stop_time(0.5);
    v.play(1);
    render(v, 4800);
    v.pause(2);
    render(v, 24000);
    EXPECT_NEAR(v.velocity(), std::exp(-4.8), 0.0005);
    EXPECT_FALSE(v.playing());
    render(v, 4800);
    EXPECT_EQ(v.velocity(), 0.0);
    const double at_rest = v.position();
    EXPECT_EQ(test::peak(render(v, 512)), 0.0f);
    EXPECT_EQ(v.position(), at_rest);
  }
}

TEST(Voice, StopsAtTheEndAndRecordsTheSeq) {
  Voice v(kDevice);
  v.attach(tone(1000, 0.5, kDevice), 1);
  v.seek(0.4, 7);
  v.play(8);
  render(v, 6000);
  EXPECT_FALSE(v.playing());
  EXPECT_EQ(v.velocity(), 0.0);
  EXPECT_EQ(v.ended_seq(), 8u);
  // The end is noticed after the block that reached it.
  EXPECT_GE(v.position(), 24000.0 - 3.0);
  EXPECT_LT(v.position(), 24000.0 - 3.0 + 128.0);
  // It stays there, silent, until told otherwise.
  const double end = v.position();
  EXPECT_EQ(test::peak(render(v, 512)), 0.0f);
  EXPECT_EQ(v.position(), end);
}

TEST(Voice, LoopWrapsForwards) {
  Voice v(kDevice);
  v.attach(tone(1000, 4.0, kDevice), 1);
  v.set_loop(true, 1.0, 2.0);
  EXPECT_EQ(v.loop_start(), 48000.0);
  EXPECT_EQ(v.loop_end(), 96000.0);
  v.seek(95990.0 / kDevice, 1);
  v.play(2);
  render(v, 20);  // reaches the end after 10 frames
  EXPECT_DOUBLE_EQ(v.position(), 48010.0);
  // A position far past the end lands by the remainder of the loop length.
  v.seek(3.0, 3);
  render(v, 1);
  EXPECT_DOUBLE_EQ(v.position(), 48001.0);
  // Off: plays on past the end.
  v.set_loop(false, 0, 0);
  v.seek(95990.0 / kDevice, 4);
  render(v, 20);
  EXPECT_DOUBLE_EQ(v.position(), 96010.0);
}

TEST(Voice, ScratchingJumpsOrSteersAndFlingsBack) {
  Voice v(kDevice);
  v.attach(tone(1000, 10.0, kDevice), 1);
  v.play(1);
  render(v, 128);
  // 1 s away: jumps at once.
  v.scrub_start(1.0);
  EXPECT_EQ(v.position(), 48000.0);
  EXPECT_EQ(v.velocity(), 0.0);
  render(v, 2560);
  EXPECT_NEAR(v.position(), 48000.0, 50.0);
  // 0.2 s away: steers there without a jump.
  v.scrub_move(1.2);
  double last = v.position();
  double fastest = 0.0;
  for (int block = 0; block < 150; ++block) {
    render(v, 128);
    EXPECT_LT(v.position() - last, 8.0 * 128 + 1e-9);
    last = v.position();
    fastest = std::max(fastest, std::fabs(v.velocity()));
  }
  EXPECT_NEAR(v.position(), 1.2 * kDevice, 100.0);
  EXPECT_LE(fastest, 8.0);
  // A target far away: the speed is limited to 8×.
  v.scrub_move(9.0);
  for (int block = 0; block < 60; ++block) {
    render(v, 128);
    ASSERT_LE(std::fabs(v.velocity()), 8.0 + 1e-9);
  }
  EXPECT_NEAR(v.velocity(), 8.0, 1e-9);
  // Released while playing: glides back to the set speed.
  v.scrub_end(2);
  EXPECT_TRUE(v.flinging());
  EXPECT_NEAR(v.velocity(), 8.0, 1e-9);
  render(v, 48000);
  EXPECT_FALSE(v.flinging());
  EXPECT_EQ(v.velocity(), 1.0);
  EXPECT_EQ(v.seq(), 2u);
  // Released while paused: glides to standstill.
  v.pause(3);
  v.scrub_start(v.position() / kDevice + 0.1);
  render(v, 1280);
  EXPECT_GT(v.velocity(), 0.0);
  v.scrub_end(4);
  render(v, 96000);
  EXPECT_EQ(v.velocity(), 0.0);
  EXPECT_FALSE(v.flinging());
}

// Gains of 1 play the song itself; other gains play the weighted stems,
// reached smoothly over a few blocks.
TEST(Voice, StemGainsChooseBetweenSongAndStems) {
  Voice v(kDevice);
  v.attach(tone(1000, 2.0, kDevice), 1);  // the "sum": a tone none of the stems has
  auto stems = std::make_unique<Stems>(Stems{tone(200, 2.0, kDevice), tone(300, 2.0, kDevice), tone(500, 2.0, kDevice),
                                             tone(700, 2.0, kDevice)});
  v.attach_stems(tone(1000, 2.0, kDevice), std::move(stems));
  v.play(2);
  auto left = test::channel_of(render(v, 9600), 0);
  EXPECT_NEAR(test::amplitude_at(left, 1000, kDevice, 1200), 0.5, 0.01);
  EXPECT_LT(test::amplitude_at(left, 500, kDevice, 1200), 0.01);

  v.set_stem_gains({0.0f, 0.0f, 1.0f, 0.0f});
  render(v, 128);
  EXPECT_FLOAT_EQ(v.stem_gains()[0], 0.65f);
  render(v, 128 * 40);
  left = test::channel_of(render(v, 9600), 0);
  EXPECT_NEAR(test::amplitude_at(left, 500, kDevice), 0.5, 0.01);
  EXPECT_LT(test::amplitude_at(left, 1000, kDevice), 0.01);
  EXPECT_LT(test::amplitude_at(left, 200, kDevice), 0.01);
}

// Stems change the song but not the place in it: the position keeps its
// time when the song's rate differs, and so does the loop.
TEST(Voice, AttachingStemsKeepsThePlaceInSeconds) {
  Voice v(kDevice);
  const SharedPcm first = tone(1000, 3.0, kDevice);
  v.attach(first, 1);
  v.set_loop(true, 1.0, 2.0);
  v.seek(1.5, 2);
  const SharedPcm mix = tone(1000, 3.0, 44100);
  auto stems = std::make_unique<Stems>(Stems{mix, mix, mix, mix});
  Stems* stems_address = stems.get();
  Released r = v.attach_stems(mix, std::move(stems));
  EXPECT_EQ(r.song, first);
  EXPECT_EQ(r.stems, nullptr);
  EXPECT_DOUBLE_EQ(v.position(), 1.5 * 44100);
  EXPECT_DOUBLE_EQ(v.loop_start(), 44100.0);
  EXPECT_DOUBLE_EQ(v.loop_end(), 2.0 * 44100);
  EXPECT_TRUE(v.has_stems());

  const SharedPcm plain = tone(1000, 3.0, kDevice);
  r = v.detach_stems(plain);
  EXPECT_EQ(r.song, mix);
  EXPECT_EQ(r.stems.get(), stems_address);
  EXPECT_FALSE(v.has_stems());
  EXPECT_DOUBLE_EQ(v.position(), 1.5 * kDevice);

  // A new song starts at 0 and hands back the old song and stems.
  v.attach_stems(mix, std::make_unique<Stems>(Stems{mix, mix, mix, mix}));
  r = v.attach(first, 3);
  EXPECT_EQ(r.song, mix);
  EXPECT_NE(r.stems, nullptr);
  EXPECT_EQ(v.position(), 0.0);
  r = v.unload();
  EXPECT_EQ(r.song, first);
  EXPECT_FALSE(v.has_song());
}

// A song or stems without a sample rate are handed straight back.
TEST(Voice, RefusesAudioWithoutARate) {
  Voice v(kDevice);
  const SharedPcm good = tone(1000, 1.0, kDevice);
  v.attach(good, 1);
  auto bad = std::make_shared<decode::Pcm>(*good);
  bad->rate = 0;
  Released r = v.attach(bad, 2);
  EXPECT_EQ(r.song, bad);
  EXPECT_EQ(v.song(), good);
  EXPECT_EQ(v.seq(), 1u);
  r = v.attach_stems(good, std::make_unique<Stems>(Stems{good, good, bad, good}));
  EXPECT_EQ(r.song, good);
  EXPECT_NE(r.stems, nullptr);
  EXPECT_FALSE(v.has_stems());
  r = v.detach_stems(bad);
  EXPECT_EQ(r.song, bad);
  EXPECT_EQ(v.song(), good);
}

// Key lock at 1.08 keeps the key through the stretcher while the song moves
// 8 % faster; without key lock the pitch rises with the speed; a key shift
// of 12 semitones doubles the frequency at normal speed.
TEST(Voice, KeyLockKeepsThePitch) {
  struct Case {
    const char* label;
    double rate, pitch;
    bool key_lock;
    double expected_hz;
    bool stretching;
  };
  for (const Case c : {Case{"key lock at 1.08", 1.08, 0, true, 440, true},
                       Case{"no key lock at 1.08", 1.08, 0, false, 440 * 1.08, false},
                       Case{"pitch +12", 1.0, 12, false, 880, true}}) {
    Voice v(kDevice);
    v.attach(tone(440, 4.0, 44100), 1);
    v.set_rate(c.rate, c.key_lock);
    v.set_pitch(c.pitch);
    v.play(2);
    const double start = v.position();
    const std::size_t frames = 72000;
    const auto left = test::channel_of(render(v, frames), 0);
    EXPECT_EQ(v.stretcher().active(), c.stretching) << c.label;
    EXPECT_NEAR(test::frequency(left, kDevice, 12000), c.expected_hz, c.expected_hz * 0.003) << c.label;
    EXPECT_NEAR(v.position() - start, c.rate * 44100.0 / kDevice * frames, 1e-6 * frames) << c.label;
    EXPECT_NEAR(test::peak(left, 12000), 0.5, 0.08) << c.label;
  }
}

// A seek while stretching restarts the stretcher: the start delay is dropped
// again and the sound fades in from silence at the new place.
TEST(Voice, SeekWhileStretchingRestarts) {
  Voice v(kDevice);
  v.attach(tone(440, 4.0, kDevice), 1);
  v.set_rate(1.08, true);
  v.play(1);
  render(v, 9600);
  ASSERT_TRUE(v.stretcher().active());
  EXPECT_EQ(v.stretcher().start_delay(), 0u);
  v.seek(2.0, 2);
  EXPECT_EQ(v.stretcher().start_delay(), 1024u);
  EXPECT_EQ(v.stretcher().feed_position(), 2.0 * kDevice);
  EXPECT_EQ(v.fade(), 0.0f);
  const auto left = test::channel_of(render(v, 128), 0);
  EXPECT_EQ(v.stretcher().start_delay(), 0u);
  EXPECT_LT(std::fabs(left[0]), 0.5f / 192 + 1e-3f);
  EXPECT_NEAR(v.position(), 2.0 * kDevice + 1.08 * 128, 1e-9);

  // Reverse takes the deck off the stretcher in the next block.
  v.set_reverse(true);
  render(v, 128);
  EXPECT_FALSE(v.stretcher().active());
}

// Back at normal speed with key lock the stretcher runs on for about half a
// second, then the plain path takes over.
TEST(Voice, StretcherHandsBackAtNormalSpeed) {
  Voice v(kDevice);
  v.attach(tone(440, 4.0, kDevice), 1);
  v.set_rate(1.08, true);
  v.play(1);
  render(v, 1280);
  ASSERT_TRUE(v.stretcher().active());
  // The tempo fader moves back in small steps, each within the set speed.
  for (double rate = 1.07; rate > 1.0; rate -= 0.01) {
    v.set_rate(rate, true);
    render(v, 128);
  }
  v.set_rate(1.0, true);
  render(v, 128 * 187);
  EXPECT_TRUE(v.stretcher().active());
  render(v, 128);
  EXPECT_FALSE(v.stretcher().active());
  EXPECT_NEAR(v.fade(), 128 / (0.004 * kDevice), 1e-5);  // the plain path fades in
  // A jump of the rate leaves the set speed for one block (the velocity
  // catches up on the plain path), then the stretcher starts; a jump back
  // switches it off at once.
  v.set_rate(1.08, true);
  render(v, 128);
  EXPECT_FALSE(v.stretcher().active());
  render(v, 128);
  EXPECT_TRUE(v.stretcher().active());
  v.set_rate(1.0, true);
  render(v, 128);
  EXPECT_FALSE(v.stretcher().active());
  // Rate 0 brakes the deck to a halt and never stretches.
  v.set_rate(0.0, true);
  render(v, 96000);
  EXPECT_EQ(v.velocity(), 0.0);
  EXPECT_FALSE(v.stretcher().active());
  EXPECT_EQ(test::peak(render(v, 1280)), 0.0f);
}

// A new device rate rebuilds the voice and keeps what the deck was doing.
TEST(Voice, DeviceRateChangeCarriesTheDeckOver) {
  Voice v(kDevice);
  const SharedPcm song = tone(1000, 4.0, 44100);
  v.attach(song, 1);
  v.set_rate(1.25, false);
  v.set_reverse(true);
  v.set_pitch(2.0);
  v.set_loop(true, 1.0, 3.0);
  v.set_stem_gains({1.0f, 0.5f, 1.0f, 1.0f});
  v.seek(2.0, 5);
  v.play(6);
  render(v, 256);
  const double position = v.position();
  v.set_device_rate(44100);
  EXPECT_EQ(v.device_rate(), 44100u);
  EXPECT_EQ(v.stretcher().device_rate(), 44100u);
  EXPECT_EQ(v.song(), song);
  EXPECT_EQ(v.position(), position);
  EXPECT_TRUE(v.playing());
  EXPECT_EQ(v.velocity(), -1.25);
  EXPECT_EQ(v.rate(), 1.25);
  EXPECT_TRUE(v.reverse());
  EXPECT_EQ(v.pitch(), 2.0);
  EXPECT_TRUE(v.loop_on());
  EXPECT_EQ(v.stem_gains()[1], 0.5f);
  EXPECT_EQ(v.seq(), 6u);
  EXPECT_FALSE(v.stretcher().active());
  EXPECT_EQ(v.fade(), 0.0f);
  // Reverse at another device rate: 1.25 × 44100 / 44100 song frames a frame.
  render(v, 4410);
  EXPECT_NEAR(v.position(), position - 1.25 * 4410, 1e-6);
}

// Once built, the voice renders every path (plain, sinc, scratch, stretch,
// braking, loops, stems, seeks) without touching the heap.
TEST(Voice, RendersWithoutAllocating) {
  Voice v(kDevice);
  const SharedPcm a = tone(440, 3.0, 44100), b = tone(660, 3.0, 44100);
  auto stems = std::make_unique<Stems>(Stems{a, b, a, b});
  std::vector<float> block(256);
  auto run = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) v.render(block.data(), 128);
  };
  testing::AllocationGuard guard;
  Released r1 = v.attach(a, 1);
  v.play(2);
  run(20);
  v.set_rate(1.7, false);
  run(20);
  v.set_rate(1.08, true);
  run(40);
  v.seek(1.0, 3);
  run(20);
  Released r2 = v.attach_stems(b, std::move(stems));
  v.set_stem_gains({0.2f, 1.0f, 0.0f, 0.5f});
  run(20);
  v.set_pitch(-3);
  run(20);
  v.set_loop(true, 0.5, 0.6);
  run(40);
  v.scrub_start(2.0);
  v.scrub_move(2.5);
  run(20);
  v.scrub_end(4);
  run(20);
  v.set_reverse(true);
  run(20);
  v.pause(5);
  run(20);
  Released r3 = v.detach_stems(a);
  Released r4 = v.unload();
  run(2);
  EXPECT_EQ(guard.allocations(), 0u);
  EXPECT_EQ(guard.frees(), 0u);
}

}  // namespace
}  // namespace lorvane::audio::voice

namespace lorvane::audio::voice {
namespace {

// The largest step between neighbouring frames from `begin` on: a click at a
// block join shows up there, above the steepest step of the sine itself.
double max_step(const std::vector<float>& v, std::size_t begin) {
  double step = 0;
  for (std::size_t i = begin + 1; i < v.size(); ++i) step = std::max(step, std::fabs(static_cast<double>(v[i]) - v[i - 1]));
  return step;
}

// The steepest step between frames of a sine of `amplitude` at `hz`.
double sine_step(double amplitude, double hz) { return 2 * amplitude * std::sin(test::kTwoPi * hz / kDevice / 2); }

// Renders `frames` frames in blocks of uneven sizes, as callbacks of varying
// lengths cut them; `each` runs before every block.
template <class Each>
std::vector<float> render_uneven(Voice& v, std::size_t frames, Each&& each) {
  static constexpr std::size_t kSizes[] = {128, 1, 37, 128, 90, 128, 3, 128, 64, 127};
  std::vector<float> out(2 * frames);
  for (std::size_t done = 0, b = 0; done < frames; ++b) {
    const std::size_t n = std::min(kSizes[b % std::size(kSizes)], frames - done);
    each(done);
    v.render(out.data() + 2 * done, n);
    done += n;
  }
  return out;
}

// Known answers for the key-locked path as a deck plays it: songs at 44.1
// and 48 kHz on a 48 kHz device, at other tempos and keys, rendered in blocks
// of uneven sizes. The tone keeps (or moves to) its key, the song advances at
// the set tempo, the level stays, and no block join clicks.
TEST(Voice, KeyLockedToneKnownAnswers) {
  struct Case {
    const char* label;
    double rate, pitch;
    std::uint32_t song_rate;
    double hz;
  };
  for (const Case c : {Case{"1.08 at 44.1 kHz", 1.08, 0, 44100, 1000}, Case{"1.08 at 48 kHz", 1.08, 0, 48000, 1000},
                       Case{"0.92 at 44.1 kHz", 0.92, 0, 44100, 440}, Case{"+3 at 1.08", 1.08, 3, 44100, 1000},
                       Case{"-7 at 1.0", 1.0, -7, 44100, 1000}, Case{"+12 at 0.9", 0.9, 12, 44100, 3000}}) {
    Voice v(kDevice);
    v.attach(tone(c.hz, 6.0, c.song_rate), 1);
    v.set_rate(c.rate, true);
    v.set_pitch(c.pitch);
    v.play(2);
    const double start = v.position();
    const std::size_t frames = 96000;
    const auto left = test::channel_of(render_uneven(v, frames, [](std::size_t) {}), 0);
    ASSERT_TRUE(v.stretcher().active()) << c.label;
    const double hz = c.hz * std::exp2(c.pitch / 12);
    const std::size_t settled = 9600;
    EXPECT_NEAR(test::frequency(left, kDevice, settled), hz, hz * 0.002) << c.label;
    EXPECT_NEAR(v.position() - start, c.rate * c.song_rate / kDevice * frames, 1e-6 * frames) << c.label;
    EXPECT_NEAR(20 * std::log10(test::rms(left, settled) / (0.5 / std::sqrt(2.0))), 0.0, 0.5) << c.label;
    EXPECT_LT(test::peak(left, settled), 0.55f) << c.label;
    EXPECT_LT(max_step(left, settled), 1.1 * sine_step(0.5, hz)) << c.label;
  }

  // The key moving while the deck plays (a semitone up, then two down, in
  // small steps, then held) glides without a click and lands on its note.
  Voice v(kDevice);
  v.attach(tone(1000, 6.0, 44100), 1);
  v.set_rate(1.08, true);
  v.play(2);
  const auto left = test::channel_of(render_uneven(v, 96000,
                                                   [&](std::size_t done) {
                                                     const double t = static_cast<double>(done) / kDevice;
                                                     v.set_pitch(t < 0.5 ? 2.0 * t : std::max(1.0 - 2.0 * (t - 0.5), -1.0));
                                                   }),
                                     0);
  EXPECT_LT(max_step(left, 9600), 1.1 * sine_step(0.5, 1000 * std::exp2(1.0 / 12)));
  EXPECT_NEAR(test::frequency(left, kDevice, 96000 - 4800), 1000 * std::exp2(-1.0 / 12), 1000 * 0.004);
}

}  // namespace
}  // namespace lorvane::audio::voice
