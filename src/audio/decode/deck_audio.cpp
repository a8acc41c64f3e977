#include "audio/decode/deck_audio.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "audio/decode/no_init.h"
#include "audio/decode/packed.h"
#include "audio/decode/peaks.h"

namespace lorvane::audio::decode {

namespace {

// Bytes in a piece beyond what the container announced: as many as four a
// sample beyond it so far, within 64 KiB and 4 MiB.
constexpr std::size_t kLeast = std::size_t{1} << 16;
constexpr std::size_t kMost = std::size_t{1} << 22;

// Samples unpacked, metered and converted at a time: a stretch that stays in
// the second-level cache, long enough for the overview's lanes (about 150
// hops), a whole number of the conversion's widest steps.
constexpr std::size_t kChunk = std::size_t{1} << 17;

// Samples in front of each stretch for those of the stretch before that the
// overview's lanes left: more than the lanes leave at any rate (fewer whole
// hops than there are lanes, and a part of one).
constexpr std::size_t kRoom = kChunk / 4;

// A piece this large has its pages made present ahead of the packing (a
// smaller one is not worth waking a thread for).
constexpr std::size_t kPopulatedFrom = std::size_t{4} << 20;

// Converts stretches of the song in order, each from one of two buffers,
// on a thread of its own when asked (on the calling thread when not, or when
// no thread can be had), so that the caller fills one buffer while the other
// is converted.
class Converter {
 public:
  Converter(float divisor, bool threaded) : divisor_(divisor) {
    for (auto& b : buffers_) b.resize(kRoom + kChunk);
    if (!threaded) return;
    try {
      worker_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      // Converted here instead.
    }
  }
  ~Converter() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // The buffer to fill next (kChunk floats, after kRoom of room in front):
  // not the one being converted.
  float* buffer() { return buffers_[next_].data() + kRoom; }

  // Converts in[0, n), the next samples of the song, into out[0, n); `in`
  // is the buffer() last answered. Waits for the stretch before to be done.
  void submit(const float* in, std::int16_t* out, std::size_t n) {
    next_ ^= 1;
    if (!worker_.joinable()) {
      state_ = convert::run(in, out, n, divisor_, state_);
      return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !job_; });
    job_ = Job{in, out, n};
    lock.unlock();
    changed_.notify_all();
  }

  // Waits until every stretch submitted is converted.
  void wait() {
    if (!worker_.joinable()) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !job_; });
  }

 private:
  struct Job {
    const float* in;
    std::int16_t* out;
    std::size_t n;
  };

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return job_ || stop_; });
      if (!job_) return;
      const Job job = *job_;
      lock.unlock();
      state_ = convert::run(job.in, job.out, job.n, divisor_, state_);
      lock.lock();
      job_.reset();
      changed_.notify_all();
    }
  }

  const float divisor_;
  std::uint32_t state_ = convert::state_at(0);  // the dither's, before the next stretch
  std::vector<float, NoInitAllocator<float>> buffers_[2];
  int next_ = 0;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Job> job_;  // submitted and not yet converted
  bool stop_ = false;
};

// Has the kernel make the pages of the song's storage present, cleared and
// writable, on a thread of its own while the song decodes, so that the
// decoding thread finds them ready instead of waiting at its first write to
// each page for the kernel to clear it. Only worth a thread when the process
// may run on more than one processor; without one (or where the kernel cannot
// do it) each page is made present at its first write, as it would be anyway.
// The contents are never touched: the pages become present as they are.
class Populator {
 public:
  explicit Populator(bool threaded) : threaded_(threaded) {}
  ~Populator() { stop(); }
  Populator(const Populator&) = delete;
  Populator& operator=(const Populator&) = delete;

  // Makes the whole pages of [at, at + bytes) present, soon; the memory must
  // stay mapped until stop().
  void add(void* at, std::size_t bytes) {
    if (threaded_ && !worker_.joinable()) {
      threaded_ = false;  // tried once
      try {
        worker_ = std::thread([this] { work(); });
      } catch (const std::system_error&) {
        // Each page comes at its first write.
      }
    }
    if (!worker_.joinable()) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(at) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(at) + bytes) & ~(page - 1);
    if (end <= begin) return;
    {
      std::lock_guard lock(mutex_);
      ranges_.push_back({begin, end});
    }
    changed_.notify_all();
  }

  // Leaves what is not present yet as it is and waits for the thread to end.
  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

 private:
  // A step at a time, so that stop() is heard soon: one huge page.
  static constexpr std::uintptr_t kStep = std::uintptr_t{2} << 20;

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !ranges_.empty() || stop_; });
      if (stop_) return;
      auto [begin, end] = ranges_.front();
      ranges_.pop_front();
      while (begin < end && !stop_) {
        const std::uintptr_t step = std::min(end - begin, kStep);
        lock.unlock();
        const bool done = madvise(reinterpret_cast<void*>(begin), step, MADV_POPULATE_WRITE) == 0;
        lock.lock();
        // A kernel that cannot do it (or memory it cannot have): the pages
        // come at their first writes instead.
        if (!done) return;
        begin += step;
      }
    }
  }

  bool threaded_;  // a thread may still be started
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::uintptr_t, std::uintptr_t>> ranges_;  // [begin, end) to make present, in order
  bool stop_ = false;
};

// A run of packed blocks, in song order; every block but the song's last is
// whole.
struct Piece {
  std::uint8_t* bytes = nullptr;
  std::size_t capacity = 0;  // bytes
  std::size_t size = 0;      // bytes used
  std::size_t samples = 0;   // samples in its blocks
  std::unique_ptr<std::uint8_t[]> owned;  // empty for the piece inside the deck audio
};

// The decoded song, packed losslessly (packed::pack) until its peak is known.
// The first piece lives in the deck audio's own storage, so that the song can
// be converted there in place; the rest follows in pieces of their own, each
// freed once converted: one sized for the announced length's remainder, then
// small ones for what comes beyond it. With the container's announced length
// right, the deck audio and the pieces together hold the packed song: for
// music about 1.76 times its 16-bit copy (3.5 bytes a sample), and never
// much more than the float song (a block kept as it is).
class Song {
 public:
  explicit Song(Pcm& pcm) : pcm_(pcm), populator_(convert::processors() > 1) {}

  // Room for `expected` samples (0: unknown), before the first frame. The
  // deck audio gets a little more, so that it need not grow by copying when
  // the container's length falls short.
  void reserve(std::size_t expected) {
    if (expected < 2) return;
    announced_ = expected;
    try {
      pcm_.samples.reserve(frames::with_room(expected));
      advise_huge_pages(pcm_.samples);
      pcm_.samples.resize(pcm_.samples.capacity());  // unset: packed floats first, then the deck audio
    } catch (const std::bad_alloc&) {
      pcm_.samples = {};
      return;  // all in pieces of their own
    }
    pieces_.push_back({reinterpret_cast<std::uint8_t*>(pcm_.samples.data()),
                       pcm_.samples.size() * sizeof(std::int16_t), 0, 0, nullptr});
    populator_.add(pieces_.back().bytes, pieces_.back().capacity);
  }

  // Where the next `n` floats go, contiguous; added() takes them.
  float* next(std::size_t n) {
    if (staged_.size() < waiting_ + n) staged_.resize(waiting_ + n);
    return staged_.data() + waiting_;
  }

  // Packs the whole blocks among the floats so far; the rest waits for more.
  void added(std::size_t n) {
    waiting_ += n;
    total_ += n;
    const float* in = staged_.data();
    for (; waiting_ >= packed::kBlock; waiting_ -= packed::kBlock, in += packed::kBlock) store(in, packed::kBlock);
    if (waiting_ > 0 && in != staged_.data()) std::copy(in, in + waiting_, staged_.data());
  }

  std::size_t samples() const { return total_; }

  // Packs the last block, not whole, once the song has ended; answers the
  // largest magnitude among its finite values (0 for none).
  float finish() {
    if (waiting_ > 0) store(staged_.data(), waiting_);
    populator_.stop();  // before the storage may move or go
    waiting_ = 0;
    staged_ = {};
    return peak_;
  }

  // Converts the finished song with `divisor` into the deck audio, front to
  // back, and answers its overview at `rate`: each stretch is unpacked into a
  // small buffer, metered and converted while in the cache (converted on a
  // second thread while the next is unpacked and metered, when the process
  // may run on more than one processor). The frames after the last hop the
  // overview's lanes take are metered with the next stretch, copied in front
  // of it. The pieces are gone afterwards.
  Peaks convert(float divisor, std::uint32_t rate) {
    PeakMeter meter(rate);
    Converter converter(divisor, convert::processors() > 1);
    std::size_t done = 0;
    const float* end = nullptr;  // of the stretch last metered
    std::size_t waiting = 0;     // frames before `end` not metered yet
    // Converts a piece's samples into the deck audio from sample `done` on.
    // Over the piece inside the deck audio, the samples of a stretch go
    // where its blocks lay (two bytes a sample, behind the 3.5 or more of
    // the packed ones), after the stretch is unpacked whole; the next
    // stretch is unpacked from beyond them.
    auto piece = [&](const Piece& p) {
      const std::uint8_t* at = p.bytes;
      for (std::size_t left = p.samples; left > 0;) {
        float* chunk = converter.buffer();
        std::size_t n = 0;
        while (n < kChunk && left > 0) {
          const std::size_t b = std::min(packed::kBlock, left);
          at += packed::unpack(at, b, chunk + n);
          n += b;
          left -= b;
        }
        float* from = chunk - 2 * waiting;
        if (waiting > 0) std::copy(end - 2 * waiting, end, from);
        waiting = meter.add_stretch_leaving(from, waiting + n / 2, kRoom / 2);
        end = chunk + 2 * (n / 2);
        converter.submit(chunk, pcm_.samples.data() + done, n);
        done += n;
      }
    };
    const bool inside = !pieces_.empty() && !pieces_.front().owned;
    if (inside) piece(pieces_.front());
    converter.wait();
    // The deck audio holds the first piece's converted samples; room for all.
    if (pcm_.samples.capacity() < total_) {
      pcm_.samples.resize(done);
      pcm_.samples.reserve(total_);
      advise_huge_pages(pcm_.samples);
    }
    pcm_.samples.resize(total_);
    for (std::size_t k = inside ? 1 : 0; k < pieces_.size(); ++k) {
      piece(pieces_[k]);
      pieces_[k].owned.reset();  // its floats are in a buffer of the converter by now
    }
    if (waiting > 0) meter.add(end - 2 * waiting, waiting);
    converter.wait();
    pieces_.clear();
    return meter.take();
  }

 private:
  // Packs in[0, n) after the blocks so far. A block that may not fit in the
  // last piece is packed aside first and starts the next piece only if it
  // does not, leaving the last one's end unused.
  void store(const float* in, std::size_t n) {
    Piece* p = pieces_.empty() ? nullptr : &pieces_.back();
    if (p && p->capacity - p->size >= packed::bound(n)) {
      p->size += packed::pack(in, n, p->bytes + p->size, peak_);
    } else {
      std::uint8_t block[packed::bound(packed::kBlock)];
      const std::size_t size = packed::pack(in, n, block, peak_);
      if (!p || p->capacity - p->size < size) p = add_piece(size);
      std::copy(block, block + size, p->bytes + p->size);
      p->size += size;
    }
    p->samples += n;
    stored_ += n;
  }

  Piece* add_piece(std::size_t bytes) {
    const std::size_t beyond = announced_ == 0 ? total_ : total_ > announced_ ? total_ - announced_ : 0;
    const std::size_t least = std::max(bytes, std::clamp(4 * beyond, kLeast, kMost));
    // The rest of the announced length, at the bytes a sample so far.
    std::size_t used = 0;
    for (const Piece& p : pieces_) used += p.size;
    const std::size_t rest = announced_ > stored_ && stored_ > 0
                                 ? static_cast<std::size_t>(static_cast<double>(announced_ - stored_) *
                                                            static_cast<double>(used) / static_cast<double>(stored_))
                                 : 0;
    std::size_t capacity = std::max(least, rest);
    Piece p;
    try {
      p.owned.reset(new std::uint8_t[capacity]);  // unset: written before read
    } catch (const std::bad_alloc&) {
      if (capacity == least) throw;
      // The announced length is only a hint: grows as it goes instead.
      announced_ = 0;
      capacity = least;
      p.owned.reset(new std::uint8_t[capacity]);
    }
    p.bytes = p.owned.get();
    p.capacity = capacity;
    advise_huge_pages(p.bytes, capacity);
    if (capacity >= kPopulatedFrom) populator_.add(p.bytes, capacity);
    pieces_.push_back(std::move(p));
    return &pieces_.back();
  }

  Pcm& pcm_;
  std::vector<Piece> pieces_;
  std::vector<float, NoInitAllocator<float>> staged_;  // a frame's floats and those left from before
  std::size_t waiting_ = 0;     // staged floats not yet packed
  std::size_t announced_ = 0;   // the container's length, 0 once not believed
  std::size_t total_ = 0;       // floats decoded
  std::size_t stored_ = 0;      // floats packed
  float peak_ = 0.0f;           // of the floats packed, found while they are packed
  Populator populator_;         // last: stopped before the storage goes
};

// Deck audio from `run`, which decodes into the sink it is given and
// answers as frames::run does.
template <class Run>
lorvane::Result<DeckAudio> deck_audio(const Run& run) {
  DeckAudio out;
  Song song(out.pcm);
  bool first = true;
  std::uint32_t rate = 0;  // as decode() keeps it: the last frame's that had one

  auto error = run([&](const AVFrame& f, std::size_t expected) {
    if (f.sample_rate > 0) rate = static_cast<std::uint32_t>(f.sample_rate);
    if (first) song.reserve(expected);
    first = false;
    const std::size_t n = frames::stereo_samples(f);
    float* s = song.next(n);
    frames::to_stereo_floats(f, s);
    song.added(n);
    return frames::kGoOn;
  });
  if (error) return Failure{std::move(*error)};
  if (song.samples() == 0) return Failure{"no audio decoded"};

  const float divisor = std::max(song.finish(), 1.0f);
  out.peaks = song.convert(divisor, rate);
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
