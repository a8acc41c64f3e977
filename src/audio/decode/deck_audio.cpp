#include "audio/decode/deck_audio.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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

namespace lorvane::audio::decode {

namespace {

// Floats in a piece beyond what the container announced: as many as so far,
// within 64 KiB and 4 MiB.
constexpr std::size_t kLeast = std::size_t{1} << 14;
constexpr std::size_t kMost = std::size_t{1} << 20;

// Floats handed to the meter's thread at once: a few dozen wake-ups a song.
constexpr std::size_t kMeterBatch = std::size_t{1} << 16;

// Meters the decoded song on a thread of its own while the decoder goes on,
// for a process that may run on more than one processor. The floats handed
// over stay where they are, unchanged, until finish().
class MeterThread {
 public:
  explicit MeterThread(std::uint32_t rate) : meter_(rate), rate_(rate) {
    thread_ = std::thread([this] { work(); });
  }
  ~MeterThread() { stop(); }
  MeterThread(const MeterThread&) = delete;
  MeterThread& operator=(const MeterThread&) = delete;

  std::uint32_t rate() const { return rate_; }

  // The next n floats (whole frames) of the song, at `s`.
  void add(const float* s, std::size_t n) {
    if (held_.n > 0 && held_.s + held_.n == s) {
      held_.n += n;
    } else {
      hand_over();
      held_ = {s, n};
    }
    if (held_.n >= kMeterBatch) hand_over();
  }

  // The overview of everything added, once the thread has metered it all.
  Peaks finish() {
    hand_over();
    stop();
    return meter_.take();
  }

 private:
  struct Span {
    const float* s = nullptr;
    std::size_t n = 0;
  };

  void hand_over() {
    if (held_.n == 0) return;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(held_);
    }
    held_ = {};
    wake_.notify_one();
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void work() {
    std::size_t next = 0;  // of queue_
    for (;;) {
      Span span;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return next < queue_.size() || done_; });
        if (next == queue_.size()) return;
        span = queue_[next++];
      }
      meter_.add(span.s, span.n / 2);
    }
  }

  PeakMeter meter_;  // the thread's alone until it is joined
  std::uint32_t rate_;
  Span held_;  // the decoder's, not yet handed over
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Span> queue_;
  bool done_ = false;
  std::thread thread_;
};

// A run of decoded floats, in song order.
struct Piece {
  float* floats = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;
  std::unique_ptr<float[]> owned;  // empty for the piece inside the deck audio
};

// The decoded song as floats until its peak is known. The first piece lives
// in the deck audio's own storage, two 16-bit slots a float, so that it can
// be converted there in place; the rest follows in pieces of their own, each
// freed once converted. With the container's announced length right, the
// deck audio and the pieces together are the size of the float song, never
// more.
class Song {
 public:
  explicit Song(Pcm& pcm) : pcm_(pcm) {}

  // Room for `expected` samples (0: unknown), before the first frame.
  void reserve(std::size_t expected) {
    if (expected < 2) return;
    try {
      pcm_.samples.reserve(expected);
      advise_huge_pages(pcm_.samples);
      pcm_.samples.resize(pcm_.samples.capacity());  // unset: floats first, then the deck audio
    } catch (const std::bad_alloc&) {
      pcm_.samples = {};
      return;  // all in pieces of their own
    }
    const std::size_t inside = pcm_.samples.size() / 2;
    pieces_.push_back({reinterpret_cast<float*>(pcm_.samples.data()), inside, 0, nullptr});
    rest_ = expected - inside;
  }

  // Where the next `n` floats go, contiguous. A frame that does not fit in
  // the last piece starts the next one, leaving the last one's end unused.
  float* next(std::size_t n) {
    if (pieces_.empty() || pieces_.back().capacity - pieces_.back().size < n) add_piece(n);
    Piece& p = pieces_.back();
    float* at = p.floats + p.size;
    p.size += n;
    total_ += n;
    return at;
  }

  std::size_t samples() const { return total_; }

  // Converts the song with `divisor` into the deck audio, front to back;
  // the pieces are gone afterwards. With a meter, meters the song into it
  // in the same pass, on this thread; without, converts on as many threads
  // as convert::parallel takes (the same samples either way).
  void convert(float divisor, PeakMeter* meter) {
    std::uint32_t state = convert::state_at(0);
    float peak = 0.0f;  // known already
    auto run = [&](const float* in, std::int16_t* out, std::size_t n, std::size_t first) {
      if (meter) {
        state = convert::run_metered(in, out, n, divisor, state, *meter, peak);
      } else {
        convert::parallel(in, out, n, divisor, first);
      }
    };
    const bool inside = !pieces_.empty() && !pieces_.front().owned;
    std::size_t done = 0;
    if (inside) {
      // Sample i's 16 bits go over half of float i/2, read long before: in
      // rounds of doubling length, [b, 2b) is written over the floats of
      // [b/2, b), which the rounds before read, and never over its own, so a
      // round may be split among threads. Only the first frame's lie on its
      // own floats: it is converted from a copy.
      const float* in = pieces_.front().floats;
      std::int16_t* out = pcm_.samples.data();
      const std::size_t n = pieces_.front().size;
      if (n >= 2) {
        const float first[2] = {in[0], in[1]};
        run(first, out, 2, 0);
      }
      for (std::size_t b = 2; b < n; b *= 2) {
        // Keeps the compiler from moving this round's 16-bit stores ahead
        // of the last round's float loads.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        run(in + b, out + b, std::min(n, 2 * b) - b, b);
      }
      done = n;
    }
    // The deck audio holds the first piece's converted samples; room for all.
    if (pcm_.samples.capacity() < total_) {
      pcm_.samples.resize(done);
      pcm_.samples.reserve(total_);
      advise_huge_pages(pcm_.samples);
    }
    pcm_.samples.resize(total_);
    for (std::size_t k = inside ? 1 : 0; k < pieces_.size(); ++k) {
      Piece& p = pieces_[k];
      run(p.floats, pcm_.samples.data() + done, p.size, done);
      done += p.size;
      p.owned.reset();
    }
    pieces_.clear();
  }

  // Meters the whole song, still floats, into `meter`.
  void meter(PeakMeter& meter) const {
    for (const Piece& p : pieces_) meter.add(p.floats, p.size / 2);
  }

 private:
  void add_piece(std::size_t n) {
    const std::size_t least = std::max(n, std::clamp(total_, kLeast, kMost));
    std::size_t capacity = std::max(least, rest_);
    rest_ = 0;
    Piece p;
    try {
      p.owned.reset(new float[capacity]);  // unset: written before read
    } catch (const std::bad_alloc&) {
      if (capacity == least) throw;
      // The announced length is only a hint: grows as it goes instead.
      capacity = least;
      p.owned.reset(new float[capacity]);
    }
    p.floats = p.owned.get();
    p.capacity = capacity;
    advise_huge_pages(p.floats, capacity * sizeof(float));
    pieces_.push_back(std::move(p));
  }

  Pcm& pcm_;
  std::vector<Piece> pieces_;
  std::size_t rest_ = 0;  // announced samples not yet given a piece
  std::size_t total_ = 0;
};

}  // namespace

lorvane::Result<DeckAudio> decode_for_deck(std::span<const std::uint8_t> bytes) {
  DeckAudio out;
  Song song(out.pcm);
  bool first = true;
  std::uint32_t rate = 0;  // as decode() keeps it: the last frame's that had one
  float peak = 0.0f;
  const bool threads = convert::processors() > 1;
  std::optional<MeterThread> metering;  // declared after the song: joined before its floats go

  auto error = frames::run(bytes, [&](const AVFrame& f, std::size_t expected) {
    if (f.sample_rate > 0) rate = static_cast<std::uint32_t>(f.sample_rate);
    if (first && threads) {
      try {
        metering.emplace(rate);
      } catch (const std::system_error&) {
        // Metered at the end, in one pass with the conversion.
      }
    }
    if (first) song.reserve(expected);
    first = false;
    const std::size_t n = frames::stereo_samples(f);
    float* s = song.next(n);
    frames::to_stereo_floats(f, s);
    peak = std::max(peak, convert::finite_peak(s, n));  // while in the cache
    if (metering) metering->add(s, n);
    return frames::kGoOn;
  });
  if (error) return Failure{std::move(*error)};
  if (song.samples() == 0) return Failure{"no audio decoded"};

  const float divisor = std::max(peak, 1.0f);
  if (metering) {
    // All the frames went to the meter's thread, at the first frame's rate;
    // a song whose rate changes later is metered again.
    const std::uint32_t metering_rate = metering->rate();
    out.peaks = metering->finish();
    metering.reset();
    if (rate != metering_rate) {
      PeakMeter meter(rate);
      song.meter(meter);
      out.peaks = meter.take();
    }
    song.convert(divisor, nullptr);
  } else {
    PeakMeter meter(rate);
    song.convert(divisor, &meter);
    out.peaks = meter.take();
  }
  out.pcm.rate = rate;
  out.pcm.scale = divisor * 0x1p-15f;
  return out;
}

}  // namespace lorvane::audio::decode
