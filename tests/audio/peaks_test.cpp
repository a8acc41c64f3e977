#include "audio/decode/peaks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "one_processor.h"

namespace lorvane::audio::decode {
namespace {

Track sine(double frequency, std::uint32_t rate, double seconds, float amplitude = 1.0f) {
  Track t;
  t.rate = rate;
  const auto frames = static_cast<std::size_t>(seconds * rate);
  t.samples.resize(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / rate));
    t.samples[2 * i] = t.samples[2 * i + 1] = v;
  }
  return t;
}

double average(const std::vector<std::uint8_t>& v, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < v.size(); ++i) sum += v[i];
  return sum / static_cast<double>(v.size() - from);
}

TEST(Peaks, OneValuePerHundredthOfASecond) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
    std::size_t count;
  };
  for (const Case c : {Case{44100, 44100 * 180, 18000}, Case{48000, 48000 * 2 + 479, 200}, Case{150, 10, 10},
                       Case{44100, 440, 0}}) {
    Track t;
    t.rate = c.rate;
    t.samples.assign(2 * c.frames, 0.0f);
    const Peaks p = compute_peaks(t);
    EXPECT_EQ(p.low.size(), c.count) << c.rate << " " << c.frames;
    EXPECT_EQ(p.mid.size(), c.count);
    EXPECT_EQ(p.high.size(), c.count);
    for (auto v : p.low) ASSERT_EQ(v, 0);
  }
}

// The bands split where they should: a low tone fills `low`, a high one `high`.
TEST(Peaks, BandsFollowTheFrequency) {
  const Peaks bass = compute_peaks(sine(50, 44100, 1.0));
  EXPECT_GT(average(bass.low, 10), 240);
  EXPECT_LT(average(bass.high, 10), 10);

  const Peaks treble = compute_peaks(sine(8000, 44100, 1.0));
  EXPECT_LT(average(treble.low, 10), 10);
  EXPECT_GT(average(treble.high, 10), 240);
}

// Non-finite samples count as silence and do not stay in the filters: the
// rest of the song still shows. Loud values saturate at 255.
TEST(Peaks, NonFiniteSamplesDoNotBlankTheRest) {
  Track t = sine(50, 44100, 0.5, 4.0f);
  t.samples[1000] = std::numeric_limits<float>::quiet_NaN();
  t.samples[1001] = std::numeric_limits<float>::infinity();
  t.samples[3001] = -std::numeric_limits<float>::infinity();
  const Peaks p = compute_peaks(t);
  ASSERT_EQ(p.low.size(), 50u);
  for (std::size_t i = 10; i < p.low.size(); ++i) EXPECT_EQ(p.low[i], 255) << i;
}


// A song like music: a drum-like low thump, a tone and noise from a fixed
// seed, at `gain`.
std::vector<float> music(std::size_t frames, float gain, std::uint32_t seed) {
  std::vector<float> s(2 * frames);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < frames; ++i) {
    x = x * 1664525u + 1013904223u;
    const float noise = static_cast<float>(x >> 8) * 0x1p-24f - 0.5f;
    const double t = static_cast<double>(i) / 44100.0;
    const float thump = static_cast<float>(std::sin(2 * std::numbers::pi * 55 * t) * std::exp(-std::fmod(t, 0.5) * 8));
    const float tone = static_cast<float>(std::sin(2 * std::numbers::pi * 660 * t));
    s[2 * i] = gain * (0.5f * thump + 0.2f * tone + 0.3f * noise);
    s[2 * i + 1] = gain * (0.5f * thump + 0.2f * noise - 0.1f * tone);
  }
  return s;
}

// The song in runs of the given lengths in frames (the last one takes the rest).
std::vector<FrameRun> in_runs(const std::vector<float>& s, std::vector<std::size_t> lengths) {
  std::vector<FrameRun> runs;
  std::size_t at = 0;
  const std::size_t frames = s.size() / 2;
  for (std::size_t n : lengths) {
    n = std::min(n, frames - at);
    runs.push_back({s.data() + 2 * at, n});
    at += n;
  }
  runs.push_back({s.data() + 2 * at, frames - at});
  return runs;
}

// Metering a whole song in runs gives compute_peaks' arrays bit for bit, in
// lanes across the whole song and in lanes within each run: in any runs, when the far-apart stretches meet in sound, in silence (where
// the filters run down to their smallest values and never reach those of a
// stretch metered from silence), with non-finite samples, at other rates,
// and for songs too short to be split.
TEST(Peaks, MeteredInRunsAsInOnePass) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint32_t rate;
    std::vector<std::size_t> runs;
  };
  std::vector<Case> cases;
  cases.push_back({"music", music(44100 * 40 + 123, 0.9f, 1), 44100, {}});
  cases.push_back({"music_in_runs", music(44100 * 40 + 123, 0.9f, 2), 44100, {0, 1, 1152, 7, 0, 100000, 3, 441 * 500}});
  cases.push_back({"loud", music(48000 * 30 + 479, 4.0f, 3), 48000, {48000 * 4 + 5}});
  // In the deck load's stretches, each starting within a hop.
  cases.push_back({"music_in_stretches", music(44100 * 20 + 5, 0.9f, 9), 44100, std::vector<std::size_t>(13, 65536)});
  {
    // Sound, then digital silence to the end over most of the stretches.
    auto s = music(44100 * 40, 0.8f, 4);
    std::fill(s.begin() + 2 * 44100 * 8, s.end(), 0.0f);
    cases.push_back({"silent_end", std::move(s), 44100, {1000, 44100 * 9}});
  }
  {
    // Half a second of silence in every second: whatever the stretches, many
    // start in silence and meet sound soon after.
    auto s = music(44100 * 40, 0.8f, 5);
    for (std::size_t at = 0; at + 22050 < s.size() / 2; at += 44100) {
      std::fill(s.begin() + 2 * at, s.begin() + 2 * (at + 22050), 0.0f);
    }
    cases.push_back({"silent_joins", std::move(s), 44100, {}});
  }
  {
    auto s = music(44100 * 20, 1.0f, 6);
    for (std::size_t i = 7; i < s.size(); i += 9973) s[i] = std::numeric_limits<float>::quiet_NaN();
    s[44100 * 5] = std::numeric_limits<float>::infinity();
    s[44100 * 5 + 1] = -std::numeric_limits<float>::infinity();
    s[44100 * 13] = 3.0e38f;
    s[44100 * 13 + 1] = 3.0e38f;
    cases.push_back({"non_finite", std::move(s), 44100, {12345}});
  }
  cases.push_back({"short", music(44100 * 2 + 17, 0.5f, 7), 44100, {1000}});
  cases.push_back({"just_long_enough", music(441 * 32 * 8 + 440, 0.5f, 8), 44100, {}});
  cases.push_back({"empty", {}, 44100, {}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track t;
    t.rate = c.rate;
    t.samples = c.samples;
    const Peaks want = compute_peaks(t);
    const auto runs = in_runs(c.samples, c.runs);
    auto check = [&] {
      const Peaks got = meter_runs(runs, c.rate);
      EXPECT_EQ(got.low, want.low);
      EXPECT_EQ(got.mid, want.mid);
      EXPECT_EQ(got.high, want.high);
      // The same runs one after another into one meter, each metered in
      // lanes of its own where it is long enough.
      PeakMeter meter(c.rate);
      for (const FrameRun& run : runs) meter.add_stretch(run.samples, run.frames);
      const Peaks stretches = meter.take();
      EXPECT_EQ(stretches.low, want.low);
      EXPECT_EQ(stretches.mid, want.mid);
      EXPECT_EQ(stretches.high, want.high);
    };
    {
      SCOPED_TRACE("all processors");
      check();
    }
    {
      // Eight stretches on one thread instead of eight on each of several.
      SCOPED_TRACE("one processor");
      lorvane::test::on_one_processor(check);
    }
  }
}

// A song metered in stretches whose unmetered last frames are handed in
// again in front of the next one, as the deck load does, gives compute_peaks'
// arrays: whatever is left (whole hops, part of one, or everything of a
// stretch too short for lanes), with little room for it (the rest metered at
// once), at other rates, in silence and with non-finite samples.
TEST(Peaks, StretchesWithWhatTheLanesLeftAsInOnePass) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint32_t rate;
    std::size_t stretch;  // frames of the song in each
    std::size_t room;     // frames that may be left
  };
  std::vector<Case> cases;
  cases.push_back({"music", music(44100 * 30 + 77, 0.9f, 11), 44100, 65536, 16384});
  cases.push_back({"little_room", music(44100 * 20 + 3, 0.9f, 12), 44100, 65536, 300});
  cases.push_back({"short_stretches", music(44100 * 10, 0.9f, 13), 44100, 5000, 16384});
  cases.push_back({"other_rate", music(48000 * 20 + 9, 2.0f, 14), 48000, 40000, 16384});
  cases.push_back({"low_rate", music(8000 * 60 + 1, 0.7f, 15), 8000, 20000, 4000});
  {
    auto s = music(44100 * 20, 0.8f, 16);
    std::fill(s.begin() + 2 * 44100 * 5, s.begin() + 2 * 44100 * 12, 0.0f);
    for (std::size_t i = 2 * 44100 * 14 + 1; i < s.size(); i += 7919) s[i] = std::numeric_limits<float>::quiet_NaN();
    cases.push_back({"silence_and_nan", std::move(s), 44100, 65536, 16384});
  }

  auto in_one_pass = [](const Case& c) {
    Track t;
    t.rate = c.rate;
    t.samples = c.samples;
    return compute_peaks(t);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Peaks want = in_one_pass(c);
    // Two buffers in turn, each with room in front, as the deck load keeps
    // them: what was left is copied in front of the next stretch.
    std::vector<float> buffers[2];
    for (auto& b : buffers) b.assign(2 * (c.room + c.stretch), 0.0f);
    PeakMeter meter(c.rate);
    const float* end = nullptr;
    std::size_t waiting = 0, most_waiting = 0;
    const std::size_t frames = c.samples.size() / 2;
    for (std::size_t at = 0, k = 0; at < frames; at += c.stretch, ++k) {
      const std::size_t n = std::min(c.stretch, frames - at);
      float* stretch = buffers[k % 2].data() + 2 * c.room;
      std::copy(c.samples.begin() + 2 * at, c.samples.begin() + 2 * (at + n), stretch);
      float* from = stretch - 2 * waiting;
      std::copy(end - 2 * waiting, end, from);
      waiting = meter.add_stretch_leaving(from, waiting + n, c.room);
      ASSERT_LE(waiting, c.room);
      most_waiting = std::max(most_waiting, waiting);
      end = stretch + 2 * n;
    }
    meter.add(end - 2 * waiting, waiting);
    EXPECT_GT(most_waiting, 0u);
    const Peaks got = meter.take();
    EXPECT_EQ(got.low, want.low);
    EXPECT_EQ(got.mid, want.mid);
    EXPECT_EQ(got.high, want.high);
  }
}

}  // namespace
}  // namespace lorvane::audio::decode
