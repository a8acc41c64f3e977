#include "audio/fx/fx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "render_support.h"
#include "support/alloc_guard.h"

namespace lorvane::audio::fx {
namespace {

constexpr std::uint32_t kRate = 48000;

const char* const kNames[] = {"echo",   "pingpong", "reverb", "flanger", "phaser", "vibrato", "crush",
                              "slicer", "blast",    "blower", "sweep",   "kick",   "clap"};

std::unique_ptr<Fx> make(const char* name) {
  auto fx = Fx::create(name, kRate);
  EXPECT_NE(fx, nullptr) << name;
  return fx;
}

// Runs `frames` frames of `input(n)` through the effect; answers the wet
// output (left, right interleaved) and the dry gains.
struct Rendered {
  std::vector<float> wet;
  std::vector<float> dry;
};
Rendered run(Fx& fx, std::size_t frames, const std::function<std::array<float, 2>(std::size_t)>& input) {
  Rendered r;
  r.wet.reserve(2 * frames);
  r.dry.reserve(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    const auto in = input(n);
    const auto out = fx.process(in[0], in[1]);
    r.wet.push_back(out.wet[0]);
    r.wet.push_back(out.wet[1]);
    r.dry.push_back(out.dry);
  }
  return r;
}

Rendered silence(Fx& fx, std::size_t frames) {
  return run(fx, frames, [](std::size_t) { return std::array<float, 2>{0.0f, 0.0f}; });
}

// A single frame of `value` at frame 0.
std::function<std::array<float, 2>(std::size_t)> click(float left, float right) {
  return [=](std::size_t n) { return n == 0 ? std::array<float, 2>{left, right} : std::array<float, 2>{0.0f, 0.0f}; };
}

std::function<std::array<float, 2>(std::size_t)> sine(double hz, float amplitude = 0.5f) {
  return [=](std::size_t n) {
    const auto v = static_cast<float>(amplitude * std::sin(test::kTwoPi * hz * static_cast<double>(n) / kRate));
    return std::array<float, 2>{v, v};
  };
}

TEST(Fx, KindsByName) {
  const Fx::Kind kinds[] = {Fx::Kind::Echo,  Fx::Kind::PingPong, Fx::Kind::Reverb, Fx::Kind::Flanger, Fx::Kind::Phaser,
                            Fx::Kind::Vibrato, Fx::Kind::Crush,  Fx::Kind::Slicer, Fx::Kind::Blast,   Fx::Kind::Blower,
                            Fx::Kind::Sweep, Fx::Kind::Kick,     Fx::Kind::Clap};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    auto fx = Fx::create(kNames[i], kRate);
    ASSERT_NE(fx, nullptr) << kNames[i];
    EXPECT_EQ(fx->kind(), kinds[i]) << kNames[i];
    EXPECT_EQ(fx->device_rate(), kRate);
  }
  for (const char* other : {"Echo", "", "echo ", "delay", "none"}) EXPECT_EQ(Fx::create(other, kRate), nullptr) << other;
  EXPECT_EQ(Fx::create("echo", 0), nullptr);
}

// A new effect is silent and lets the deck through until its first update;
// at power 0 it stays that way.
TEST(Fx, SilentUntilUpdatedAndAtPowerZero) {
  for (const char* name : kNames) {
    auto fx = make(name);
    fx->hit(0.0f);
    Rendered r = run(*fx, 4800, sine(440));
    EXPECT_EQ(test::peak(r.wet), 0.0f) << name;
    EXPECT_EQ(*std::min_element(r.dry.begin(), r.dry.end()), 1.0f) << name;
    fx->update(0.0f, 0.7f, 0.5f);
    fx->hit(0.0f);
    r = run(*fx, 9600, sine(440));
    EXPECT_EQ(test::peak(r.wet), 0.0f) << name;
    EXPECT_NEAR(*std::min_element(r.dry.begin(), r.dry.end()), 1.0f, 1e-6f) << name;
  }
}

// The echo's delay is a beat times the entry of (1/4, 1/2, 3/4, 1, 3/2, 2)
// that x picks; each repeat is the feedback (0.55 × power + 0.2) times the
// one before.
TEST(Fx, EchoRepeatsAfterItsDelay) {
  struct Case {
    float x;
    std::size_t delay;
  };
  for (const Case c : {Case{0.5f, 24000}, Case{1.0f, 48000}, Case{0.1f, 6000}}) {
    auto fx = make("echo");
    fx->update(1.0f, c.x, 0.5f);
    silence(*fx, 24000);  // the delay and the mix settle
    const auto left = test::channel_of(run(*fx, 3 * c.delay + 10, click(1.0f, 1.0f)).wet, 0);
    EXPECT_EQ(test::onset(left, 0.01f), c.delay) << c.x;
    EXPECT_NEAR(left[c.delay], 1.0f, 0.01f) << c.x;
    EXPECT_EQ(test::onset(left, 0.01f, c.delay + 2), 2 * c.delay) << c.x;
    EXPECT_NEAR(left[2 * c.delay], 0.75f, 0.01f) << c.x;
    EXPECT_NEAR(left[3 * c.delay], 0.75f * 0.75f, 0.01f) << c.x;
  }
}

// Ping-pong: a click returns on the left after one delay, on the right after
// two, then left and right again scaled by the feedback (0.45 × power + 0.25),
// each repeat the sum of the stored frame's two channels.
TEST(Fx, PingPongAlternatesSides) {
  auto fx = make("pingpong");
  fx->update(1.0f, 0.5f, 0.1f);  // delay: one beat of 0.1 s
  silence(*fx, 24000);
  const std::size_t d = 4800;
  const Rendered r = run(*fx, 5 * d + 10, click(0.5f, 0.25f));
  const auto left = test::channel_of(r.wet, 0), right = test::channel_of(r.wet, 1);
  const float fb = 0.7f;
  EXPECT_EQ(test::onset(left, 0.01f), d);
  EXPECT_EQ(test::onset(right, 0.01f), 2 * d);
  EXPECT_NEAR(left[d], 0.75f, 0.005f);
  EXPECT_NEAR(right[2 * d], 0.75f, 0.005f);
  EXPECT_NEAR(left[3 * d], 0.75f * fb, 0.005f);
  EXPECT_NEAR(right[4 * d], 0.75f * fb, 0.005f);
  EXPECT_NEAR(left[5 * d], 0.75f * fb * fb, 0.005f);
  EXPECT_LT(test::peak(left, 2 * d - 5, 2 * d + 5), 0.001f);
  EXPECT_LT(test::peak(right, 3 * d - 5, 3 * d + 5), 0.001f);
}

// The crusher quantises to 2^round((1 − x) × 6 + 2) levels; x outside 0..1
// (or not a number) is held to the nearest end, so the levels never vanish.
TEST(Fx, CrushQuantises) {
  struct Case {
    float x;
    float levels;
  };
  for (const Case c : {Case{1.0f, 4.0f}, Case{0.0f, 256.0f}, Case{0.5f, 32.0f}, Case{7.0f, 4.0f}, Case{-3.0f, 256.0f},
                       Case{std::numeric_limits<float>::quiet_NaN(), 256.0f}}) {
    auto fx = make("crush");
    fx->update(1.0f, c.x, 0.5f);
    const Rendered r = run(*fx, 9600, [](std::size_t) { return std::array<float, 2>{0.3f, -0.3f}; });
    const float mix = fx->mix();
    EXPECT_NEAR(mix, 0.8f, 1e-4f);
    EXPECT_NEAR(r.wet.back() / mix, -std::round(0.3f * c.levels) / c.levels, 1e-4f) << c.x;
    EXPECT_NEAR(r.dry.back(), 0.0f, 1e-4f) << c.x;
  }
}

// Slicer at power 1, x = 1, beat 0.5 s: the deck at full level for 1/32 s,
// silent for 1/32 s. A beat of 0 or less is held at a short positive beat.
TEST(Fx, SlicerGatesTheDeck) {
  auto fx = make("slicer");
  fx->update(1.0f, 1.0f, 0.5f);
  silence(*fx, 24000);
  const Rendered r = silence(*fx, 24000);
  EXPECT_EQ(test::peak(r.wet), 0.0f);
  std::vector<std::size_t> rises;
  for (std::size_t n = 1; n < r.dry.size(); ++n) {
    if (r.dry[n - 1] < 0.5f && r.dry[n] >= 0.5f) rises.push_back(n);
  }
  ASSERT_GE(rises.size(), 6u);
  for (std::size_t i = 1; i < rises.size(); ++i) EXPECT_NEAR(static_cast<double>(rises[i] - rises[i - 1]), 3000.0, 1.0);
  const std::size_t open = rises[1];
  EXPECT_NEAR(r.dry[open + 10], 1.0f, 1e-3f);
  EXPECT_NEAR(r.dry[open + 1490], 1.0f, 1e-3f);
  EXPECT_NEAR(r.dry[open + 1510], 0.0f, 1e-3f);

  // Replaced: the gate opens at once and the dry gain returns to 1.
  fx->fade_out();
  const Rendered after = silence(*fx, 9600);
  EXPECT_GT(*std::min_element(after.dry.begin(), after.dry.end()), 0.49f);
  EXPECT_NEAR(after.dry.back(), 1.0f, 1e-3f);

  for (float beat : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    auto odd = make("slicer");
    odd->update(1.0f, 0.3f, beat);
    const Rendered o = silence(*odd, 4800);
    EXPECT_TRUE(std::all_of(o.dry.begin(), o.dry.end(), [](float g) { return std::isfinite(g); })) << beat;
  }
}

// The sweep low-passes below x = 0.5 and high-passes from there on.
TEST(Fx, SweepLowPassThenHighPass) {
  struct Case {
    float x;
    double passes, cuts;
  };
  for (const Case c : {Case{0.25f, 200.0, 12000.0}, Case{0.9f, 8000.0, 100.0}}) {
    for (const double hz : {c.passes, c.cuts}) {
      auto fx = make("sweep");
      fx->update(1.0f, c.x, 0.5f);
      const Rendered r = run(*fx, 24000, sine(hz));
      const double a = test::amplitude_at(test::channel_of(r.wet, 0), hz, kRate, 9600);
      if (hz == c.passes) {
        EXPECT_NEAR(a, 0.5, 0.1) << c.x << " " << hz;
      } else {
        EXPECT_LT(a, 0.02) << c.x << " " << hz;
      }
    }
  }
}

// A hit 0.25 s ahead at 48 kHz starts sounding 12000 frames later (its first
// frame is the zero of the sine); doubling adds a second one half a beat
// later; a kick lasts 0.25 s and its pitch settles at 45 Hz.
TEST(Fx, KickSoundsOnTime) {
  auto fx = make("kick");
  fx->update(1.0f, 0.0f, 0.5f);
  fx->hit(0.25f);
  EXPECT_EQ(fx->busy_hits(), 1u);
  const auto out = test::channel_of(silence(*fx, 36000).wet, 0);
  EXPECT_EQ(test::peak(out, 0, 12001), 0.0f);
  EXPECT_GT(std::fabs(out[12001]), 0.0f);
  EXPECT_GT(test::peak(out, 12000, 12500), 0.5f);
  EXPECT_EQ(test::peak(out, 24001), 0.0f);  // freed after 0.25 s
  EXPECT_EQ(fx->busy_hits(), 0u);
  EXPECT_NEAR(test::frequency(out, kRate, 12000 + 6720, 12000 + 11500), 45.0, 2.0);

  // Doubled (x > 0.5): one hit fills two slots, the second half a beat later.
  fx->update(1.0f, 1.0f, 0.5f);
  fx->hit(0.25f);
  EXPECT_EQ(fx->busy_hits(), 2u);
  const auto twice = test::channel_of(silence(*fx, 40000).wet, 0);
  EXPECT_EQ(test::onset(twice, 1e-6f), 12001u);
  EXPECT_EQ(test::onset(twice, 1e-6f, 24000), 24001u);
}

// Eight hits can sound at once; a ninth is dropped.
TEST(Fx, NinthHitIsDropped) {
  for (const char* name : {"kick", "clap"}) {
    auto fx = make(name);
    fx->update(1.0f, 0.0f, 0.5f);
    for (int i = 0; i < 9; ++i) fx->hit(0.001f * i);
    EXPECT_EQ(fx->busy_hits(), 8u) << name;
    const auto out = test::channel_of(silence(*fx, 14400).wet, 0);
    EXPECT_GT(test::peak(out), 0.01f) << name;
    // All over 0.2 s (clap) or 0.25 s (kick) after the last hit.
    EXPECT_EQ(test::peak(out, 12800), 0.0f) << name;
    EXPECT_EQ(fx->busy_hits(), 0u) << name;
  }
  auto other = make("echo");
  other->hit(0.0f);
  EXPECT_EQ(other->busy_hits(), 0u);
}

// The reverb's impulse is the same every time, two seconds of noise decaying
// as (1 − n/L)³; the convolution delays the wet signal by one 512-frame block.
TEST(Fx, ReverbImpulseAndLatency) {
  const Impulse a = impulse(kRate), b = impulse(kRate);
  ASSERT_EQ(a.left.size(), 2u * kRate);
  ASSERT_EQ(a.right.size(), 2u * kRate);
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.right, b.right);
  EXPECT_NE(a.left, a.right);
  Noise noise{0x2f6e2b1du};
  EXPECT_EQ(a.left[0], noise.next());
  EXPECT_FLOAT_EQ(a.left[1], static_cast<float>(std::pow(1.0 - 1.0 / (2.0 * kRate), 3.0)) * noise.next());
  // The first tenth carries far more energy than the last.
  EXPECT_GT(test::rms(a.left, 0, 9600), 100.0 * test::rms(a.left, 86400));

  auto fx = make("reverb");
  fx->update(1.0f, 0.5f, 0.5f);
  silence(*fx, 9600);
  EXPECT_NEAR(fx->mix(), 1.5f, 1e-3f);
  const auto out = test::channel_of(run(*fx, 9600, click(1.0f, 1.0f)).wet, 0);
  // Before the block is through only the transforms' rounding shows.
  EXPECT_LT(test::peak(out, 0, 512), 1e-7f);
  EXPECT_GT(std::fabs(out[512]), 1e-5f);
}

// A replaced effect fades out within a few tens of milliseconds.
TEST(Fx, FadeOutTakesAboutTwentyMilliseconds) {
  for (const char* name : kNames) {
    auto fx = make(name);
    fx->update(1.0f, 0.6f, 0.5f);
    run(*fx, 4800, sine(440));
    fx->fade_out();
    run(*fx, 7200, sine(440));  // 150 ms: seven and a half time constants
    EXPECT_LT(std::fabs(fx->mix()), 0.001f) << name;
    EXPECT_NEAR(fx->dry(), 1.0f, 0.001f) << name;
  }
}

// Every kind runs without touching the heap and stays finite whatever values
// it is given.
TEST(Fx, ProcessesWithoutAllocatingAndStaysFinite) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::array<float, 3> settings[] = {{1.0f, 0.5f, 0.5f}, {1.0f, 1.0f, 0.01f}, {50.0f, -5.0f, 0.0f},
                                           {-1.0f, 50.0f, -2.0f}, {nan, nan, nan},  {inf, -inf, inf},
                                           {0.7f, 0.2f, 1e9f}};
  for (const char* name : kNames) {
    auto fx = make(name);
    bool finite = true;
    testing::AllocationGuard guard;
    std::size_t n = 0;
    for (const auto& s : settings) {
      fx->update(s[0], s[1], s[2]);
      fx->hit(s[1]);
      for (int i = 0; i < 2400; ++i, ++n) {
        const float in = 0.9f * static_cast<float>(std::sin(0.05 * static_cast<double>(n)));
        const auto out = fx->process(in, -in);
        finite &= std::isfinite(out.wet[0]) && std::isfinite(out.wet[1]) && std::isfinite(out.dry);
      }
    }
    fx->fade_out();
    for (int i = 0; i < 2400; ++i) fx->process(0.1f, 0.1f);
    EXPECT_EQ(guard.allocations(), 0u) << name;
    EXPECT_EQ(guard.frees(), 0u) << name;
    EXPECT_TRUE(finite) << name;
  }
}

}  // namespace
}  // namespace lorvane::audio::fx
