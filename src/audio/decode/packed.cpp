#include "audio/decode/packed.h"

#include <algorithm>
#include <cstring>

namespace lorvane::audio::decode::packed {

namespace {

constexpr std::uint32_t kRaw = 0x100;  // in the header: the floats as they are
constexpr std::size_t kHalf = kBlock / 2;
constexpr std::size_t kLow = 4;                    // the low 16 bits of each mantissa
constexpr std::size_t kHigh = kLow + 2 * kBlock;   // each sign and top 7 bits of the mantissa
constexpr std::size_t kNibbles = kHigh + kBlock;   // each exponent's offset
constexpr std::size_t kPackedBytes = kNibbles + kHalf;

// A float's biased exponent.
inline std::uint32_t exponent(std::uint32_t bits) { return (bits >> 23) & 0xff; }

// The offset kept for `bits` in a block whose largest exponent is `top`.
inline std::uint8_t offset(std::uint32_t bits, std::uint32_t top) {
  const std::uint32_t e = exponent(bits);
  return static_cast<std::uint8_t>(e == 0 ? 15 : top - e);
}

inline std::uint32_t unpacked(std::uint16_t low, std::uint8_t high, std::uint32_t d, std::uint32_t top) {
  const std::uint32_t e = d == 15 ? 0 : top - d;
  return (std::uint32_t{high} & 0x80) << 24 | e << 23 | (std::uint32_t{high} & 0x7f) << 16 | low;
}

std::size_t raw(const float* in, std::size_t n, std::uint8_t* out) {
  std::memcpy(out, &kRaw, 4);
  std::memcpy(out + 4, in, 4 * n);
  return 4 + 4 * n;
}

}  // namespace

std::size_t pack(const float* in, std::size_t n, std::uint8_t* out) {
  if (n != kBlock) return raw(in, n, out);
  std::uint32_t bits[kBlock];
  std::memcpy(bits, in, sizeof bits);
  std::uint8_t exponents[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) exponents[i] = static_cast<std::uint8_t>(bits[i] >> 23);
  // The largest exponent, and one less than the smallest but that of zero
  // (255 for none: a block of zeros fits, so do infinities and NaNs).
  std::uint8_t top8 = 0, below = 255;
  for (std::size_t i = 0; i < kBlock; ++i) {
    top8 = std::max(top8, exponents[i]);
    below = std::min(below, static_cast<std::uint8_t>(exponents[i] - 1));
  }
  if (top8 > below + 15) return raw(in, n, out);
  const std::uint32_t top = top8;

  std::uint16_t low[kBlock];
  std::uint8_t high[kBlock];
  std::uint8_t nibbles[kHalf];
  for (std::size_t i = 0; i < kBlock; ++i) {
    low[i] = static_cast<std::uint16_t>(bits[i]);
    high[i] = static_cast<std::uint8_t>((bits[i] >> 24 & 0x80) | (bits[i] >> 16 & 0x7f));
  }
  for (std::size_t i = 0; i < kHalf; ++i) {
    nibbles[i] = static_cast<std::uint8_t>(offset(bits[i], top) | offset(bits[i + kHalf], top) << 4);
  }
  std::memcpy(out, &top, 4);
  std::memcpy(out + kLow, low, sizeof low);
  std::memcpy(out + kHigh, high, sizeof high);
  std::memcpy(out + kNibbles, nibbles, sizeof nibbles);
  return kPackedBytes;
}

std::size_t unpack(const std::uint8_t* in, std::size_t n, float* out) {
  std::uint32_t top;
  std::memcpy(&top, in, 4);
  if (top == kRaw) {
    std::memcpy(out, in + 4, 4 * n);
    return 4 + 4 * n;
  }
  std::uint16_t low[kBlock];
  std::uint8_t high[kBlock];
  std::uint8_t nibbles[kHalf];
  std::memcpy(low, in + kLow, sizeof low);
  std::memcpy(high, in + kHigh, sizeof high);
  std::memcpy(nibbles, in + kNibbles, sizeof nibbles);
  std::uint32_t bits[kBlock];
  for (std::size_t i = 0; i < kHalf; ++i) {
    bits[i] = unpacked(low[i], high[i], nibbles[i] & 15u, top);
    bits[i + kHalf] = unpacked(low[i + kHalf], high[i + kHalf], nibbles[i] >> 4, top);
  }
  std::memcpy(out, bits, sizeof bits);
  return kPackedBytes;
}

}  // namespace lorvane::audio::decode::packed
