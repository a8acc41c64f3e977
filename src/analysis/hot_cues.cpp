#include "analysis/hot_cues.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

namespace lorvane::analysis {

namespace {

std::int32_t total_order(float f) {
  auto i = std::bit_cast<std::int32_t>(f);
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

constexpr float kRise = 0.08f;

struct Bass {
  std::vector<float> y;
  float rate;

  // Root mean square over the frames of [a, b) milliseconds; 0 when empty.
  float level(std::int64_t a, std::int64_t b) const {
    auto frame = [&](std::int64_t ms) {
      const float f = std::floor(static_cast<float>(ms) / 1000.0f * rate);
      return f <= 0.0f ? std::size_t{0} : static_cast<std::size_t>(f);
    };
    const std::size_t from = frame(std::max<std::int64_t>(a, 0));
    const std::size_t to = std::min(frame(b), y.size());
    if (from >= to) return 0.0f;
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(y[i]) * y[i];
    return static_cast<float>(std::sqrt(sum / static_cast<double>(to - from)));
  }
};

// 1. The downbeat grid in milliseconds: the downbeats from 200 ms before
// the audible span to its end.
std::vector<std::int64_t> grid_of(std::span<const float> downbeats, std::int64_t audio_start_ms,
                                  std::int64_t audio_end_ms) {
  std::vector<std::int64_t> D;
  for (float t : downbeats) {
    const float r = std::round(t * 1000.0f);
    // Compared before the conversion, so that no huge or NaN time is converted.
    if (!(static_cast<double>(r) >= static_cast<double>(audio_start_ms - 200) &&
          static_cast<double>(r) < static_cast<double>(audio_end_ms))) {
      continue;
    }
    D.push_back(static_cast<std::int64_t>(r));
  }
  return D;
}

// 2. The bass signal: a one-pole low-pass at 150 Hz over the mono mix.
Bass bass_of(const audio::decode::Track& track) {
  Bass bass{{}, static_cast<float>(track.rate)};
  if (track.rate > 0) {
    const float alpha = 1.0f - std::exp(-942.47784f / static_cast<float>(track.rate));
    bass.y.resize(track.frames());
    float y = 0.0f;
    for (std::size_t i = 0; i < bass.y.size(); ++i) {
      y += ((track.samples[2 * i] + track.samples[2 * i + 1]) * 0.5f - y) * alpha;
      bass.y[i] = y;
    }
  }
  return bass;
}

// 3. Bars, 8-bar phrases and the candidates for a cue: the phrases after
// the first whose start lies before that of the last phrase ending in the
// audible span, each with the change of the bass level across its start.
struct Phrases {
  std::int64_t bar = 0;  // ms
  std::size_t count = 0;
  std::size_t last = 0;  // the downbeat of the last phrase that ends in the audible span
  std::vector<std::size_t> candidates;
  std::vector<float> changes;  // by downbeat, for the candidates

  // 4. The strongest rise after a time.
  std::optional<std::size_t> rise_after(const std::vector<std::int64_t>& D, std::int64_t a) const {
    std::optional<std::size_t> best;
    for (std::size_t c : candidates) {
      if (D[c] <= a) continue;
      if (!best || total_order(changes[c]) >= total_order(changes[*best])) best = c;
    }
    if (best && changes[*best] > kRise) return best;
    return std::nullopt;
  }
};

Phrases phrases_of(const std::vector<std::int64_t>& D, const Bass& bass, std::int64_t audio_end_ms) {
  const std::size_t n = D.size();
  Phrases ph;
  ph.bar = (D[n - 1] - D[0]) / static_cast<std::int64_t>(n - 1);
  const std::int64_t bar = ph.bar;
  float loudest = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float l = bass.level(D[i], D[i] + bar);
    if (l > loudest) loudest = l;
  }
  loudest = std::max(loudest, 0.000001f);
  auto change = [&](std::size_t i) {
    return (bass.level(D[i], D[i] + 8 * bar) - bass.level(D[i] - 8 * bar, D[i])) / loudest;
  };
  std::vector<std::size_t> phrases;
  for (std::size_t p = 0; p < n; p += 8) phrases.push_back(p);
  ph.count = phrases.size();
  for (std::size_t p : phrases) {
    if (D[p] + 8 * bar <= audio_end_ms) ph.last = p;
  }
  ph.changes.assign(n, 0.0f);
  for (std::size_t p : phrases) {
    if (p >= 8 && D[p] < D[ph.last]) {
      ph.candidates.push_back(p);
      ph.changes[p] = change(p);
    }
  }
  return ph;
}

// 5. Place the cues.
std::vector<HotCue> placed(const std::vector<std::int64_t>& D, const Phrases& ph, std::int64_t audio_end_ms,
                           std::span<const std::pair<std::int64_t, std::int64_t>> vocal_regions) {
  const std::size_t n = D.size();
  const std::size_t P = ph.last;
  const auto& candidates = ph.candidates;
  const auto& changes = ph.changes;
  std::vector<HotCue> cues;
  cues.push_back({D[0], "Start"});
  if (ph.count > 2) cues.push_back({D[16], "Mix in"});
  for (const auto& [start, end] : vocal_regions) {
    if (start > D[0] && end - start > 2000) {
      std::size_t k = 0;
      for (std::size_t i = 0; i < n && D[i] <= start + 150; ++i) k = i;
      cues.push_back({D[k], "Vocal"});
      break;
    }
  }
  if (auto drop = ph.rise_after(D, D[0])) {
    cues.push_back({D[*drop], "Drop"});
    std::optional<std::size_t> low;
    for (std::size_t c : candidates) {
      if (c > *drop && (!low || total_order(changes[c]) < total_order(changes[*low]))) low = c;
    }
    if (low && changes[*low] < -kRise) {
      cues.push_back({D[*low], "Breakdown"});
      if (auto second = ph.rise_after(D, D[*low])) cues.push_back({D[*second], "Drop 2"});
    }
  }
  std::optional<std::size_t> outro;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (D[*it] > audio_end_ms - 48 * ph.bar && changes[*it] < -kRise) {
      outro = *it;
      break;
    }
  }
  const std::int64_t outro_ms = D[outro ? *outro : (P >= 24 ? P - 24 : 0)];
  cues.push_back({outro_ms, "Outro"});
  cues.push_back({std::max(outro_ms, D[P >= 8 ? P - 8 : 0]), "Mix out"});
  return cues;
}

}  // namespace

std::vector<HotCue> hot_cues(std::span<const float> downbeats, const audio::decode::Track& track,
                             std::int64_t audio_start_ms, std::int64_t audio_end_ms,
                             std::span<const std::pair<std::int64_t, std::int64_t>> vocal_regions) {
  const std::vector<std::int64_t> D = grid_of(downbeats, audio_start_ms, audio_end_ms);
  if (D.size() < 16) return {};
  const Phrases ph = phrases_of(D, bass_of(track), audio_end_ms);
  std::vector<HotCue> cues = placed(D, ph, audio_end_ms, vocal_regions);

  // 6-8. Sort, thin to four bars apart, keep eight.
  std::stable_sort(cues.begin(), cues.end(), [](const HotCue& a, const HotCue& b) { return a.ms < b.ms; });
  std::vector<HotCue> kept;
  for (const auto& c : cues) {
    if (kept.empty() || c.ms - kept.back().ms >= 4 * ph.bar) kept.push_back(c);
  }
  if (kept.size() > 8) kept.resize(8);
  return kept;
}

}  // namespace lorvane::analysis
