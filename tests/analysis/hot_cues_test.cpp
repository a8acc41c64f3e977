// Hot cues on synthetic songs: downbeats every 2 s, and a bass level that
// changes phrase by phrase (8 bars = 16 s).

#include "analysis/hot_cues.h"

#include <gtest/gtest.h>

namespace lorvane::analysis {
void PrintTo(const HotCue& c, std::ostream* os) { *os << "{" << c.ms << ", \"" << c.label << "\"}"; }
}  // namespace lorvane::analysis

namespace lorvane {
namespace {

using Regions = std::vector<std::pair<std::int64_t, std::int64_t>>;
using Cues = std::vector<analysis::HotCue>;

constexpr std::uint32_t kRate = 1000;  // enough for a 150 Hz low-pass of steady levels

// A track whose level is constant over each phrase of 16 s. At 10 Hz the
// low-pass passes every sample unchanged, so equal phrases give equal levels
// to the last bit.
audio::decode::Track phrases(const std::vector<float>& levels, std::uint32_t rate = kRate) {
  audio::decode::Track t;
  t.rate = rate;
  for (float level : levels) {
    for (std::uint32_t i = 0; i < 16 * rate; ++i) {
      t.samples.push_back(level);
      t.samples.push_back(level);
    }
  }
  return t;
}

std::vector<float> downbeats(std::size_t n, float first = 0.0f) {
  std::vector<float> d;
  for (std::size_t i = 0; i < n; ++i) d.push_back(first + 2.0f * static_cast<float>(i));
  return d;
}

TEST(HotCuesTest, PlacesTheCuesOfADanceTrack) {
  // Quiet intro, drop at 48 s, breakdown at 80 s, second drop at 96 s, and an
  // outro that thins out at 128 s.
  const auto song = phrases({0.1f, 0.1f, 0.1f, 1.0f, 1.0f, 0.3f, 1.0f, 1.0f, 0.4f, 0.4f});
  const Regions voice = {{20500, 30000}, {50000, 70000}};
  auto cues = analysis::hot_cues(downbeats(80), song, 0, 160000, voice);
  EXPECT_EQ(cues, (Cues{{0, "Start"},
                        {20000, "Vocal"},
                        {32000, "Mix in"},
                        {48000, "Drop"},
                        {80000, "Breakdown"},
                        {96000, "Drop 2"},
                        {128000, "Outro"}}));  // "Mix out" falls on the outro and is dropped
}

TEST(HotCuesTest, TooFewDownbeatsAndTheGridEdges) {
  const auto song = phrases({0.5f, 0.5f, 0.5f});
  EXPECT_TRUE(analysis::hot_cues(downbeats(15), song, 0, 48000, {}).empty());
  // 16 downbeats: no candidates; "Outro" and "Mix out" fall on the start.
  EXPECT_EQ(analysis::hot_cues(downbeats(16), song, 0, 48000, {}), (Cues{{0, "Start"}}));
  // "Vocal" survives only at least four bars after "Start".
  EXPECT_EQ(analysis::hot_cues(downbeats(16), song, 0, 48000, Regions{{10000, 15000}}),
            (Cues{{0, "Start"}, {10000, "Vocal"}}));
  EXPECT_EQ(analysis::hot_cues(downbeats(16), song, 0, 48000, Regions{{6000, 15000}}), (Cues{{0, "Start"}}));
  // A downbeat 150 ms before the audible start belongs to the grid; 250 ms does not.
  auto early = analysis::hot_cues(downbeats(17, 0.85f), song, 1000, 48000, {});
  ASSERT_FALSE(early.empty());
  EXPECT_EQ(early[0], (analysis::HotCue{850, "Start"}));
  auto too_early = analysis::hot_cues(downbeats(17, 0.75f), song, 1000, 48000, {});
  ASSERT_FALSE(too_early.empty());
  EXPECT_EQ(too_early[0], (analysis::HotCue{2750, "Start"}));
}

TEST(HotCuesTest, TheVocalCue) {
  const auto song = phrases({0.5f, 0.5f, 0.5f});
  auto vocal = [&](Regions r) -> std::optional<std::int64_t> {
    for (const auto& c : analysis::hot_cues(downbeats(16), song, 0, 48000, r)) {
      if (c.label == "Vocal") return c.ms;
    }
    return std::nullopt;
  };
  EXPECT_EQ(vocal({{0, 20000}}), std::nullopt);              // starts on D[0]
  EXPECT_EQ(vocal({{12000, 14000}}), std::nullopt);          // exactly 2000 ms
  EXPECT_EQ(vocal({{11900, 20000}}), 12000);                 // 100 ms before a downbeat: on it
  EXPECT_EQ(vocal({{11800, 20000}}), 10000);                 // 200 ms before: the previous one
  EXPECT_EQ(vocal({{9000, 12000}, {20000, 30000}}), 8000);   // only the first qualifying region
  EXPECT_EQ(vocal({{9000, 10000}, {20000, 30000}}), 20000);  // a short one is passed over
}

TEST(HotCuesTest, TheOutroFallback) {
  // One rise and no fall after it: no breakdown, and an outro 24 downbeats
  // before the last full phrase.
  const auto song = phrases({0.2f, 0.2f, 0.2f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f});
  auto cues = analysis::hot_cues(downbeats(80), song, 0, 160000, {});
  EXPECT_EQ(cues, (Cues{{0, "Start"},
                        {32000, "Mix in"},
                        {48000, "Drop"},
                        {96000, "Outro"},
                        {128000, "Mix out"}}));
}

TEST(HotCuesTest, TiesGoToTheLaterRiseAndTheEarlierFall) {
  // A rise of 0.8 at 16 s; then falls of 0.4 at 48 s and 80 s and rises of
  // 0.4 at 64 s and 96 s, exactly equal.
  const auto song = phrases({0.2f, 1.0f, 1.0f, 0.6f, 1.0f, 0.6f, 1.0f, 1.0f, 1.0f, 1.0f}, 10);
  auto cues = analysis::hot_cues(downbeats(80), song, 0, 160000, {});
  EXPECT_EQ(cues, (Cues{{0, "Start"},
                        {16000, "Drop"},
                        {32000, "Mix in"},
                        {48000, "Breakdown"},  // the earlier of two equal falls
                        {80000, "Outro"},      // the last fall within 48 bars of the end
                        {96000, "Drop 2"},     // the later of two equal rises after the breakdown
                        {128000, "Mix out"}}));
}

}  // namespace
}  // namespace lorvane
