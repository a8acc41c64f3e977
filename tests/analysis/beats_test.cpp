// The beat tracker: resampling, the chunks of the beat model, peak picking,
// and the whole tracker on click tracks with the test model pair.

#include "analysis/beats/beats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "analysis/onnx/onnx.h"
#include "click_track.h"
#include "support/test_models.h"

namespace lorvane {
namespace {

using analysis::beats::Beats;
using analysis::beats::Chunking;
using analysis::beats::Tracker;

std::shared_ptr<const analysis::onnx::Session> load(const std::string& file) {
  auto runtime = analysis::onnx::Runtime::bundled();
  if (!runtime) throw std::runtime_error(runtime.error());
  auto session = (*runtime)->load(test::test_models() / file);
  if (!session) throw std::runtime_error(session.error());
  return *session;
}

std::shared_ptr<Tracker> tracker(const std::string& beat_file = "beat.onnx", Chunking chunking = {}) {
  auto t = Tracker::make(load("beat-mel.onnx"), load(beat_file), analysis::beats::kFrameRate, chunking);
  if (!t) throw std::runtime_error(t.error());
  return *t;
}

std::vector<float> every(double first, double step, int count) {
  std::vector<float> out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<float>(first + step * i));
  return out;
}

TEST(BeatChunks, StartsCoverThePieceWithTheLastEndingAtItsEnd) {
  struct Case {
    std::size_t frames;
    std::vector<std::int64_t> starts;
  } cases[] = {
      {0, {}},
      {1, {-6}},
      {1488, {-6}},
      {1490, {-6, -4}},      // a second chunk, moved back to end at the end
      {1495, {-6, 1}},
      {3000, {-6, 1482, 1506}},
      {4470, {-6, 1482, 2970, 2976}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analysis::beats::chunk_starts(c.frames, 1500, 6), c.starts) << c.frames;
  }
  EXPECT_TRUE(analysis::beats::chunk_starts(100, 12, 6).empty());  // chunks with nothing but borders
}

TEST(BeatPeaks, PicksLocalMaximaAboveZeroMergesNeighboursAndSnapsDownbeats) {
  std::vector<float> beat(200, -5.0f), down(200, -5.0f);
  beat[10] = 2.0f;
  beat[12] = 1.0f;                  // within 3 frames of a larger one: not a peak
  beat[50] = beat[51] = 3.0f;       // a plateau of two: one beat at 50.5
  beat[100] = 0.0f;                 // not above 0
  beat[150] = 4.0f;
  beat[197] = 1.0f;
  beat[199] = std::nanf("");        // spoils the peak at 197
  down[11] = 0.5f;                  // nearest beat: frame 10
  down[149] = 0.5f;                 // nearest beat: frame 150
  down[152] = 0.7f;                 // the same beat again: kept once
  const Beats b = analysis::beats::pick(beat, down, 50.0);
  EXPECT_EQ(b.beats, (std::vector<float>{0.2f, 1.01f, 3.0f}));
  EXPECT_EQ(b.downbeats, (std::vector<float>{0.2f, 3.0f}));

  // No beat: no downbeat either.
  std::fill(beat.begin(), beat.end(), -1.0f);
  EXPECT_TRUE(analysis::beats::pick(beat, down, 50.0).downbeats.empty());
}

TEST(BeatPeaks, RunsOfThreeMergeByTheirRunningMean) {
  std::vector<float> beat(20, -1.0f);
  beat[5] = beat[6] = beat[7] = 1.0f;  // 5 and 6 merge to 5.5; 7 is 1.5 from that mean
  EXPECT_EQ(analysis::beats::pick(beat, beat, 50.0).beats, (std::vector<float>{0.11f, 0.14f}));
}

TEST(BeatResampling, KeepsToneAndLevelAtCommonRates) {
  for (std::uint32_t from : {44100u, 48000u, 96000u, 11025u}) {
    std::vector<float> x(from);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / from));
    const auto y = analysis::beats::resample(x, from, 22050);
    ASSERT_EQ(y.size(), 22050u) << from;
    // Away from the edges the output is the same tone at the new rate.
    double error = 0.0;
    for (std::size_t i = 1000; i < 21000; ++i) {
      error = std::max(error, std::abs(y[i] - 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 22050.0)));
    }
    EXPECT_LT(error, 0.01) << from;
  }
  EXPECT_TRUE(analysis::beats::resample(std::vector<float>(100, 1.0f), 0, 22050).empty());
  EXPECT_EQ(analysis::beats::resample(std::vector<float>(3, 1.0f), 22050, 22050).size(), 3u);
}

TEST(BeatTracker, ClickTrackGivesItsBeatsAndBars) {
  auto t = tracker();
  const auto x = test::click_track({.seconds = 20.0});
  auto b = t->track(x, 44100);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->beats, every(0.5, 0.5, 39));
  EXPECT_EQ(b->downbeats, every(0.5, 2.0, 10));
}

TEST(BeatTracker, OutputsAreFoundByTheirNames) {
  // The same model with its outputs named otherwise and in the other order.
  auto t = tracker("beat-reversed.onnx");
  const auto x = test::click_track({.seconds = 10.0, .rate = 48000});
  auto b = t->track(x, 48000);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->beats, every(0.5, 0.5, 19));
  EXPECT_EQ(b->downbeats, every(0.5, 2.0, 5));
}

TEST(BeatTracker, PiecesAndChunksGiveWhatOneRunGives) {
  const auto x = analysis::beats::resample(test::click_track({.seconds = 30.0, .bpm = 128.0, .first = 0.3}), 44100, 22050);
  auto whole = tracker();
  // Mel pieces of 2 s and beat chunks of 3 s.
  auto cut = tracker("beat.onnx", Chunking{.chunk_frames = 150, .border_frames = 6, .mel_frames = 100, .mel_context_frames = 16});
  auto a = whole->spectrogram(x);
  auto b = cut->spectrogram(x);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->frames, x.size() / 441 + 1);
  ASSERT_EQ(b->frames, a->frames);
  ASSERT_EQ(b->bins, 128u);
  for (std::size_t i = 0; i < a->values.size(); ++i) ASSERT_NEAR(a->values[i], b->values[i], 1e-4) << i;
  auto la = whole->logits(*a);
  auto lb = cut->logits(*a);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->beat, lb->beat);
  EXPECT_EQ(la->downbeat, lb->downbeat);
  EXPECT_EQ(analysis::beats::pick(la->beat, la->downbeat, 50.0).beats.size(), 64u);
}

TEST(BeatTracker, SilenceShortAndEmptyAudio) {
  auto t = tracker();
  for (std::size_t n : {0u, 1u, 441u, 22050u * 5}) {
    auto b = t->track(std::vector<float>(n, 0.0f), 22050);
    ASSERT_TRUE(b) << n << ": " << b.error();
    EXPECT_TRUE(b->beats.empty() && b->downbeats.empty()) << n;
  }
  // One click in 40 ms of audio.
  test::ClickTrack one{.seconds = 0.04, .first = 0.02};
  auto b = t->track(test::click_track(one), 44100);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->beats, std::vector<float>{0.02f});
  auto s = t->spectrogram(std::vector<float>(441 * 2, 0.0f));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames, 3u);  // frames past the song's end are left out
}

TEST(BeatTracker, RefusesWhatItCannotUse) {
  EXPECT_EQ(tracker()->track(std::vector<float>(100, 0.0f), 0).error(), "the sample rate is 0");
  struct Case {
    const char* mel;
    const char* beat;
    const char* error;
  } cases[] = {
      {"beat-mel.onnx", "vocal.onnx", "the beat model has no beat and downbeat outputs"},
      {"beat-mel.onnx", "key.onnx", "the beat model's fixed input of 1 frames is too short"},
      {"beat-mel.onnx", "beat-long.onnx",
       "the beat model's fixed input of 144115188075855873 frames is too long (at most 32768)"},
      {"beat-mel.onnx", "beat-wide.onnx", "the beat model's input of 1048576 bins is too wide (at most 1024)"},
  };
  for (const auto& c : cases) {
    auto t = Tracker::make(load(c.mel), load(c.beat), 50.0);
    ASSERT_FALSE(t) << c.beat;
    EXPECT_EQ(t.error(), c.error);
  }
  // A front end whose answer does not fit the beat model: the key model
  // answers 24 values where 128 bins are wanted.
  auto t = Tracker::make(load("key.onnx"), load("beat.onnx"), 50.0);
  ASSERT_TRUE(t) << t.error();
  auto b = (*t)->track(std::vector<float>(22050 * 11, 0.1f), 22050);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "the mel model answered the shape [1, 24] for a beat model of 128 bins");
}

}  // namespace
}  // namespace lorvane
