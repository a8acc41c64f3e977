#include "audio/decode/deck_audio.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/decode/convert.h"
#include "audio/decode/decode.h"
#include "audio/decode/frames.h"
#include "audio/decode/huge_pages.h"
#include "audio/decode/no_init.h"

namespace lorvane::audio::decode {

namespace {

using Floats = std::vector<float, NoInitAllocator<float>>;

// Samples gathered before the conversion takes them: a multiple of what it
// converts at once, small enough to stay in the cache.
constexpr std::size_t kStage = 16 * 1024;
constexpr std::size_t kConvertStep = 2048;

// Appends the frame's floats to `out` and answers where they start.
float* append(const AVFrame& f, Floats& out) {
  const std::size_t start = out.size();
  out.resize(start + frames::stereo_samples(f));
  frames::to_stereo_floats(f, out.data() + start);
  return out.data() + start;
}

// Faults the pages of [begin, begin + bytes) in on a thread of its own, 2 MiB
// at a time, at most kAhead bytes beyond what the writer has written (an
// announced length may be a lie), so that the writer finds them ready: the
// kernel's zeroing of fresh pages leaves the decoding thread. Only advice:
// nothing fails. `written` (bytes) reads kDone when the writer is gone.
constexpr std::size_t kDone = SIZE_MAX;
constexpr std::size_t kAhead = std::size_t{32} << 20;

void prefault(std::stop_token stop, char* begin, std::size_t bytes, const std::atomic<std::size_t>& written) {
  constexpr std::size_t kStep = std::size_t{2} << 20;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(begin);
  auto at = (base + page - 1) & ~(page - 1);
  const auto end = (base + bytes) & ~(page - 1);
  while (at < end && !stop.stop_requested()) {
    const std::size_t w = written.load();
    if (w == kDone) return;
    const std::uintptr_t limit = std::min<std::uintptr_t>(end, (base + w + kAhead) & ~(page - 1));
    if (at < limit) {
      const std::size_t n = std::min<std::size_t>(kStep, limit - at);
      if (::madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) return;
      at += n;
    } else {
      written.wait(w);  // until the writer moves on or leaves
    }
  }
}

// The deck audio as it fills: reserved once at the container's announced
// length, with its pages faulted in ahead of the writer.
struct Output {
  Pcm& pcm;
  std::atomic<std::size_t> written{0};
  std::size_t told = 0;  // what `written` last said
  std::jthread faulter;

  explicit Output(Pcm& p) : pcm(p) {}
  ~Output() { stop(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Grows the deck audio to `samples`, unset.
  void grow(std::size_t samples, std::size_t expected) {
    if (pcm.samples.capacity() == 0 && expected > samples) {
      try {
        pcm.samples.reserve(expected);
        advise_huge_pages(pcm.samples);
        faulter = std::jthread(prefault, reinterpret_cast<char*>(pcm.samples.data()),
                               pcm.samples.capacity() * sizeof(std::int16_t), std::cref(written));
      } catch (const std::bad_alloc&) {
        // Grows as it goes.
      } catch (const std::system_error&) {
        // Faults its pages in as it is written.
      }
    }
    // Moving: the old storage is no longer to be touched.
    if (samples > pcm.samples.capacity()) stop();
    pcm.samples.resize(samples);
  }

  // The first `samples` are written. Tells the faulter only every few
  // megabytes: each wake-up is a switch of threads, on one core too.
  void wrote(std::size_t samples) {
    const std::size_t bytes = samples * sizeof(std::int16_t);
    if (bytes < told + kAhead / 4 || written.load() == kDone) return;
    told = bytes;
    written.store(bytes);
    written.notify_one();
  }

  void stop() {
    if (!faulter.joinable()) return;
    faulter.request_stop();
    written.store(kDone);
    written.notify_one();
    faulter.join();
  }
};

// The first `samples` interleaved floats of the song, decoded again from the
// start.
struct Head {
  Floats floats;
  std::optional<std::string> error;

  void decode(std::span<const std::uint8_t> bytes, std::size_t samples) {
    try {
      floats.reserve(samples);
      advise_huge_pages(floats);
      Floats last;  // a frame that reaches beyond `samples`
      error = frames::run(bytes, [&](const AVFrame& f, std::size_t) {
        const std::size_t n = frames::stereo_samples(f);
        if (floats.size() + n <= samples) {
          append(f, floats);
        } else {
          // Only its first part, so the storage is never outgrown.
          last.clear();
          const float* s = append(f, last);
          floats.insert(floats.end(), s, s + (samples - floats.size()));
        }
        return floats.size() >= samples ? frames::kStop : frames::kGoOn;
      });
    } catch (const std::bad_alloc&) {
      error = "not enough memory for this song";
    }
  }
};

// The plain way: the whole float track, then the deck audio and overview.
lorvane::Result<DeckAudio> from_track(std::span<const std::uint8_t> bytes) {
  Decoded decoded = decode(bytes);
  if (!decoded.is_ok()) return Failure{decoded.error()};
  DeckAudio out;
  out.pcm = Pcm::from_track(decoded.track());
  out.peaks = compute_peaks(decoded.track());
  return out;
}

}  // namespace

lorvane::Result<DeckAudio> decode_for_deck(std::span<const std::uint8_t> bytes) {
  DeckAudio out;
  Pcm& pcm = out.pcm;
  std::optional<PeakMeter> meter;
  std::uint32_t rate = 0;
  bool rate_changed = false;
  float peak = 0.0f;
  std::size_t total = 0;      // samples decoded
  std::size_t converted = 0;  // of them, converted at full scale
  std::uint32_t dither = convert::state_at(0);
  std::size_t expected = 0;
  Floats stage;  // decoded, not yet converted

  // Set at the first frame beyond full scale.
  std::optional<std::size_t> loud_from;
  Floats tail;  // the floats from that frame on
  Head head;
  Output output(pcm);
  std::jthread head_thread;  // declared last: joined before the rest goes

  // Full scale no longer holds: what was converted is void. Keep the floats
  // from the stage on (metered and counted in the peak) and fetch the
  // earlier ones again.
  auto go_loud = [&](std::size_t metered) {
    loud_from = converted;
    const std::size_t rest = stage.size() - metered;
    meter->add(stage.data() + metered, rest / 2);
    peak = std::max(peak, convert::finite_peak(stage.data() + metered, rest));
    if (expected > converted) {
      tail.reserve(std::max(expected - converted, stage.size()));
      advise_huge_pages(tail);
    }
    tail.insert(tail.end(), stage.begin(), stage.end());
    stage = Floats();
    // The deck audio is written only at the end now: have its pages faulted
    // in meanwhile.
    output.grow(0, expected);
    try {
      head_thread = std::jthread([&head, bytes, want = converted] { head.decode(bytes, want); });
    } catch (const std::system_error&) {
      // Decoded at the end instead.
    }
  };

  // Converts, meters and peaks the stage's first m samples in one pass while
  // they are in the cache; at a peak beyond full scale goes loud instead.
  auto convert_stage = [&](std::size_t m) {
    output.grow(converted + m, expected);
    float block_peak = 0.0f;
    const std::uint32_t next =
        convert::run_metered(stage.data(), pcm.samples.data() + converted, m, dither, *meter, block_peak);
    peak = std::max(peak, block_peak);
    if (peak > 1.0f) return go_loud(m);
    dither = next;
    converted += m;
    output.wrote(converted);
    stage.erase(stage.begin(), stage.begin() + static_cast<std::ptrdiff_t>(m));
  };

  auto error = frames::run(bytes, [&](const AVFrame& f, std::size_t announced) {
    if (!meter) {
      expected = announced;
      rate = static_cast<std::uint32_t>(std::max(f.sample_rate, 0));
      meter.emplace(rate);
      stage.reserve(kStage + 2 * 8192);
    } else if (f.sample_rate > 0 && static_cast<std::uint32_t>(f.sample_rate) != rate) {
      rate_changed = true;
      return frames::kStop;
    }
    const std::size_t n = frames::stereo_samples(f);
    total += n;
    if (loud_from) {
      const float* s = append(f, tail);
      meter->add(s, n / 2);
      peak = std::max(peak, convert::finite_peak(s, n));
      return frames::kGoOn;
    }
    append(f, stage);
    if (stage.size() >= kStage) convert_stage(stage.size() / kConvertStep * kConvertStep);
    return frames::kGoOn;
  });
  if (error) return Failure{std::move(*error)};
  if (rate_changed) {
    if (head_thread.joinable()) head_thread.join();
    return from_track(bytes);
  }
  if (total == 0) return Failure{"no audio decoded"};

  pcm.rate = rate;
  if (!loud_from) convert_stage(stage.size());
  out.peaks = meter->take();
  if (!loud_from) {
    pcm.scale = 0x1p-15f;
    return out;
  }

  const std::size_t before = *loud_from;
  if (head_thread.joinable()) {
    head_thread.join();
  } else if (before > 0) {
    head.decode(bytes, before);
  }
  if (head.error) return Failure{std::move(*head.error)};
  // The same decoder over the same bytes gives the same frames; should it
  // ever not, the plain way is still right.
  if (head.floats.size() < before) return from_track(bytes);
  head.floats.resize(before);

  const float divisor = peak;
  pcm.scale = divisor * 0x1p-15f;
  output.grow(total, expected);
  convert::parallel(head.floats.data(), pcm.samples.data(), before, divisor, 0);
  head.floats = Floats();
  convert::parallel(tail.data(), pcm.samples.data() + before, tail.size(), divisor, before);
  return out;
}

}  // namespace lorvane::audio::decode
