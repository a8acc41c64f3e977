#include "audio/decode/packed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace lorvane::audio::decode::packed {
namespace {

constexpr std::size_t kPacked = 4 + kBlock * 7 / 2;  // header, 3.5 bytes a sample
std::size_t raw(std::size_t n) { return 4 + 4 * n; }

// A block of music-like values, a little over a tenth of full scale, that
// spans fewer than 14 binary orders: what packs.
std::vector<float> music(std::size_t n = kBlock) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(0.02f * static_cast<float>(i) + 0.1f);
  return s;
}

std::vector<float> with(std::vector<float> s, std::initializer_list<std::pair<std::size_t, float>> set) {
  for (const auto& [i, v] : set) s[i] = v;
  return s;
}

// Every float comes back bit for bit, packed in 3.5 bytes a sample where its
// block's exponents allow and kept as it is where they do not, and packing
// finds the block's largest finite magnitude.
TEST(Packed, RoundTripsEveryFloatBitForBit) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float payload_nan = std::bit_cast<float>(0xffc12345u);  // negative, with a payload
  const float denormal = std::numeric_limits<float>::denorm_min() * 12345.0f;
  const float tiny = std::numeric_limits<float>::min();
  const float most = std::numeric_limits<float>::max();
  // A value 14 binary orders below the block's largest (0.3 is in [2^-2, 2^-1)).
  const float lowest_kept = 0x1.8p-16f;
  struct Case {
    std::string name;
    std::vector<float> in;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"music", music(), kPacked},
      {"zeros", std::vector<float>(kBlock, 0.0f), kPacked},
      {"negative zeros among music", with(music(), {{0, -0.0f}, {7, 0.0f}, {255, -0.0f}}), kPacked},
      {"denormals among music", with(music(), {{1, denormal}, {128, -denormal}, {200, -tiny / 2}}), kPacked},
      {"only denormals and zeros", with(std::vector<float>(kBlock, denormal), {{3, -0.0f}, {4, -denormal / 3}}), kPacked},
      {"the largest floats", with(std::vector<float>(kBlock, most), {{9, -most}, {10, most / 1024}}), kPacked},
      {"the smallest normals", with(std::vector<float>(kBlock, tiny), {{0, -tiny * 4096}}), kPacked},
      {"14 orders below the largest", with(music(), {{127, lowest_kept}, {128, -lowest_kept}}), kPacked},
      {"15 orders below the largest", with(music(), {{129, lowest_kept / 2}}), raw(kBlock)},
      {"a huge range", with(music(), {{5, 1e-30f}, {6, 1e30f}}), raw(kBlock)},
      {"infinities and NaNs among music",
       with(music(), {{0, inf}, {100, -inf}, {200, nan}, {255, payload_nan}}), raw(kBlock)},
      {"only infinities and NaNs", with(std::vector<float>(kBlock, inf), {{1, -inf}, {2, nan}, {3, payload_nan}}),
       kPacked},
      {"a last block not whole", with(music(100), {{0, -0.0f}, {1, denormal}, {2, nan}}), raw(100)},
      {"a last block of one sample", {-0.0f}, raw(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.in.size();
    // Packed after other bytes and followed by more, so that nothing relies on
    // an alignment or reads beyond the block; by the code this processor
    // takes and by the baseline one, each read back by both.
    float want_peak = 0.0f;  // the largest finite magnitude
    for (float v : c.in) {
      if (std::isfinite(v)) want_peak = std::max(want_peak, std::fabs(v));
    }
    std::vector<std::uint8_t> bytes[2];
    for (const bool baseline : {false, true}) {
      std::vector<std::uint8_t>& b = bytes[baseline];
      b.assign(3 + bound(n) + 16, 0xa5);
      float peak = 0.0f;
      const std::size_t wrote = (baseline ? pack_baseline : pack)(c.in.data(), n, b.data() + 3, peak);
      EXPECT_EQ(peak, want_peak);
      EXPECT_EQ(wrote, c.bytes);
      ASSERT_LE(wrote, bound(n));
      for (std::size_t i = 3 + wrote; i < b.size(); ++i) ASSERT_EQ(b[i], 0xa5) << "written beyond, at " << i;
    }
    EXPECT_EQ(bytes[0], bytes[1]);
    for (const auto& b : bytes) {
      for (const bool baseline : {false, true}) {
        SCOPED_TRACE(baseline ? "read by the baseline" : "read");
        std::vector<float> out(n + 1, 7.0f);
        EXPECT_EQ((baseline ? unpack_baseline : unpack)(b.data() + 3, n, out.data()), c.bytes);
        EXPECT_EQ(out[n], 7.0f) << "written beyond the block";
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(c.in[i])) << "sample " << i;
        }
      }
    }
  }
}

// Blocks packed one after another, whatever their forms, read back in order.
TEST(Packed, BlocksOfEitherFormFollowOneAnother) {
  std::vector<float> song;
  for (int k = 0; k < 9; ++k) {
    auto b = music();
    if (k % 3 == 1) b[17] = 1e-20f;  // kept as it is
    if (k % 3 == 2) b[18] = -0.0f;
    song.insert(song.end(), b.begin(), b.end());
  }
  song.resize(song.size() - 56);  // the last block not whole
  std::vector<std::uint8_t> bytes(bound(kBlock) * 9);
  std::size_t at = 0;
  for (std::size_t i = 0; i < song.size(); i += kBlock) {
    float peak = 0.0f;
    at += pack(song.data() + i, std::min(kBlock, song.size() - i), bytes.data() + at, peak);
  }
  EXPECT_EQ(at, 5 * kPacked + 3 * raw(kBlock) + raw(kBlock - 56));
  std::vector<float> out(song.size());
  std::size_t read = 0;
  for (std::size_t i = 0; i < song.size(); i += kBlock) {
    read += unpack(bytes.data() + read, std::min(kBlock, song.size() - i), out.data() + i);
  }
  EXPECT_EQ(read, at);
  for (std::size_t i = 0; i < song.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(song[i])) << "sample " << i;
  }
}

}  // namespace
}  // namespace lorvane::audio::decode::packed
