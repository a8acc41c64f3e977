#include "audio/decode/deck_audio.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "audio/decode/convert.h"
#include "audio/decode/decode.h"
#include "audio/decode/frames.h"
#include "audio/decode/huge_pages.h"

namespace lorvane::audio::decode {

namespace {

// Floats in a piece beyond what the container announced: as many as beyond
// it so far, within 64 KiB and 4 MiB.
constexpr std::size_t kLeast = std::size_t{1} << 14;
constexpr std::size_t kMost = std::size_t{1} << 20;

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
// freed once converted: one of the announced length's remainder, then small
// ones for what comes beyond it. With the container's announced length right,
// the deck audio and the pieces together are the size of the float song,
// never more.
class Song {
 public:
  explicit Song(Pcm& pcm) : pcm_(pcm) {}

  // Room for `expected` samples (0: unknown), before the first frame. The
  // deck audio gets a little more, so that it need not grow by copying when
  // the container's length falls short.
  void reserve(std::size_t expected) {
    if (expected < 2) return;
    announced_ = expected;
    try {
      pcm_.samples.reserve(frames::with_room(expected));
      advise_huge_pages(pcm_.samples);
      pcm_.samples.resize(pcm_.samples.capacity());  // unset: floats first, then the deck audio
    } catch (const std::bad_alloc&) {
      pcm_.samples = {};
      return;  // all in pieces of their own
    }
    const std::size_t inside = pcm_.samples.size() / 2;
    pieces_.push_back({reinterpret_cast<float*>(pcm_.samples.data()), inside, 0, nullptr});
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

  // Converts the song with `divisor` into the deck audio, front to back, on
  // as many threads as convert::parallel takes; the pieces are gone
  // afterwards.
  void convert(float divisor) {
    auto run = [&](const float* in, std::int16_t* out, std::size_t n, std::size_t first) {
      convert::parallel(in, out, n, divisor, first);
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

  // The overview of the whole song, still floats.
  Peaks meter(std::uint32_t rate) const {
    std::vector<FrameRun> runs;
    runs.reserve(pieces_.size());
    for (const Piece& p : pieces_) runs.push_back({p.floats, p.size / 2});
    return meter_runs(runs, rate);
  }

 private:
  void add_piece(std::size_t n) {
    const std::size_t beyond = announced_ == 0 ? total_ : total_ > announced_ ? total_ - announced_ : 0;
    const std::size_t least = std::max(n, std::clamp(beyond, kLeast, kMost));
    // The rest of the announced length, exactly.
    std::size_t capacity = std::max(least, announced_ > total_ ? announced_ - total_ : 0);
    Piece p;
    try {
      p.owned.reset(new float[capacity]);  // unset: written before read
    } catch (const std::bad_alloc&) {
      if (capacity == least) throw;
      // The announced length is only a hint: grows as it goes instead.
      announced_ = 0;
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
  std::size_t announced_ = 0;  // the container's length, 0 once not believed
  std::size_t total_ = 0;
};

// Deck audio from `run`, which decodes into the sink it is given and
// answers as frames::run does.
template <class Run>
lorvane::Result<DeckAudio> deck_audio(const Run& run) {
  DeckAudio out;
  Song song(out.pcm);
  bool first = true;
  std::uint32_t rate = 0;  // as decode() keeps it: the last frame's that had one
  float peak = 0.0f;

  auto error = run([&](const AVFrame& f, std::size_t expected) {
    if (f.sample_rate > 0) rate = static_cast<std::uint32_t>(f.sample_rate);
    if (first) song.reserve(expected);
    first = false;
    const std::size_t n = frames::stereo_samples(f);
    float* s = song.next(n);
    frames::to_stereo_floats(f, s);
    peak = std::max(peak, convert::finite_peak(s, n));  // while in the cache
    return frames::kGoOn;
  });
  if (error) return Failure{std::move(*error)};
  if (song.samples() == 0) return Failure{"no audio decoded"};

  const float divisor = std::max(peak, 1.0f);
  out.peaks = song.meter(rate);
  song.convert(divisor);
  out.pcm.rate = rate;
  out.pcm.scale = divisor * 0x1p-15f;
  return out;
}

}  // namespace

lorvane::Result<DeckAudio> decode_for_deck(std::span<const std::uint8_t> bytes) {
  return deck_audio([bytes](const frames::Sink& sink) { return frames::run(bytes, sink); });
}

lorvane::Result<DeckAudio> decode_file_for_deck(int fd) {
  // Taken over at once, so that it is closed whatever happens before the
  // decoding starts.
  struct Owned {
    int fd;
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
  } owned{fd};
  return deck_audio([&owned](const frames::Sink& sink) { return frames::run(std::exchange(owned.fd, -1), sink); });
}

}  // namespace lorvane::audio::decode
