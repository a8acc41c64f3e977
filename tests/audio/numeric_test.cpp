/*
 * Tests round_to, trunc_to and flush_tiny from the DSP numeric header against tables of inputs and
 * expected results. The cases cover halves rounding away from zero, saturation at the target
 * type's limits, NaN giving zero and infinities giving the nearest bound.
 */
#include "audio/dsp/numeric.h"

#include <gtest/gtest.h>

#include <limits>

namespace lorvane::audio::dsp {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Numeric, RoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    float in;
    int out;
  };
  // 0.49999997f is the largest float below one half and must give 0; adding 0.5f to it first would
  // round up to 1.0f.
  for (const Case c : {Case{0.5f, 1}, Case{-0.5f, -1}, Case{1.5f, 2}, Case{2.5f, 3}, Case{-2.5f, -3},
                       Case{0.49999997f, 0}, Case{32766.6f, 32767}, Case{32767.5f, 32767}, Case{40000.0f, 32767},
                       Case{-32768.4f, -32768}, Case{-40000.0f, -32768}, Case{kNaN, 0}, Case{kInf, 32767},
                       Case{-kInf, -32768}}) {
    EXPECT_EQ(round_to<std::int16_t>(c.in), c.out) << c.in;
  }
}

TEST(Numeric, TruncatesTowardsZeroAndSaturates) {
  struct Case {
    float in;
    int out;
  };
  // An unsigned target clamps every negative input, even -1.0f, to zero.
  for (const Case c : {Case{255.9f, 255}, Case{256.0f, 255}, Case{0.99f, 0}, Case{-0.99f, 0}, Case{-1.0f, 0},
                       Case{kNaN, 0}, Case{kInf, 255}, Case{-kInf, 0}}) {
    EXPECT_EQ(trunc_to<std::uint8_t>(c.in), c.out) << c.in;
  }
}

// At the edges of the wide types the bound itself is not representable as an
// integer-valued float below it: 2^31 and 2^63 must saturate, not overflow.
TEST(Numeric, WideTypesSaturateAtTheirEdges) {
  EXPECT_EQ(round_to<std::int32_t>(2147483648.0f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_to<std::int32_t>(-2147483648.0f), std::numeric_limits<std::int32_t>::min());
  // 2147483520 is the largest float below 2^31, so it must convert exactly rather than saturate.
  EXPECT_EQ(round_to<std::int32_t>(2147483520.0f), 2147483520);
  EXPECT_EQ(trunc_to<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(trunc_to<std::int64_t>(-9.3e18), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(trunc_to<std::uint32_t>(4294967296.0), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(trunc_to<std::uint64_t>(-1.0), 0u);
  EXPECT_EQ(round_to<std::int64_t>(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(Numeric, FlushesTinyValues) {
  // The flush threshold lies between 9e-21 and 1e-20 in magnitude, for either sign.
  EXPECT_EQ(flush_tiny(9e-21f), 0.0f);
  EXPECT_EQ(flush_tiny(-9e-21f), 0.0f);
  EXPECT_EQ(flush_tiny(1e-20f), 1e-20f);
  EXPECT_EQ(flush_tiny(0.25f), 0.25f);
}

}  // namespace
}  // namespace lorvane::audio::dsp
