// Key detection with a key model whose logits come from a chroma profile.

#include "analysis/key/key.h"
#include "support/test_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "analysis/onnx/onnx.h"

namespace lorvane {
namespace {

// The bundled ONNX runtime, opened once for these tests.
const analysis::onnx::Runtime& key_runtime() {
  static const auto opened = [] {
    auto rt = analysis::onnx::Runtime::bundled();
    if (!rt) throw std::runtime_error(rt.error());
    return *rt;
  }();
  return *opened;
}


// Chords of sine tones (MIDI note numbers), each `seconds` long, at 44100 Hz.
audio::decode::Track chords(const std::vector<std::vector<int>>& progression, double seconds, float volume) {
  audio::decode::Track t;
  t.rate = 44100;
  const auto per = static_cast<std::size_t>(seconds * t.rate);
  for (const auto& chord : progression) {
    for (std::size_t i = 0; i < per; ++i) {
      double v = 0.0;
      for (int note : chord) {
        const double f = 440.0 * std::pow(2.0, (note - 69) / 12.0);
        v += std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / t.rate);
      }
      const auto s = static_cast<float>(v * volume / chord.size());
      t.samples.push_back(s);
      t.samples.push_back(s);
    }
  }
  return t;
}

const std::vector<std::vector<int>> kCMajor = {{60, 64, 67}, {65, 69, 72}, {67, 71, 74}, {60, 64, 67}};
const std::vector<std::vector<int>> kAMinor = {{57, 60, 64}, {62, 65, 69}, {64, 68, 71}, {57, 60, 64}};

TEST(KeyTest, TheKeyTableAndTheWinner) {
  struct Case {
    std::size_t index;
    int pitch;
    const char* mode;
  } cases[] = {{0, 9, "major"}, {3, 0, "major"}, {11, 8, "major"}, {12, 11, "minor"}, {13, 0, "minor"},
               {23, 10, "minor"}};
  for (const auto& c : cases) {
    EXPECT_EQ(analysis::key::from_index(c.index), (analysis::key::Key{static_cast<std::uint8_t>(c.pitch), c.mode}))
        << c.index;
  }
  EXPECT_FALSE(analysis::key::from_index(24));

  std::vector<float> scores(24, 0.0f);
  scores[5] = scores[17] = 3.0f;  // equal maxima: the last wins
  EXPECT_EQ(analysis::key::winner(scores), 17u);
  EXPECT_EQ(analysis::key::from_index(17), (analysis::key::Key{4, "minor"}));
  EXPECT_EQ(analysis::key::winner(std::vector<float>{-1.0f}), 0u);
  EXPECT_FALSE(analysis::key::winner({}));
  // Values past the 24th never win: they name no key.
  std::vector<float> longer(30, 0.0f);
  longer[2] = 1.0f;
  longer[27] = 100.0f;
  EXPECT_EQ(analysis::key::winner(longer), 2u);
}

TEST(KeyTest, FindsTheKeyOfAProgression) {
  auto c_major = analysis::key::detect(key_runtime(), test::test_models() / "key.onnx", chords(kCMajor, 3.0, 0.5f));
  ASSERT_TRUE(c_major) << c_major.error();
  EXPECT_EQ(*c_major, (analysis::key::Key{0, "major"}));

  // The same song quieter: the model sees the same normalised input.
  auto quiet = analysis::key::detect(key_runtime(), test::test_models() / "key.onnx", chords(kAMinor, 3.0, 0.05f));
  auto loud = analysis::key::detect(key_runtime(), test::test_models() / "key.onnx", chords(kAMinor, 3.0, 0.9f));
  ASSERT_TRUE(quiet && loud);
  EXPECT_EQ(*quiet, (analysis::key::Key{9, "minor"}));
  EXPECT_EQ(*loud, *quiet);

  // A model with more than 24 outputs, whose largest lie past the table.
  auto longer = analysis::key::detect(key_runtime(), test::test_models() / "key-long.onnx", chords(kCMajor, 3.0, 0.5f));
  ASSERT_TRUE(longer) << longer.error();
  EXPECT_EQ(*longer, (analysis::key::Key{0, "major"}));
}

TEST(KeyTest, ShortAndSilentSongsHaveNoKeyAndLoadNoModel) {
  const auto nowhere = test::test_models() / "no-such-model.onnx";
  // 9.99 s: no key, and the missing model file is never looked at.
  auto short_song = analysis::key::detect(key_runtime(), nowhere, chords({{60, 64, 67}}, 9.99, 0.5f));
  ASSERT_TRUE(short_song) << short_song.error();
  EXPECT_FALSE(*short_song);
  auto silent = analysis::key::detect(key_runtime(), nowhere, chords({{60}}, 12.0, 0.0f));
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_FALSE(*silent);
  auto empty = analysis::key::detect(key_runtime(), nowhere, audio::decode::Track{{}, 44100});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  // 10.0 s at 22050 Hz (220500 samples) is analysed.
  audio::decode::Track ten = chords({{60, 64, 67}}, 10.0, 0.5f);
  ten.rate = 22050;
  ten.samples.resize(220500 * 2);
  auto analysed = analysis::key::detect(key_runtime(), nowhere, ten);
  ASSERT_FALSE(analysed);
  EXPECT_EQ(analysed.error(), "model file not found: " + nowhere.string());
}

TEST(KeyTest, ModelFailuresAreErrors) {
  const auto song = chords(kCMajor, 3.0, 0.5f);
  auto no_logits = analysis::key::detect(key_runtime(), test::test_models() / "key-no-logits.onnx", song);
  ASSERT_FALSE(no_logits);
  EXPECT_EQ(no_logits.error(), "no output from the key model");
  auto broken = analysis::key::detect(key_runtime(), test::test_models() / "broken.onnx", song);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
}

}  // namespace
}  // namespace lorvane
