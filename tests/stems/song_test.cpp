// Song separation over overlapping segments with small models that have the
// real model's inputs and outputs.

#include "stems/song.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "stems/stems.h"
#include "support/test_app.h"
#include "support/test_models.h"

namespace lorvane::stems {
namespace {

namespace fs = std::filesystem;
using stems::separate::Planar;

// Loads a test model on the bundled runtime with two threads and wraps it as a shared stems
// session. Any load failure throws with the runtime's text, so the test stops at once instead of
// going on without a session.
SharedSession load(const std::string& name) {
  auto rt = analysis::onnx::Runtime::bundled();
  if (!rt) throw std::runtime_error(rt.error());
  analysis::onnx::SessionOptions o;
  o.threads = 2;
  auto s = (*rt)->load(test::test_models() / name, o);
  if (!s) throw std::runtime_error(s.error());
  return std::make_shared<Session>(std::shared_ptr<const analysis::onnx::Session>(*s));
}

// Builds a deterministic stereo signal from two sines of different rates and phases with opposite
// offsets. The channels differ from each other, and no stretch is silent or centred on zero.
Planar song(std::size_t n) {
  Planar p;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<float>(i);
    p.left.push_back(0.4f * std::sin(0.031f * x) + 0.05f);
    p.right.push_back(0.3f * std::sin(0.017f * x + 0.5f) - 0.02f);
  }
  return p;
}

// Records every progress fraction and asks to stop on the call whose index equals stop_at. With
// stop_at 1, the first call (index 0) returns true and the second returns false, which leaves two
// fractions.
struct Calls {
  std::vector<float> fractions;
  std::size_t stop_at = SIZE_MAX;
  Progress fn() {
    return [this](float f) {
      fractions.push_back(f);
      return fractions.size() - 1 < stop_at;
    };
  }
};

class SeparateSongTest : public ::testing::Test {
 protected:
  test::TestApp t;
  // The path of the trial marker inside the application's models folder.
  fs::path trial() { return *folder(t.app, "models") / kTrialMarker; }
};

TEST_F(SeparateSongTest, TheFourTimeStemsAddBackToTheSongAcrossSegments) {
  // 600000 samples: three segments, the last one short; overlaps blend.
  const auto session = load("separation-time.onnx");
  const Planar original = song(600000);
  Calls calls;
  auto result = separate_song(t.app, session, original, calls.fn());
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  // One progress call comes before each of the three segments and reports the share of segments
  // already done.
  EXPECT_EQ(calls.fractions, (std::vector<float>{0.0f, 1.0f / 3.0f, 2.0f / 3.0f}));
  const FourStems& stems = **result;
  float worst = 0.0f;
  for (const auto& s : stems) {
    ASSERT_EQ(s.left.size(), 600000u);
    ASSERT_EQ(s.right.size(), 600000u);
  }
  // The four stems summed sample by sample must give the original back within 1e-4 on both
  // channels, including where segments overlap.
  for (std::size_t i = 0; i < 600000; ++i) {
    for (int c = 0; c < 2; ++c) {
      float sum = 0.0f;
      for (const auto& s : stems) sum += (c == 0 ? s.left : s.right)[i];
      worst = std::max(worst, std::abs(sum - (c == 0 ? original.left : original.right)[i]));
    }
    // Every stem is the same quarter of the song.
    ASSERT_NEAR(stems[3].left[i], stems[0].left[i], 1e-6f);
  }
  EXPECT_LT(worst, 1e-4f);
}

TEST_F(SeparateSongTest, TheFrequencyBranchOfAShortSongIsCentredInItsSegment) {
  // 100000 samples sit in the middle of one segment, far from its ends, so the
  // spectrogram's round trip gives them back.
  const auto session = load("separation-freq.onnx");
  const Planar original = song(100000);
  Calls calls;
  auto result = separate_song(t.app, session, original, calls.fn());
  // The outer result fails with an error text, while an empty inner value means the run was
  // cancelled, which is what the message then reports.
  ASSERT_TRUE(result && *result) << (result ? "cancelled" : result.error());
  EXPECT_EQ(calls.fractions, std::vector<float>{0.0f});
  float worst = 0.0f;
  for (std::size_t i = 0; i < 100000; ++i) {
    float l = 0.0f, r = 0.0f;
    for (const auto& s : **result) {
      l += s.left[i];
      r += s.right[i];
    }
    worst = std::max({worst, std::abs(l - original.left[i]), std::abs(r - original.right[i])});
  }
  EXPECT_LT(worst, 1e-4f);
}

TEST_F(SeparateSongTest, EmptyAndSilentSongs) {
  const auto session = load("separation-time.onnx");
  Calls calls;
  // An empty song still makes one progress call at 0 and yields four empty stems.
  auto empty = separate_song(t.app, session, {}, calls.fn());
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(calls.fractions, std::vector<float>{0.0f});
  for (const auto& s : **empty) EXPECT_TRUE(s.left.empty() && s.right.empty());

  Planar silence{std::vector<float>(1000, 0.0f), std::vector<float>(1000, 0.0f)};
  auto silent = separate_song(t.app, session, silence, Calls().fn());
  ASSERT_TRUE(silent && *silent);
  // Silence must come out as exact zeros, not merely near zero.
  for (const auto& s : **silent) EXPECT_EQ(s.left, std::vector<float>(1000, 0.0f));
}

TEST_F(SeparateSongTest, TrialMarkerGoesAfterTheFirstRunAndStaysWhenCancelledBefore) {
  const auto session = load("separation-time.onnx");
  // Creates the trial marker, then stops at the first progress call, before any segment has run.
  // The run reports cancellation and the marker stays.
  std::ofstream(trial()).close();
  Calls stop_first;
  stop_first.stop_at = 0;
  auto cancelled = separate_song(t.app, session, song(1000), stop_first.fn());
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_TRUE(fs::exists(trial()));

  // Stopped before the second of three segments: cancelled, but the first run
  // confirmed the trial.
  Calls stop_second;
  stop_second.stop_at = 1;
  // The first segment runs before the second progress call cancels, and that one run is enough to
  // remove the marker.
  auto later = separate_song(t.app, session, song(600000), stop_second.fn());
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  EXPECT_EQ(stop_second.fractions.size(), 2u);
  EXPECT_FALSE(fs::exists(trial()));
}

TEST_F(SeparateSongTest, FailuresAnswerTexts) {
  auto no_time = separate_song(t.app, load("separation-no-time.onnx"), song(1000), Calls().fn());
  ASSERT_FALSE(no_time);
  EXPECT_EQ(no_time.error(), "the separation model has no \"freq\" or no \"time\" output");

  const auto session = load("separation-time.onnx");
  // A poisoned session makes separation fail with the kPoisonedLock text.
  session->poison();
  auto poisoned = separate_song(t.app, session, song(1000), Calls().fn());
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), kPoisonedLock);
}

}  // namespace
}  // namespace lorvane::stems
