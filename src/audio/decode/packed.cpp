#include "audio/decode/packed.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lorvane::audio::decode::packed {

namespace {

constexpr std::uint32_t kRaw = 0x100;  // in the header: the floats as they are
constexpr std::size_t kHalf = kBlock / 2;
constexpr std::size_t kLow = 4;                    // the low 16 bits of each mantissa
constexpr std::size_t kHigh = kLow + 2 * kBlock;   // each sign and top 7 bits of the mantissa
constexpr std::size_t kNibbles = kHigh + kBlock;   // each exponent's offset
constexpr std::size_t kPackedBytes = kNibbles + kHalf;
constexpr std::size_t kAhead = 4096;  // bytes prefetched ahead of a block read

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

// Raises `peak` to the largest finite magnitude of in[0, n).
void raise_peak(const float* in, std::size_t n, float& peak) {
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(in[i])) peak = std::max(peak, std::fabs(in[i]));
  }
}

std::size_t raw(const float* in, std::size_t n, std::uint8_t* out) {
  std::memcpy(out, &kRaw, 4);
  std::memcpy(out + 4, in, 4 * n);
  return 4 + 4 * n;
}

// The portable forms, which the compiler vectorises for the baseline.
std::size_t pack_any(const float* in, std::uint8_t* out, float& peak) {
  raise_peak(in, kBlock, peak);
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
  if (top8 > below + 15) return raw(in, kBlock, out);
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

void unpack_any(const std::uint8_t* in, std::uint32_t top, float* out) {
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
}

// The same in eight AVX2 lanes, on a processor that has them.
#define LORVANE_AVX2 __attribute__((target("avx2")))

// The 32-bit lanes of a, b, c, d (each 0..255) as 32 bytes in order.
LORVANE_AVX2 inline __m256i bytes_of(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i x = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
  return _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

LORVANE_AVX2 inline __m256i load8(const float* in) { return _mm256_castps_si256(_mm256_loadu_ps(in)); }

// Each sample's sign and top 7 bits of the mantissa.
LORVANE_AVX2 inline __m256i high_of(__m256i u) {
  return _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(u, 24), _mm256_set1_epi32(0x80)),
                         _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x7f)));
}

// Each sample's exponent offset from `top`, 15 for zero's exponent.
LORVANE_AVX2 inline __m256i offset_of(__m256i u, __m256i top) {
  const __m256i e = _mm256_and_si256(_mm256_srli_epi32(u, 23), _mm256_set1_epi32(0xff));
  return _mm256_blendv_epi8(_mm256_sub_epi32(top, e), _mm256_set1_epi32(15),
                            _mm256_cmpeq_epi32(e, _mm256_setzero_si256()));
}

// Eight samples from their low 16 bits, high bytes and exponent offsets.
LORVANE_AVX2 inline __m256i unpacked8(__m256i low, __m256i high, __m256i d, __m256i top) {
  const __m256i e = _mm256_andnot_si256(_mm256_cmpeq_epi32(d, _mm256_set1_epi32(15)), _mm256_sub_epi32(top, d));
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(high, _mm256_set1_epi32(0x80)), 24),
                      _mm256_slli_epi32(e, 23)),
      _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(high, _mm256_set1_epi32(0x7f)), 16), low));
}

LORVANE_AVX2 std::size_t pack_avx2(const float* in, std::uint8_t* out, float& peak) {
  const __m256i byte = _mm256_set1_epi32(0xff);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
  const __m256i infinity = _mm256_set1_epi32(0x7f800000);
  __m256i top = _mm256_setzero_si256(), below = _mm256_set1_epi32(-1), most = top;
  for (std::size_t i = 0; i < kBlock; i += 8) {
    const __m256i u = load8(in + i);
    const __m256i e = _mm256_and_si256(_mm256_srli_epi32(u, 23), byte);
    top = _mm256_max_epu32(top, e);
    below = _mm256_min_epu32(below, _mm256_sub_epi32(e, one));  // zero's wraps round
    // A finite float's magnitude orders as its bits do; others count as 0.
    const __m256i a = _mm256_and_si256(u, magnitude);
    most = _mm256_max_epi32(most, _mm256_andnot_si256(_mm256_cmpgt_epi32(a, _mm256_sub_epi32(infinity, one)), a));
  }
  alignas(32) std::uint32_t tops[8], belows[8], mosts[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(tops), top);
  _mm256_store_si256(reinterpret_cast<__m256i*>(belows), below);
  _mm256_store_si256(reinterpret_cast<__m256i*>(mosts), most);
  std::uint32_t t = 0, b = 0xffffffffu, m = 0;
  for (int j = 0; j < 8; ++j) t = std::max(t, tops[j]), b = std::min(b, belows[j]), m = std::max(m, mosts[j]);
  float block_peak;
  std::memcpy(&block_peak, &m, 4);
  peak = std::max(peak, block_peak);
  if (b != 0xffffffffu && t > b + 15) return raw(in, kBlock, out);

  std::memcpy(out, &t, 4);
  const __m256i low16 = _mm256_set1_epi32(0xffff);
  const __m256i top8 = _mm256_set1_epi32(static_cast<int>(t));
  for (std::size_t i = 0; i < kBlock; i += 32) {
    const __m256i a = load8(in + i), b8 = load8(in + i + 8), c = load8(in + i + 16), d = load8(in + i + 24);
    const __m256i ab = _mm256_permute4x64_epi64(
        _mm256_packus_epi32(_mm256_and_si256(a, low16), _mm256_and_si256(b8, low16)), 0xd8);
    const __m256i cd = _mm256_permute4x64_epi64(
        _mm256_packus_epi32(_mm256_and_si256(c, low16), _mm256_and_si256(d, low16)), 0xd8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kLow + 2 * i), ab);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kLow + 2 * i + 32), cd);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kHigh + i), bytes_of(high_of(a), high_of(b8), high_of(c), high_of(d)));
  }
  for (std::size_t i = 0; i < kHalf; i += 32) {
    const float* f = in + i;
    const float* h = in + kHalf + i;
    const __m256i first = bytes_of(offset_of(load8(f), top8), offset_of(load8(f + 8), top8),
                                   offset_of(load8(f + 16), top8), offset_of(load8(f + 24), top8));
    const __m256i second = bytes_of(offset_of(load8(h), top8), offset_of(load8(h + 8), top8),
                                    offset_of(load8(h + 16), top8), offset_of(load8(h + 24), top8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kNibbles + i),
                        _mm256_or_si256(first, _mm256_slli_epi16(second, 4)));
  }
  return kPackedBytes;
}

LORVANE_AVX2 void unpack_avx2(const std::uint8_t* in, std::uint32_t t, float* out) {
  const __m256i top = _mm256_set1_epi32(static_cast<int>(t)), fifteen = _mm256_set1_epi32(15);
  // The blocks are read once, front to back, from memory: the next few are
  // asked for ahead (prefetches never fault, beyond the end included).
  for (std::size_t k = 0; k < kPackedBytes; k += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(in + kAhead + k), _MM_HINT_T0);
  }
  for (std::size_t i = 0; i < kHalf; i += 8) {
    const __m256i n = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + kNibbles + i)));
    for (const std::size_t at : {i, i + kHalf}) {
      const __m256i low =
          _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + kLow + 2 * at)));
      const __m256i high = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + kHigh + at)));
      const __m256i d = at == i ? _mm256_and_si256(n, fifteen) : _mm256_srli_epi32(n, 4);
      _mm256_storeu_ps(out + at, _mm256_castsi256_ps(unpacked8(low, high, d, top)));
    }
  }
}

// Packing with AVX-512 byte permutes, on a processor that has them (F, BW
// and VBMI): the same bytes in far fewer instructions. Each permute picks
// any 64 of the 128 bytes of 32 samples, so that the low 16 bits of a
// sample, and the word of its sign, exponent and top 7 bits of the mantissa,
// come together without unpacking and repacking.
#define LORVANE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))
// The compiler's own AVX-512 intrinsics start their unused merge operand
// from an undefined value, which it then warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Byte k of the permute that takes byte `at` + k % 2 of the k / 2-th of 32
// samples, for k < 64.
struct Picks {
  alignas(64) std::uint8_t low[64], word[64], even[64];
  Picks() {
    for (int k = 0; k < 64; ++k) {
      low[k] = static_cast<std::uint8_t>(4 * (k / 2) + k % 2);
      word[k] = static_cast<std::uint8_t>(4 * (k / 2) + 2 + k % 2);
      even[k] = static_cast<std::uint8_t>(2 * k);  // the low byte of each of 64 words in two registers
    }
  }
};
const Picks kPicks;

LORVANE_AVX512 std::size_t pack_avx512(const float* in, std::uint8_t* out, float& peak) {
  // The largest magnitude's bits (that of the largest exponent), and the
  // smallest but that of exponent 0 less one exponent step (those of exponent
  // 0 wrap round beyond all others).
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff), step = _mm512_set1_epi32(0x00800000);
  __m512i most = _mm512_setzero_si512(), least = _mm512_set1_epi32(-1);
  for (std::size_t i = 0; i < kBlock; i += 16) {
    const __m512i a = _mm512_and_si512(_mm512_loadu_si512(in + i), magnitude);
    most = _mm512_max_epu32(most, a);
    least = _mm512_min_epu32(least, _mm512_sub_epi32(a, step));
  }
  const std::uint32_t m = _mm512_reduce_max_epu32(most);
  const std::uint32_t below = _mm512_reduce_min_epu32(least) >> 23;  // 0x1ff for none
  const std::uint32_t top = m >> 23;
  // The offsets below take min(top − e, 15), right for the exponent 0 only
  // when top is at least 15; a block of infinities or NaNs has its finite
  // peak found apart. Both are rare; the AVX2 code does them.
  if (top < 15 || m >= 0x7f800000u) return pack_avx2(in, out, peak);
  float block_peak;
  std::memcpy(&block_peak, &m, 4);
  peak = std::max(peak, block_peak);
  if (below < 0x1ff && top > below + 15) return raw(in, kBlock, out);

  std::memcpy(out, &top, 4);
  const __m512i low_picks = _mm512_load_si512(kPicks.low);
  const __m512i word_picks = _mm512_load_si512(kPicks.word);
  const __m512i even_picks = _mm512_load_si512(kPicks.even);
  const __m512i top16 = _mm512_set1_epi16(static_cast<short>(top));
  const __m512i fifteen = _mm512_set1_epi16(15), byte = _mm512_set1_epi16(0xff), seven = _mm512_set1_epi16(0x7f);
  // 32 samples from `at`: their low 16 bits stored, their high bytes stored,
  // and their exponent offsets as bytes in the upper half of the answer.
  auto group = [&](std::size_t at) LORVANE_AVX512 {
    const __m512i z0 = _mm512_loadu_si512(in + at), z1 = _mm512_loadu_si512(in + at + 16);
    _mm512_storeu_si512(out + kLow + 2 * at, _mm512_permutex2var_epi8(z0, low_picks, z1));
    // Each sample's sign, exponent and top 7 bits of the mantissa.
    const __m512i w = _mm512_permutex2var_epi8(z0, word_picks, z1);
    const __m512i e = _mm512_and_si512(_mm512_srli_epi16(w, 7), byte);
    const __m512i d = _mm512_min_epu16(_mm512_sub_epi16(top16, e), fifteen);
    // The mantissa's 7 bits where `seven` has them, the sign from above.
    const __m512i high = _mm512_ternarylogic_epi32(w, _mm512_srli_epi16(w, 8), seven, 0xe4);
    const __m512i both = _mm512_permutex2var_epi8(high, even_picks, d);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kHigh + at), _mm512_castsi512_si256(both));
    return both;
  };
  for (std::size_t i = 0; i < kHalf; i += 32) {
    const __m512i first = group(i), second = group(kHalf + i);
    const __m512i nibbles = _mm512_or_si512(first, _mm512_slli_epi16(second, 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kNibbles + i), _mm512_extracti64x4_epi64(nibbles, 1));
  }
  return kPackedBytes;
}

#pragma GCC diagnostic pop

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return yes;
}

// The instructions a block is packed with.
enum class Isa { kBaseline, kAvx2, kAvx512 };

Isa best() {
  if (has_avx512()) return Isa::kAvx512;
  return has_avx2() ? Isa::kAvx2 : Isa::kBaseline;
}

std::size_t pack_with(Isa isa, const float* in, std::size_t n, std::uint8_t* out, float& peak) {
  if (n != kBlock) {
    raise_peak(in, n, peak);
    return raw(in, n, out);
  }
  switch (isa) {
    case Isa::kAvx512: return pack_avx512(in, out, peak);
    case Isa::kAvx2: return pack_avx2(in, out, peak);
    case Isa::kBaseline: break;
  }
  return pack_any(in, out, peak);
}

std::size_t unpack_with(bool avx2, const std::uint8_t* in, std::size_t n, float* out) {
  std::uint32_t top;
  std::memcpy(&top, in, 4);
  if (top == kRaw) {
    std::memcpy(out, in + 4, 4 * n);
    return 4 + 4 * n;
  }
  if (avx2) {
    unpack_avx2(in, top, out);
  } else {
    unpack_any(in, top, out);
  }
  return kPackedBytes;
}

}  // namespace

std::size_t pack(const float* in, std::size_t n, std::uint8_t* out, float& peak) {
  return pack_with(best(), in, n, out, peak);
}

std::size_t unpack(const std::uint8_t* in, std::size_t n, float* out) { return unpack_with(has_avx2(), in, n, out); }

std::size_t pack_baseline(const float* in, std::size_t n, std::uint8_t* out, float& peak) {
  return pack_with(Isa::kBaseline, in, n, out, peak);
}

std::size_t unpack_baseline(const std::uint8_t* in, std::size_t n, float* out) {
  return unpack_with(false, in, n, out);
}

}  // namespace lorvane::audio::decode::packed
