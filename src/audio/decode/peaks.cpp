#include "audio/decode/peaks.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/decode/convert.h"
#include "audio/dsp/numeric.h"

namespace lorvane::audio::decode {

namespace {

std::uint8_t level(float max, float gain) { return dsp::trunc_to<std::uint8_t>(std::clamp(max * gain, 0.0f, 255.0f)); }

}  // namespace

PeakMeter::PeakMeter(std::uint32_t rate) : hop_(std::max<std::size_t>(rate / 100, 1)) {
  // One-pole coefficients for 200 Hz and 2500 Hz: 1 − exp(−2π·f / rate).
  const float r = static_cast<float>(rate);
  k1_ = 1.0f - std::exp(-1256.6371f / r);
  k2_ = 1.0f - std::exp(-15707.964f / r);
}

void PeakMeter::add(const float* s, std::size_t frames) {
  Running r = running();
  for (std::size_t i = 0; i < frames; ++i, s += 2) r.frame(s, *this);
  resume(r);
}

void PeakMeter::close_hop(float low, float mid, float high) {
  peaks_.low.push_back(level(low, 300.0f));
  peaks_.mid.push_back(level(mid, 300.0f));
  peaks_.high.push_back(level(high, 320.0f));
}

namespace {

// The song is metered in this many stretches at once, one in each lane of
// an AVX register...
constexpr std::size_t kLanes = 8;
// ...when each stretch has at least this many hops; shorter songs go serially.
constexpr std::size_t kLeastHopsPerLane = 32;

// Reads frames across the runs, in order.
class Cursor {
 public:
  Cursor(std::span<const FrameRun> runs, std::size_t frame) : run_(runs.data()), end_(runs.data() + runs.size()) {
    skip_spent();
    while (frame > 0) {
      const std::size_t step = std::min(frame, run_->frames - at_);
      at_ += step;
      frame -= step;
      skip_spent();
    }
  }

  // The next frame's two samples.
  const float* frame() {
    const float* s = run_->samples + 2 * at_;
    ++at_;
    skip_spent();
    return s;
  }

  // The next n (at most 8) frames' samples: in their run when 8 are there
  // together, else copied into `buffer` (16 floats).
  const float* frames(std::size_t n, float* buffer) {
    if (n == 8 && run_->frames - at_ >= 8) {
      const float* s = run_->samples + 2 * at_;
      at_ += 8;
      skip_spent();
      return s;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const float* s = frame();
      buffer[2 * k] = s[0];
      buffer[2 * k + 1] = s[1];
    }
    return buffer;
  }

 private:
  void skip_spent() {
    while (run_ != end_ && at_ == run_->frames) {
      ++run_;
      at_ = 0;
    }
  }

  const FrameRun* run_;
  const FrameRun* end_;
  std::size_t at_ = 0;
};

// The filters' state between frames, and the running maxima of a hop.
struct Exact {
  PeakMeter::Running r;

  // One whole hop from the cursor, as Running::frame meters it, into the
  // overview's hop `index`.
  void hop(Cursor& c, Peaks& out, std::size_t index) {
    float low = 0.0f, mid = 0.0f, high = 0.0f;
    float y1 = r.y1, y2 = r.y2;
    for (std::size_t i = 0; i < r.hop; ++i) {
      const float* s = c.frame();
      float m = (s[0] + s[1]) * 0.5f;
      if (!std::isfinite(m)) m = 0.0f;
      y1 = y1 * r.c1 + m * r.k1;
      y2 = y2 * r.c2 + m * r.k2;
      if (const float v = std::fabs(y1); v > low) low = v;
      if (const float v = std::fabs(y2 - y1); v > mid) mid = v;
      if (const float v = std::fabs(m - y2); v > high) high = v;
    }
    r.y1 = y1, r.y2 = y2;
    out.low[index] = level(low, 300.0f);
    out.mid[index] = level(mid, 300.0f);
    out.high[index] = level(high, 320.0f);
  }
};

#define LORVANE_AVX2 __attribute__((target("avx2")))

// m_j's element k into t_k's element j.
LORVANE_AVX2 inline void transpose8(__m256* m) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(m[i], m[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(m[i], m[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xee);
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xee);
  }
  for (int i = 0; i < 4; ++i) {
    m[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    m[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

// level() of eight maxima (never NaN: a NaN never wins a maximum), in the
// vector code itself: level()'s scalar code called from here would run with
// the vector registers' upper halves in use, which slows each of its
// instructions down.
LORVANE_AVX2 inline __m256i levels(__m256 max, float gain) {
  const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(max, _mm256_set1_ps(gain)), _mm256_setzero_ps()),
                                 _mm256_set1_ps(255.0f));
  return _mm256_cvttps_epi32(v);
}

// The mono values of the next n (at most 8) frames of each of the eight
// lanes, lane j's in m[j]; non-finite ones are 0.
LORVANE_AVX2 inline void monos(Cursor* lanes, std::size_t n, float (*buffer)[16], __m256* m) {
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  for (std::size_t j = 0; j < kLanes; ++j) {
    const float* f = lanes[j].frames(n, buffer[j]);
    // Left + right of the eight frames in order (hadd pairs them within halves).
    const __m256 sums = _mm256_hadd_ps(_mm256_loadu_ps(f), _mm256_loadu_ps(f + 8));
    const __m256 mono = _mm256_mul_ps(_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(sums), 0xd8)), half);
    m[j] = _mm256_and_ps(mono, _mm256_cmp_ps(_mm256_and_ps(mono, magnitude), infinity, _CMP_LT_OQ));
  }
}

// Meters the song's lane first + j, `per_lane` hops from `lanes[j]`, into
// the overview's hops base + (first + j)·per_lane.., with Running::frame's
// arithmetic in each lane, and keeps the filters' values after each hop in
// y1_after, y2_after at (first + j)·per_lane + hop. The song's first lane
// starts from the filters' values in `r`; every other one from the values
// the filters reach over the `warm` frames before it from silence (read
// from `warm_from[j]`), which it keeps in y1_start, y2_start at first + j:
// mostly the very values the lane before it ends in.
LORVANE_AVX2 void meter_lanes(Cursor* lanes, Cursor* warm_from, std::size_t warm, std::size_t first,
                              std::size_t per_lane, const PeakMeter::Running& r, Peaks& out, std::size_t base,
                              float* y1_after, float* y2_after, float* y1_start, float* y2_start) {
  const __m256 k1 = _mm256_set1_ps(r.k1), k2 = _mm256_set1_ps(r.k2);
  const __m256 c1 = _mm256_set1_ps(r.c1), c2 = _mm256_set1_ps(r.c2);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 y1 = _mm256_setzero_ps(), y2 = y1, low = y1, mid = y1, high = y1;
  alignas(32) float buffer[kLanes][16] = {};
  __m256 m[kLanes];
  for (std::size_t done = 0; done < warm; done += 8) {
    const std::size_t n = std::min<std::size_t>(8, warm - done);
    monos(warm_from, n, buffer, m);
    transpose8(m);
    for (std::size_t k = 0; k < n; ++k) {
      y1 = _mm256_add_ps(_mm256_mul_ps(y1, c1), _mm256_mul_ps(m[k], k1));
      y2 = _mm256_add_ps(_mm256_mul_ps(y2, c2), _mm256_mul_ps(m[k], k2));
    }
  }
  if (first == 0) {
    y1 = _mm256_blend_ps(y1, _mm256_set1_ps(r.y1), 1);
    y2 = _mm256_blend_ps(y2, _mm256_set1_ps(r.y2), 1);
  }
  _mm256_storeu_ps(y1_start + first, y1);
  _mm256_storeu_ps(y2_start + first, y2);
  std::size_t in_hop = 0, hop = 0;
  const std::size_t frames = per_lane * r.hop;
  for (std::size_t done = 0; done < frames; done += 8) {
    const std::size_t n = std::min<std::size_t>(8, frames - done);
    monos(lanes, n, buffer, m);
    transpose8(m);
    for (std::size_t k = 0; k < n; ++k) {
      y1 = _mm256_add_ps(_mm256_mul_ps(y1, c1), _mm256_mul_ps(m[k], k1));
      y2 = _mm256_add_ps(_mm256_mul_ps(y2, c2), _mm256_mul_ps(m[k], k2));
      // max(v, x) is v > x ? v : x, as the scalar comparison.
      low = _mm256_max_ps(_mm256_and_ps(y1, magnitude), low);
      mid = _mm256_max_ps(_mm256_and_ps(_mm256_sub_ps(y2, y1), magnitude), mid);
      high = _mm256_max_ps(_mm256_and_ps(_mm256_sub_ps(m[k], y2), magnitude), high);
      if (++in_hop == r.hop) {
        alignas(32) std::int32_t l[kLanes], md[kLanes], h[kLanes];
        alignas(32) float a[kLanes], b[kLanes];
        _mm256_store_si256(reinterpret_cast<__m256i*>(l), levels(low, 300.0f));
        _mm256_store_si256(reinterpret_cast<__m256i*>(md), levels(mid, 300.0f));
        _mm256_store_si256(reinterpret_cast<__m256i*>(h), levels(high, 320.0f));
        _mm256_store_ps(a, y1);
        _mm256_store_ps(b, y2);
        for (std::size_t j = 0; j < kLanes; ++j) {
          const std::size_t index = (first + j) * per_lane + hop;
          out.low[base + index] = static_cast<std::uint8_t>(l[j]);
          out.mid[base + index] = static_cast<std::uint8_t>(md[j]);
          out.high[base + index] = static_cast<std::uint8_t>(h[j]);
          y1_after[index] = a[j];
          y2_after[index] = b[j];
        }
        low = mid = high = _mm256_setzero_ps();
        in_hop = 0;
        ++hop;
      }
    }
  }
}

// meter_lanes over sixteen lanes in the AVX-512 registers, on a processor
// that has them, with each lane's arithmetic meter_lanes' own, operation for
// operation. The mono values come out of each pair of lanes' frames with two
// permutes, and go into one register a frame of all sixteen lanes with three
// rounds of permutes: far fewer shuffles a frame than eight lanes take, and
// half the arithmetic and the chain of dependent operations a frame.
#define LORVANE_AVX512 __attribute__((target("avx512f,avx512dq")))
// The compiler's own AVX-512 intrinsics start their unused merge operand
// from an undefined value, which it then warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

constexpr std::size_t kWideLanes = 2 * kLanes;

// The permutes' picks: element i of the answer from element pick[i] of the
// first register (below 16) or of the second (16 and above).
struct WidePicks {
  // A pair of lanes' left and right samples, frame f of lane h at 2f + h.
  alignas(64) std::int32_t left[16], right[16];
  // Round t of the transpose, the half that keeps c at position bit t + 1.
  alignas(64) std::int32_t round[3][2][16];
  WidePicks() {
    for (int i = 0; i < 16; ++i) {
      left[i] = (i & 1) * 16 + 2 * (i >> 1);
      right[i] = left[i] + 1;
      for (int t = 0; t < 3; ++t) {
        const int s = t + 1;
        for (int c = 0; c < 2; ++c) round[t][c][i] = ((i >> s) & 1) * 16 + ((i & ~(1 << s)) | (c << s));
      }
    }
  }
};
const WidePicks kWidePicks;

// The mono values of the next n (at most 8) frames of each of the sixteen
// lanes, frame k's in m[k] (lane j in element j); non-finite ones are 0.
LORVANE_AVX512 inline void wide_monos(Cursor* lanes, std::size_t n, float (*buffer)[16], __m512* m) {
  const __m512i left = _mm512_load_si512(kWidePicks.left), right = _mm512_load_si512(kWidePicks.right);
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff), infinity = _mm512_set1_epi32(0x7f800000);
  // Register p: lanes 2p and 2p + 1, frame f of lane 2p + h at 2f + h.
  for (std::size_t p = 0; p < kLanes; ++p) {
    const __m512 a = _mm512_loadu_ps(lanes[2 * p].frames(n, buffer[2 * p]));
    const __m512 b = _mm512_loadu_ps(lanes[2 * p + 1].frames(n, buffer[2 * p + 1]));
    const __m512 mono =
        _mm512_mul_ps(_mm512_add_ps(_mm512_permutex2var_ps(a, left, b), _mm512_permutex2var_ps(a, right, b)), half);
    const __mmask16 finite =
        _mm512_cmplt_epu32_mask(_mm512_and_si512(_mm512_castps_si512(mono), magnitude), infinity);
    m[p] = _mm512_maskz_mov_ps(finite, mono);
  }
  // Register bit t and frame bit t (at position bit t + 1) trade places.
  for (int t = 0; t < 3; ++t) {
    const __m512i keep0 = _mm512_load_si512(kWidePicks.round[t][0]);
    const __m512i keep1 = _mm512_load_si512(kWidePicks.round[t][1]);
    for (std::size_t r = 0; r < kLanes; ++r) {
      if (r & (std::size_t{1} << t)) continue;
      const std::size_t q = r | (std::size_t{1} << t);
      const __m512 x = m[r], y = m[q];
      m[r] = _mm512_permutex2var_ps(x, keep0, y);
      m[q] = _mm512_permutex2var_ps(x, keep1, y);
    }
  }
}

LORVANE_AVX512 inline __m512i wide_levels(__m512 max, float gain) {
  const __m512 v = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(max, _mm512_set1_ps(gain)), _mm512_setzero_ps()),
                                 _mm512_set1_ps(255.0f));
  return _mm512_cvttps_epi32(v);
}

LORVANE_AVX512 void meter_wide_lanes(Cursor* lanes, Cursor* warm_from, std::size_t warm, std::size_t first,
                                     std::size_t per_lane, const PeakMeter::Running& r, Peaks& out, std::size_t base,
                                     float* y1_after, float* y2_after, float* y1_start, float* y2_start) {
  const __m512 k1 = _mm512_set1_ps(r.k1), k2 = _mm512_set1_ps(r.k2);
  const __m512 c1 = _mm512_set1_ps(r.c1), c2 = _mm512_set1_ps(r.c2);
  const __m512 magnitude = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  __m512 y1 = _mm512_setzero_ps(), y2 = y1, low = y1, mid = y1, high = y1;
  alignas(64) float buffer[kWideLanes][16] = {};
  __m512 m[kLanes];
  for (std::size_t done = 0; done < warm; done += 8) {
    const std::size_t n = std::min<std::size_t>(8, warm - done);
    wide_monos(warm_from, n, buffer, m);
    for (std::size_t k = 0; k < n; ++k) {
      y1 = _mm512_add_ps(_mm512_mul_ps(y1, c1), _mm512_mul_ps(m[k], k1));
      y2 = _mm512_add_ps(_mm512_mul_ps(y2, c2), _mm512_mul_ps(m[k], k2));
    }
  }
  if (first == 0) {
    y1 = _mm512_mask_blend_ps(1, y1, _mm512_set1_ps(r.y1));
    y2 = _mm512_mask_blend_ps(1, y2, _mm512_set1_ps(r.y2));
  }
  _mm512_storeu_ps(y1_start + first, y1);
  _mm512_storeu_ps(y2_start + first, y2);
  std::size_t in_hop = 0, hop = 0;
  const std::size_t frames = per_lane * r.hop;
  for (std::size_t done = 0; done < frames; done += 8) {
    const std::size_t n = std::min<std::size_t>(8, frames - done);
    wide_monos(lanes, n, buffer, m);
    for (std::size_t k = 0; k < n; ++k) {
      y1 = _mm512_add_ps(_mm512_mul_ps(y1, c1), _mm512_mul_ps(m[k], k1));
      y2 = _mm512_add_ps(_mm512_mul_ps(y2, c2), _mm512_mul_ps(m[k], k2));
      // max(v, x) is v > x ? v : x, as the scalar comparison.
      low = _mm512_max_ps(_mm512_and_ps(y1, magnitude), low);
      mid = _mm512_max_ps(_mm512_and_ps(_mm512_sub_ps(y2, y1), magnitude), mid);
      high = _mm512_max_ps(_mm512_and_ps(_mm512_sub_ps(m[k], y2), magnitude), high);
      if (++in_hop == r.hop) {
        alignas(64) std::int32_t l[kWideLanes], md[kWideLanes], h[kWideLanes];
        alignas(64) float a[kWideLanes], b[kWideLanes];
        _mm512_store_si512(l, wide_levels(low, 300.0f));
        _mm512_store_si512(md, wide_levels(mid, 300.0f));
        _mm512_store_si512(h, wide_levels(high, 320.0f));
        _mm512_store_ps(a, y1);
        _mm512_store_ps(b, y2);
        for (std::size_t j = 0; j < kWideLanes; ++j) {
          const std::size_t index = (first + j) * per_lane + hop;
          out.low[base + index] = static_cast<std::uint8_t>(l[j]);
          out.mid[base + index] = static_cast<std::uint8_t>(md[j]);
          out.high[base + index] = static_cast<std::uint8_t>(h[j]);
          y1_after[index] = a[j];
          y2_after[index] = b[j];
        }
        low = mid = high = _mm512_setzero_ps();
        in_hop = 0;
        ++hop;
      }
    }
  }
}

#pragma GCC diagnostic pop

// Frames each lane but the song's first is warmed up over: two hops, over
// which a difference in the filters' values shrinks below a millionth of a
// millionth whatever the rate.
constexpr std::size_t kWarmHops = 2;

// The filters' values each lane started from.
struct Starts {
  std::vector<float> y1, y2;
  explicit Starts(std::size_t lanes) : y1(lanes), y2(lanes) {}
};

// meter_lanes (kCount 8) or meter_wide_lanes (16) over lanes first..
// first + kCount − 1 of `per_lane` hops each from the start of `runs`.
template <std::size_t kCount>
void meter_group(std::span<const FrameRun> runs, std::size_t first, std::size_t per_lane, const PeakMeter::Running& r,
                 Peaks& out, std::size_t base, std::vector<float>& y1_after, std::vector<float>& y2_after,
                 Starts& starts) {
  const std::size_t lane_frames = per_lane * r.hop;
  const std::size_t warm = std::min(kWarmHops * r.hop, lane_frames);
  // Each lane's start, or `back` frames before it. The song's first lane has
  // nothing before it: it warms up over its own frames, and its values are
  // set afterwards.
  auto cursors = [&]<std::size_t... j>(std::index_sequence<j...>, std::size_t back) {
    return std::array<Cursor, kCount>{
        Cursor(runs, (first + j) * lane_frames - std::min(back, (first + j) * lane_frames))...};
  };
  std::array<Cursor, kCount> at = cursors(std::make_index_sequence<kCount>{}, 0);
  std::array<Cursor, kCount> warm_from = cursors(std::make_index_sequence<kCount>{}, warm);
  if constexpr (kCount == kWideLanes) {
    meter_wide_lanes(at.data(), warm_from.data(), warm, first, per_lane, r, out, base, y1_after.data(),
                     y2_after.data(), starts.y1.data(), starts.y2.data());
  } else {
    meter_lanes(at.data(), warm_from.data(), warm, first, per_lane, r, out, base, y1_after.data(), y2_after.data(),
                starts.y1.data(), starts.y2.data());
  }
}

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// After meter_lanes over `lanes` lanes of `per_lane` hops from the start of
// `runs`: the first lane started from the filters' values in `exact`; each
// later one is metered again from the values the one before it ended in,
// until the two agree. Answers the filters' values after the last lane.
Exact settle(std::span<const FrameRun> runs, std::size_t lanes, std::size_t per_lane, Exact exact, Peaks& out,
             std::size_t base, const std::vector<float>& y1_after, const std::vector<float>& y2_after,
             const Starts& starts) {
  const std::size_t lane_frames = per_lane * exact.r.hop;
  exact.r.y1 = y1_after[per_lane - 1];
  exact.r.y2 = y2_after[per_lane - 1];
  for (std::size_t j = 1; j < lanes; ++j) {
    const std::size_t last = (j + 1) * per_lane - 1;
    if (same_bits(exact.r.y1, starts.y1[j]) && same_bits(exact.r.y2, starts.y2[j])) {
      // Started where the lane before it ended: metered as in one pass.
      exact.r.y1 = y1_after[last];
      exact.r.y2 = y2_after[last];
      continue;
    }
    Cursor c(runs, j * lane_frames);
    for (std::size_t index = j * per_lane; index <= last; ++index) {
      exact.hop(c, out, base + index);
      if (same_bits(exact.r.y1, y1_after[index]) && same_bits(exact.r.y2, y2_after[index])) {
        exact.r.y1 = y1_after[last];
        exact.r.y2 = y2_after[last];
        break;
      }
    }
  }
  return exact;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return yes;
}

// add_stretch meters in lanes only stretches with at least this many whole
// hops a lane: each lane but the first takes two more to warm up. Sixteen
// lanes take far less work a frame than eight: worth a larger share of
// warming up.
constexpr std::size_t kLeastHopsPerStretchLane = 12;
constexpr std::size_t kLeastHopsPerWideStretchLane = 8;

}  // namespace

void PeakMeter::add_stretch(const float* s, std::size_t frames) { add_stretch_leaving(s, frames, 0); }

std::size_t PeakMeter::add_stretch_leaving(const float* s, std::size_t frames, std::size_t most) {
  Running r = running();
  std::size_t i = 0;
  // Frame by frame to the end of the hop under way.
  for (; i < frames && r.in_hop != 0; ++i) r.frame(s + 2 * i, *this);
  const std::size_t whole = (frames - i) / hop_;
  std::size_t lanes = 0;
  if (has_avx512() && whole / kWideLanes >= kLeastHopsPerWideStretchLane) {
    lanes = kWideLanes;
  } else if (has_avx2() && whole / kLanes >= kLeastHopsPerStretchLane) {
    lanes = kLanes;
  }
  if (lanes > 0) {
    const std::size_t per_lane = whole / lanes;
    const std::size_t base = peaks_.low.size();
    const std::size_t hops = lanes * per_lane;
    peaks_.low.resize(base + hops);
    peaks_.mid.resize(base + hops);
    peaks_.high.resize(base + hops);
    const FrameRun run{s + 2 * i, hops * hop_};
    const std::span<const FrameRun> runs(&run, 1);
    std::vector<float> y1_after(hops), y2_after(hops);
    Starts starts(lanes);
    if (lanes == kWideLanes) {
      meter_group<kWideLanes>(runs, 0, per_lane, r, peaks_, base, y1_after, y2_after, starts);
    } else {
      meter_group<kLanes>(runs, 0, per_lane, r, peaks_, base, y1_after, y2_after, starts);
    }
    const Exact settled = settle(runs, lanes, per_lane, Exact{r}, peaks_, base, y1_after, y2_after, starts);
    r.y1 = settled.r.y1;
    r.y2 = settled.r.y2;
    i += hops * hop_;
  }
  const std::size_t left = std::min(frames - i, most);
  for (; i < frames - left; ++i) r.frame(s + 2 * i, *this);
  resume(r);
  return left;
}

Peaks meter_runs(std::span<const FrameRun> runs, std::uint32_t rate) {
  PeakMeter serial(rate);
  const PeakMeter::Running start = serial.running();
  std::size_t frames = 0;
  for (const FrameRun& run : runs) frames += run.frames;
  const std::size_t hops = frames / start.hop;
  if (!has_avx2() || hops / kLanes < kLeastHopsPerLane) {
    for (const FrameRun& run : runs) serial.add(run.samples, run.frames);
    return serial.take();
  }

  // Eight lanes a thread, on as many threads as the conversion takes.
  const std::size_t threads =
      std::clamp<std::size_t>(hops / (kLanes * kLeastHopsPerLane), 1, std::min<std::size_t>(convert::processors(), 8));
  const std::size_t lanes = kLanes * threads;
  const std::size_t per_lane = hops / lanes;
  Peaks out;
  out.low.resize(hops);
  out.mid.resize(hops);
  out.high.resize(hops);
  const std::size_t lane_frames = per_lane * start.hop;
  std::vector<float> y1_after(lanes * per_lane), y2_after(lanes * per_lane);
  Starts starts(lanes);
  auto eight = [&](std::size_t first) {
    meter_group<kLanes>(runs, first, per_lane, start, out, 0, y1_after, y2_after, starts);
  };
  {
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        workers.emplace_back(eight, t * kLanes);
      } catch (const std::system_error&) {
        eight(t * kLanes);
      }
    }
    eight(0);
    for (auto& w : workers) w.join();
  }

  // The first lane started where the song does.
  Exact exact = settle(runs, lanes, per_lane, Exact{start}, out, 0, y1_after, y2_after, starts);
  // The whole hops after the lanes; a last hop that is not whole is left out.
  Cursor c(runs, lanes * lane_frames);
  for (std::size_t index = lanes * per_lane; index < hops; ++index) exact.hop(c, out, index);
  return out;
}

Peaks compute_peaks(const Track& track) {
  PeakMeter meter(track.rate);
  meter.add(track.samples.data(), track.frames());
  return meter.take();
}

}  // namespace lorvane::audio::decode
