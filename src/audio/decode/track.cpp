#include "audio/decode/track.h"
#include "audio/decode/convert.h"
#include "audio/decode/huge_pages.h"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>


namespace lorvane::audio::decode {

namespace {

constexpr std::uint32_t kDitherSeed = 0x9e3779b9u;

// The 32-bit xorshift generator of the engine's noise and dither.
struct XorShift32 {
  std::uint32_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // The next value as a fraction in [0, 1).
  float unit() { return static_cast<float>(next()) * 0x1p-32f; }
};

// round_to<std::int16_t> for the bounded values of the conversion below
// (|t| < 2^23, so the integer part and the fraction are exact), without the
// library call that std::round costs on baseline x86-64: halves away from
// zero, saturating.
std::int16_t round_sample(float t) {
  // Saturated before the cast: a block is converted before its peak is known,
  // so t may lie far beyond full scale (or be NaN, taken as full scale).
  const float a = std::fmin(std::fabs(t), 32768.0f);
  int i = static_cast<int>(a);
  i += (a - static_cast<float>(i)) >= 0.5f;
  return static_cast<std::int16_t>(std::clamp(t < 0.0f ? -i : i, -32768, 32767));
}

// The xorshift step is linear over GF(2): a 32 × 32 bit matrix, kept as the
// images of the 32 unit vectors. It lets a worker start at draw k without
// making the k draws before it.
struct BitMatrix {
  std::array<std::uint32_t, 32> column{};

  std::uint32_t apply(std::uint32_t v) const {
    std::uint32_t r = 0;
    for (int j = 0; j < 32; ++j) {
      if ((v >> j) & 1u) r ^= column[j];
    }
    return r;
  }
  // This matrix applied twice.
  BitMatrix squared() const {
    BitMatrix m;
    for (int j = 0; j < 32; ++j) m.column[j] = apply(column[j]);
    return m;
  }
};

// The generator's state after `draws` more draws.
std::uint32_t jump(std::uint32_t state, std::uint64_t draws) {
  BitMatrix step;
  for (int j = 0; j < 32; ++j) step.column[j] = XorShift32{1u << j}.next();
  for (; draws; draws >>= 1, step = step.squared()) {
    if (draws & 1) state = step.apply(state);
  }
  return state;
}

// One sample, as the scalar definition has it.
inline std::int16_t one(float s, float divisor, XorShift32& dither) {
  const float v = std::isfinite(s) ? s / divisor * 32767.0f : 0.0f;
  const float u1 = dither.unit();
  const float u2 = dither.unit();
  const float t = (u2 - 0.5f) + ((u1 - 0.5f) + v);
  return round_sample(t);
}

// The serial generator is one long dependency chain (six operations a draw,
// twelve a sample). Four lanes of SSE2 run four far-apart stretches of the
// sequence at once, each from its own jumped state; every lane does exactly
// the scalar arithmetic, so the samples are the same bits.
constexpr std::size_t kLane = 256;  // samples per lane and group

// A 32 × 32 bit matrix kept as four tables of 256 images, one per byte of the
// input: applying it costs four loads.
struct ByteTables {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  explicit ByteTables(const BitMatrix& m) {
    for (int b = 0; b < 4; ++b) {
      for (std::uint32_t v = 0; v < 256; ++v) t[b][v] = m.apply(v << (8 * b));
    }
  }
  std::uint32_t apply(std::uint32_t v) const {
    return t[0][v & 0xff] ^ t[1][(v >> 8) & 0xff] ^ t[2][(v >> 16) & 0xff] ^ t[3][v >> 24];
  }
};

// The generator's step taken 2 × kLane times: from one lane's start to the next.
const ByteTables& lane_jump() {
  static const ByteTables tables = [] {
    BitMatrix step;
    for (int j = 0; j < 32; ++j) step.column[j] = XorShift32{1u << j}.next();
    for (std::size_t d = 1; d < 2 * kLane; d *= 2) step = step.squared();
    return ByteTables(step);
  }();
  return tables;
}

inline __m128i xorshift(__m128i s) {
  s = _mm_xor_si128(s, _mm_slli_epi32(s, 13));
  s = _mm_xor_si128(s, _mm_srli_epi32(s, 17));
  return _mm_xor_si128(s, _mm_slli_epi32(s, 5));
}

// static_cast<float>(uint32) rounds once to nearest; so does this: both
// halves are exact in a float, and so is the high one times 65536.
inline __m128 unit(__m128i s) {
  const __m128 hi = _mm_cvtepi32_ps(_mm_srli_epi32(s, 16));
  const __m128 lo = _mm_cvtepi32_ps(_mm_and_si128(s, _mm_set1_epi32(0xffff)));
  return _mm_mul_ps(_mm_add_ps(_mm_mul_ps(hi, _mm_set1_ps(65536.0f)), lo), _mm_set1_ps(0x1p-32f));
}

// Four samples, one per lane; the states advance by two draws. With a
// divisor of 1 the division is left out: it would give the sample itself.
template <bool kUnitDivisor>
inline __m128i four(__m128 s, __m128 divisor, __m128i& state) {
  const __m128i exponent = _mm_set1_epi32(0x7f800000);
  const __m128i nonfinite = _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(s), exponent), exponent);
  const __m128 scaled = kUnitDivisor ? s : _mm_div_ps(s, divisor);
  const __m128 v = _mm_andnot_ps(_mm_castsi128_ps(nonfinite), _mm_mul_ps(scaled, _mm_set1_ps(32767.0f)));
  state = xorshift(state);
  const __m128 u1 = unit(state);
  state = xorshift(state);
  const __m128 u2 = unit(state);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 t = _mm_add_ps(_mm_sub_ps(u2, half), _mm_add_ps(_mm_sub_ps(u1, half), v));
  // round_sample: halves away from zero; saturation comes with the packing.
  const __m128 a = _mm_min_ps(_mm_and_ps(t, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff))), _mm_set1_ps(32768.0f));
  __m128i i = _mm_cvttps_epi32(a);
  const __m128 fraction = _mm_sub_ps(a, _mm_cvtepi32_ps(i));
  i = _mm_sub_epi32(i, _mm_castps_si128(_mm_cmpge_ps(fraction, half)));
  const __m128i negative = _mm_castps_si128(_mm_cmplt_ps(t, _mm_setzero_ps()));
  return _mm_sub_epi32(_mm_xor_si128(i, negative), negative);
}

// Converts 4 × kLane samples: lane j takes in[j·kLane, (j+1)·kLane).
// `state` is the generator's state before the first; answers the state after
// the last.
template <bool kUnitDivisor>
std::uint32_t group(const float* in, std::int16_t* out, float divisor, std::uint32_t state) {
  const ByteTables& jump_lane = lane_jump();
  alignas(16) std::uint32_t starts[4];
  starts[0] = state;
  for (int j = 1; j < 4; ++j) starts[j] = jump_lane.apply(starts[j - 1]);
  __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(starts));
  const __m128 d = _mm_set1_ps(divisor);
  for (std::size_t i = 0; i < kLane; i += 4) {
    __m128 x0 = _mm_loadu_ps(in + i);
    __m128 x1 = _mm_loadu_ps(in + kLane + i);
    __m128 x2 = _mm_loadu_ps(in + 2 * kLane + i);
    __m128 x3 = _mm_loadu_ps(in + 3 * kLane + i);
    _MM_TRANSPOSE4_PS(x0, x1, x2, x3);  // x_k: sample i + k of each lane
    __m128 r0 = _mm_castsi128_ps(four<kUnitDivisor>(x0, d, s));
    __m128 r1 = _mm_castsi128_ps(four<kUnitDivisor>(x1, d, s));
    __m128 r2 = _mm_castsi128_ps(four<kUnitDivisor>(x2, d, s));
    __m128 r3 = _mm_castsi128_ps(four<kUnitDivisor>(x3, d, s));
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r_j: lane j's four samples
    const __m128i p01 = _mm_packs_epi32(_mm_castps_si128(r0), _mm_castps_si128(r1));
    const __m128i p23 = _mm_packs_epi32(_mm_castps_si128(r2), _mm_castps_si128(r3));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), p01);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + kLane + i), _mm_unpackhi_epi64(p01, p01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * kLane + i), p23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * kLane + i), _mm_unpackhi_epi64(p23, p23));
  }
  alignas(16) std::uint32_t ends[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(ends), s);
  return ends[3];
}

// Two groups at once in eight AVX2 lanes: group A (in[0, 4·kLane)) in the
// low halves of the registers, group B (the next 4·kLane) in the high ones.
// The shuffles of AVX work within halves, so each half is the SSE2 code
// above, step for step, and gives the same bits; the draws become offsets
// from a half in one rounding each, and the rounding is the AVX-512 code's
// below. Chosen at run time on a processor that has AVX2 and FMA.
#define LORVANE_AVX2 __attribute__((target("avx2,fma")))

LORVANE_AVX2 inline __m256i xorshift8(__m256i s) {
  s = _mm256_xor_si256(s, _mm256_slli_epi32(s, 13));
  s = _mm256_xor_si256(s, _mm256_srli_epi32(s, 17));
  return _mm256_xor_si256(s, _mm256_slli_epi32(s, 5));
}

// u − 0.5 for the draw `s`: its float (the two halves' sum in one rounding,
// as unit() has it: the high half times 65536 is exact), times 2^-32 (exact)
// less 0.5 in one rounding, as apart.
LORVANE_AVX2 inline __m256 offset8(__m256i s) {
  const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(s, 16));
  const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(s, _mm256_set1_epi32(0xffff)));
  const __m256 u = _mm256_fmadd_ps(hi, _mm256_set1_ps(65536.0f), lo);
  return _mm256_fmsub_ps(u, _mm256_set1_ps(0x1p-32f), _mm256_set1_ps(0.5f));
}

template <bool kUnitDivisor>
LORVANE_AVX2 inline __m256i eight(__m256 s, __m256 divisor, __m256i& state) {
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  const __m256i nonfinite = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(s), exponent), exponent);
  const __m256 scaled = kUnitDivisor ? s : _mm256_div_ps(s, divisor);
  const __m256 v = _mm256_andnot_ps(_mm256_castsi256_ps(nonfinite), _mm256_mul_ps(scaled, _mm256_set1_ps(32767.0f)));
  state = xorshift8(state);
  const __m256 d1 = offset8(state);
  state = xorshift8(state);
  const __m256 d2 = offset8(state);
  const __m256 t = _mm256_add_ps(d2, _mm256_add_ps(d1, v));
  // round_sample as the AVX-512 code does it: saturated to ±32768, moved
  // away from zero by the float just below a half, truncated.
  const __m256 c = _mm256_max_ps(_mm256_min_ps(t, _mm256_set1_ps(32768.0f)), _mm256_set1_ps(-32768.0f));
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256 away = _mm256_or_ps(_mm256_and_ps(c, sign), _mm256_castsi256_ps(_mm256_set1_epi32(0x3effffff)));
  return _mm256_cvttps_epi32(_mm256_add_ps(c, away));
}

// The 4 × 4 transpose of each half.
LORVANE_AVX2 inline void transpose_halves(__m256& x0, __m256& x1, __m256& x2, __m256& x3) {
  const __m256 t0 = _mm256_unpacklo_ps(x0, x1), t1 = _mm256_unpacklo_ps(x2, x3);
  const __m256 t2 = _mm256_unpackhi_ps(x0, x1), t3 = _mm256_unpackhi_ps(x2, x3);
  x0 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t1)));
  x1 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t1)));
  x2 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t2), _mm256_castps_pd(t3)));
  x3 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t2), _mm256_castps_pd(t3)));
}

LORVANE_AVX2 inline __m256 load_pair(const float* a, const float* b) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a)), _mm_loadu_ps(b), 1);
}

// Converts 8 × kLane samples as two groups.
template <bool kUnitDivisor>
LORVANE_AVX2 std::uint32_t pair(const float* in, std::int16_t* out, float divisor, std::uint32_t state) {
  const ByteTables& jump_lane = lane_jump();
  alignas(32) std::uint32_t starts[8];
  starts[0] = state;
  for (int j = 1; j < 8; ++j) starts[j] = jump_lane.apply(starts[j - 1]);
  // Lane j of group A and of group B side by side.
  __m256i s = _mm256_setr_epi32(static_cast<int>(starts[0]), static_cast<int>(starts[1]), static_cast<int>(starts[2]),
                                static_cast<int>(starts[3]), static_cast<int>(starts[4]), static_cast<int>(starts[5]),
                                static_cast<int>(starts[6]), static_cast<int>(starts[7]));
  const __m256 d = _mm256_set1_ps(divisor);
  const float* b = in + 4 * kLane;
  std::int16_t* ob = out + 4 * kLane;
  for (std::size_t i = 0; i < kLane; i += 4) {
    __m256 x0 = load_pair(in + i, b + i);
    __m256 x1 = load_pair(in + kLane + i, b + kLane + i);
    __m256 x2 = load_pair(in + 2 * kLane + i, b + 2 * kLane + i);
    __m256 x3 = load_pair(in + 3 * kLane + i, b + 3 * kLane + i);
    transpose_halves(x0, x1, x2, x3);
    __m256 r0 = _mm256_castsi256_ps(eight<kUnitDivisor>(x0, d, s));
    __m256 r1 = _mm256_castsi256_ps(eight<kUnitDivisor>(x1, d, s));
    __m256 r2 = _mm256_castsi256_ps(eight<kUnitDivisor>(x2, d, s));
    __m256 r3 = _mm256_castsi256_ps(eight<kUnitDivisor>(x3, d, s));
    transpose_halves(r0, r1, r2, r3);
    const __m256i p01 = _mm256_packs_epi32(_mm256_castps_si256(r0), _mm256_castps_si256(r1));
    const __m256i p23 = _mm256_packs_epi32(_mm256_castps_si256(r2), _mm256_castps_si256(r3));
    const __m128i a01 = _mm256_castsi256_si128(p01), b01 = _mm256_extracti128_si256(p01, 1);
    const __m128i a23 = _mm256_castsi256_si128(p23), b23 = _mm256_extracti128_si256(p23, 1);
    // Each lane's second half stored straight from its register.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), a01);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out + kLane + i), _mm_castsi128_ps(a01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * kLane + i), a23);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out + 3 * kLane + i), _mm_castsi128_ps(a23));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(ob + i), b01);
    _mm_storeh_pi(reinterpret_cast<__m64*>(ob + kLane + i), _mm_castsi128_ps(b01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(ob + 2 * kLane + i), b23);
    _mm_storeh_pi(reinterpret_cast<__m64*>(ob + 3 * kLane + i), _mm_castsi128_ps(b23));
  }
  alignas(32) std::uint32_t ends[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(ends), s);
  return ends[7];
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

// Four groups at once in sixteen AVX-512 lanes, group q (in[q·4·kLane,
// (q + 1)·4·kLane)) in the register's quarter q. The shuffles work within
// quarters, so each quarter is the SSE2 code above, step for step, and gives
// the same bits; the draws become floats in one rounding, as a uint32 cast
// does. Chosen at run time on a processor that has AVX-512 (F and BW).
#define LORVANE_AVX512 __attribute__((target("avx512f,avx512bw")))
// The compiler's own AVX-512 intrinsics start their unused merge operand
// from an undefined value, which it then warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

LORVANE_AVX512 inline __m512i xorshift16(__m512i s) {
  s = _mm512_xor_si512(s, _mm512_slli_epi32(s, 13));
  s = _mm512_xor_si512(s, _mm512_srli_epi32(s, 17));
  return _mm512_xor_si512(s, _mm512_slli_epi32(s, 5));
}

template <bool kUnitDivisor>
LORVANE_AVX512 inline __m512i sixteen(__m512 s, __m512 divisor, __m512i& state) {
  const __m512i exponent = _mm512_set1_epi32(0x7f800000);
  const __mmask16 finite = _mm512_cmpneq_epi32_mask(_mm512_and_si512(_mm512_castps_si512(s), exponent), exponent);
  const __m512 scaled = kUnitDivisor ? s : _mm512_div_ps(s, divisor);
  const __m512 v = _mm512_maskz_mul_ps(finite, scaled, _mm512_set1_ps(32767.0f));
  // u − 0.5 in one rounding, as apart: the draw times 2^-32 is exact.
  const __m512 unit = _mm512_set1_ps(0x1p-32f), half = _mm512_set1_ps(0.5f);
  state = xorshift16(state);
  const __m512 d1 = _mm512_fmsub_ps(_mm512_cvtepu32_ps(state), unit, half);
  state = xorshift16(state);
  const __m512 d2 = _mm512_fmsub_ps(_mm512_cvtepu32_ps(state), unit, half);
  const __m512 t = _mm512_add_ps(d2, _mm512_add_ps(d1, v));
  // round_sample: saturated to ±32768 (the packing takes 32768 to 32767),
  // moved away from zero by the float just below a half, then truncated.
  // That rounds halves away from zero for every float up to 2^16 in
  // magnitude (checked for each of them): the sum is exact, or rounds to
  // a neighbour on the same side of the next integer.
  const __m512 c = _mm512_max_ps(_mm512_min_ps(t, _mm512_set1_ps(32768.0f)), _mm512_set1_ps(-32768.0f));
  const __m512i away = _mm512_ternarylogic_epi32(_mm512_castps_si512(c), _mm512_set1_epi32(0x3effffff),
                                                 _mm512_set1_epi32(static_cast<int>(0x80000000u)), 0xe4);
  return _mm512_cvttps_epi32(_mm512_add_ps(c, _mm512_castsi512_ps(away)));
}

// The 4 × 4 transpose of each quarter.
LORVANE_AVX512 inline void transpose_quarters(__m512& x0, __m512& x1, __m512& x2, __m512& x3) {
  const __m512 t0 = _mm512_unpacklo_ps(x0, x1), t1 = _mm512_unpacklo_ps(x2, x3);
  const __m512 t2 = _mm512_unpackhi_ps(x0, x1), t3 = _mm512_unpackhi_ps(x2, x3);
  x0 = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t1)));
  x1 = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t1)));
  x2 = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t2), _mm512_castps_pd(t3)));
  x3 = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t2), _mm512_castps_pd(t3)));
}

// Four floats from each of in, in + g, in + 2g, in + 3g.
LORVANE_AVX512 inline __m512 load_quad(const float* in, std::size_t g) {
  __m512 x = _mm512_castps128_ps512(_mm_loadu_ps(in));
  x = _mm512_insertf32x4(x, _mm_loadu_ps(in + g), 1);
  x = _mm512_insertf32x4(x, _mm_loadu_ps(in + 2 * g), 2);
  return _mm512_insertf32x4(x, _mm_loadu_ps(in + 3 * g), 3);
}

// Lane j's four samples (the low half of quarter q) and lane j + 1's (the
// high half), for each group q.
template <int kQuarter>
LORVANE_AVX512 inline void store_quarter(__m512i p, std::int16_t* out) {
  const __m128i q = _mm512_extracti32x4_epi32(p, kQuarter);
  std::int16_t* o = out + kQuarter * 4 * kLane;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), q);
  // The high half stored straight from the register, without a shuffle.
  _mm_storeh_pi(reinterpret_cast<__m64*>(o + kLane), _mm_castsi128_ps(q));
}

LORVANE_AVX512 inline void store_lanes(__m512i p, std::int16_t* out) {
  store_quarter<0>(p, out);
  store_quarter<1>(p, out);
  store_quarter<2>(p, out);
  store_quarter<3>(p, out);
}

// Converts 16 × kLane samples as four groups.
template <bool kUnitDivisor>
LORVANE_AVX512 std::uint32_t quad(const float* in, std::int16_t* out, float divisor, std::uint32_t state) {
  const ByteTables& jump_lane = lane_jump();
  alignas(64) std::uint32_t starts[16];
  // Quarter q holds lanes 4q..4q + 3 of the song's order.
  std::uint32_t at = state;
  for (int j = 0; j < 16; ++j) {
    starts[j] = at;
    at = jump_lane.apply(at);
  }
  __m512i s = _mm512_load_si512(starts);
  const __m512 d = _mm512_set1_ps(divisor);
  constexpr std::size_t g = 4 * kLane;
  for (std::size_t i = 0; i < kLane; i += 4) {
    __m512 x0 = load_quad(in + i, g);
    __m512 x1 = load_quad(in + kLane + i, g);
    __m512 x2 = load_quad(in + 2 * kLane + i, g);
    __m512 x3 = load_quad(in + 3 * kLane + i, g);
    transpose_quarters(x0, x1, x2, x3);
    __m512 r0 = _mm512_castsi512_ps(sixteen<kUnitDivisor>(x0, d, s));
    __m512 r1 = _mm512_castsi512_ps(sixteen<kUnitDivisor>(x1, d, s));
    __m512 r2 = _mm512_castsi512_ps(sixteen<kUnitDivisor>(x2, d, s));
    __m512 r3 = _mm512_castsi512_ps(sixteen<kUnitDivisor>(x3, d, s));
    transpose_quarters(r0, r1, r2, r3);
    store_lanes(_mm512_packs_epi32(_mm512_castps_si512(r0), _mm512_castps_si512(r1)), out + i);
    store_lanes(_mm512_packs_epi32(_mm512_castps_si512(r2), _mm512_castps_si512(r3)), out + 2 * kLane + i);
  }
  alignas(64) std::uint32_t ends[16];
  _mm512_store_si512(ends, s);
  return ends[15];
}

#pragma GCC diagnostic pop

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
}

// Below this many samples one thread converts the whole song.
constexpr std::size_t kParallelFrom = std::size_t{1} << 20;

}  // namespace

namespace convert {

float finite_peak(const float* in, std::size_t n) {
  // Four running maxima of |x| over finite x (a non-finite one counts as 0,
  // which never wins against a maximum that starts at 0).
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
  __m128 m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128 a0 = _mm_and_ps(_mm_loadu_ps(in + i), magnitude);
    const __m128 a1 = _mm_and_ps(_mm_loadu_ps(in + i + 4), magnitude);
    m0 = _mm_max_ps(m0, _mm_and_ps(a0, _mm_cmplt_ps(a0, infinity)));
    m1 = _mm_max_ps(m1, _mm_and_ps(a1, _mm_cmplt_ps(a1, infinity)));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(m0, m1));
  float peak = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; i < n; ++i) {
    if (std::isfinite(in[i])) peak = std::max(peak, std::fabs(in[i]));
  }
  return peak;
}

std::uint32_t state_at(std::uint64_t index) { return jump(kDitherSeed, 2 * index); }

Isa widest() {
  if (!has_avx2()) return Isa::kBaseline;
  return has_avx512() ? Isa::kAvx512 : Isa::kAvx2;
}

std::uint32_t run(const float* in, std::int16_t* out, std::size_t n, float divisor, std::uint32_t state) {
  return run_on(widest(), in, out, n, divisor, state);
}

std::uint32_t run_on(Isa isa, const float* in, std::int16_t* out, std::size_t n, float divisor, std::uint32_t state) {
  isa = std::min(isa, widest());
  std::size_t i = 0;
  if (isa == Isa::kAvx512) {
    if (divisor == 1.0f) {
      for (; i + 16 * kLane <= n; i += 16 * kLane) state = quad<true>(in + i, out + i, divisor, state);
    } else {
      for (; i + 16 * kLane <= n; i += 16 * kLane) state = quad<false>(in + i, out + i, divisor, state);
    }
  }
  if (isa >= Isa::kAvx2) {
    if (divisor == 1.0f) {
      for (; i + 8 * kLane <= n; i += 8 * kLane)
        state = pair<true>(in + i, out + i, divisor, state);
    } else {
      for (; i + 8 * kLane <= n; i += 8 * kLane)
        state = pair<false>(in + i, out + i, divisor, state);
    }
  }
  if (divisor == 1.0f) {
    for (; i + 4 * kLane <= n; i += 4 * kLane) state = group<true>(in + i, out + i, divisor, state);
  } else {
    for (; i + 4 * kLane <= n; i += 4 * kLane) state = group<false>(in + i, out + i, divisor, state);
  }
  XorShift32 dither{state};
  for (; i < n; ++i) out[i] = one(in[i], divisor, dither);
  return dither.state;
}

std::size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

void parallel(const float* in, std::int16_t* out, std::size_t n, float divisor, std::uint64_t first) {
  // The dither is one serial sequence; each worker jumps to its part of it, so
  // the result is the same whatever the number of workers.
  const std::size_t workers =
      n < kParallelFrom ? 1 : std::clamp<std::size_t>(processors(), 1, 8);
  const std::size_t chunk = (n + workers - 1) / workers;
  auto part = [=](std::size_t from) {
    const std::size_t to = std::min(n, from + chunk);
    if (from < to) run(in + from, out + from, to - from, divisor, state_at(first + from));
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(part, w * chunk);
    } catch (const std::system_error&) {
      part(w * chunk);
    }
  }
  part(0);
  for (auto& t : threads) t.join();
}

}  // namespace convert

Pcm Pcm::from_track(const Track& track) {
  const float peak = convert::finite_peak(track.samples.data(), track.samples.size());
  const float divisor = std::max(peak, 1.0f);

  Pcm pcm;
  pcm.rate = track.rate;
  pcm.scale = divisor * 0x1p-15f;
  pcm.samples.reserve(track.samples.size());
  advise_huge_pages(pcm.samples);
  pcm.samples.resize(track.samples.size());  // left unzeroed: written whole below
  convert::parallel(track.samples.data(), pcm.samples.data(), track.samples.size(), divisor, 0);
  return pcm;
}

}  // namespace lorvane::audio::decode
