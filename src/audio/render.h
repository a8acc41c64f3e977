#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "audio/mixer/mixer.h"
#include "audio/output.h"
#include "audio/rt/ring.h"
#include "audio/timing.h"
#include "core/mutex.h"
#include "core/result.h"

// The real-time side of the engine. The mixer does not run inside a device
// callback: the render thread renders 256-frame blocks into the master ring a
// little ahead of the master device, whose callback only copies them out,
// counts underruns and wakes the thread. A separate headset device gets the
// cue through a second ring, read by a resampler that follows the drift
// between the two devices' clocks.
//
//   render thread ──► master ring (4 floats a frame) ──► master callback
//                                                           │ cue frames
//                                       headset ring ◄──────┘
//                                           └──► HeadsetReader ──► headset callback
//
// Threads: RenderThread::start and end belong to the control thread that
// holds the engine. The callbacks run on the devices' audio threads and the
// loop on the render thread; none of them allocates, frees, waits on a lock
// or logs. All three mark their thread as on the render path while they run
// (core/realtime.h), so that debug and test builds catch a blocking call.

namespace lorvane::audio {

// Frames of one render block.
inline constexpr std::size_t kBlockFrames = 256;
// Floats of the master ring (8192 frames of four) and of the headset ring.
inline constexpr std::size_t kRingFloats = 32768;
// The render thread sleeps between two fills until a master callback wakes
// it, and at most this long. Only a callback takes frames from the ring, so a
// callback that does not come leaves nothing to fill: waking earlier would
// only find the ring full. (A command waits for the next block either way:
// the blocks ahead of it are already in the ring.)
inline constexpr std::chrono::milliseconds kRenderNap{50};
// The same while the engine is idle: its commands wake the thread (the
// engine's send does), and a sound server's stream may not call back at all.
inline constexpr std::chrono::milliseconds kRenderIdleNap{500};
// The render thread's name as the system shows it (15 characters at most).
inline constexpr const char* kRenderThreadName = "lorvane-audio-r";

// The mixer, shared by the engine and the render thread. Control threads lock
// it (blocking) to change devices and to release; the render thread only ever
// try-locks it.
using SharedMixer = std::shared_ptr<Mutex<mixer::Mixer>>;

// What the engine's status needs of the mixer, published by whoever holds the
// mixer's lock after touching it, so that asking for the status never takes
// that lock away from the render thread.
struct MixerFacts {
  std::atomic<std::uint32_t> device_rate{48000};
  std::atomic<std::uint64_t> key_lock_start_delay{0};

  void publish(const mixer::Mixer& mixer) {
    device_rate.store(mixer.device_rate(), std::memory_order_relaxed);
    key_lock_start_delay.store(mixer.key_lock_start_delay(), std::memory_order_relaxed);
  }
};

// A wake-up call between two threads without a lock: notify() from any
// thread, wait_for() on the one that sleeps. A notify while nobody sleeps
// makes the next wait return at once.
class Wakeup {
 public:
  void notify() noexcept;
  void wait_for(std::chrono::nanoseconds timeout) noexcept;

 private:
  std::atomic<std::uint32_t> flag_{0};
};

// Frames the render thread keeps in the master ring: one device callback
// (at least a block) and one block more, plus `margin` frames, and never more
// than the ring holds less a block. `capacity_frames` is the ring's size in
// frames.
std::size_t fill_target(std::uint32_t callback_frames, std::size_t capacity_frames = kRingFloats / 4,
                        std::size_t margin = 0);

// The margin the render thread keeps beyond that target starts at 0: each
// time a master callback found the ring short, the thread was late, and the
// margin grows by a block. It never shrinks while the thread runs and stays
// within kRingMarginCap frames. (The sound-server host rarely lets it grow:
// it takes what is rendered and comes back for the rest, see pulse_host.h.)
inline constexpr std::size_t kRingMarginStep = kBlockFrames;
inline constexpr std::size_t kRingMarginCap = 8 * kBlockFrames;

// The output latency to compensate a deck position by, in seconds, for a
// block whose last frame is ring frame `block_end` (counted from the ring's
// start), rendered at `now_ns`: from the callback's anchor (`heard`), how long
// from `now_ns` until that frame is heard, at least 0. The position it gives
// is the one heard at `now_ns`. With no anchor yet (before the first
// callback), the fill target's time, as the ring alone holds it.
double output_latency(const std::optional<HeardClock::Anchor>& heard, std::uint64_t block_end, std::int64_t now_ns,
                      std::size_t target, std::uint32_t rate);

// How long past the instant of a block readers may carry its deck positions
// on: the thread renders at least once a master callback (of
// `callback_frames`, at least a block), so two of those and a little slack
// for a late wake-up; a thread that stalls longer shows as decks that stop.
inline constexpr std::chrono::milliseconds kHeardHorizonSlack{5};
std::int64_t heard_horizon_ns(std::uint32_t callback_frames, std::uint32_t rate);

// What the render thread works with.
struct RenderSetup {
  rt::RingProducer<float> ring;  // the master ring's producer end
  std::shared_ptr<Timing> timing;
  SharedMixer mixer;
  std::shared_ptr<MixerFacts> facts;
  std::uint32_t master_rate = 48000;
};

// The running render thread: its stop flag, its wake-up and its join handle.
class RenderThread {
 public:
  // Starts the loop on a new thread named kRenderThreadName, at real-time
  // priority (SCHED_FIFO) where the system allows it and at normal priority
  // where it does not. Error: "audio render thread: " and the system's reason
  // when the thread cannot be created.
  static Result<RenderThread> start(RenderSetup setup);

  RenderThread(RenderThread&&) noexcept = default;
  RenderThread& operator=(RenderThread&&) = delete;
  ~RenderThread() { end(); }

  // Sets the stop flag, wakes the thread and waits for it to finish. A thread
  // that ended by an exception has already let it go. Idempotent.
  void end();

  // The handle the master callback wakes the thread with.
  std::shared_ptr<Wakeup> waker() const;
  bool stopped() const { return shared_->stop.load(std::memory_order_acquire); }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    Wakeup wake;
  };

  RenderThread(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Reads the headset ring at the headset device's rate: a linear resampler
// whose speed follows the ring's fill, so that the two devices' clocks never
// drift apart. It stays silent until the ring holds its target fill, and again
// after every underrun.
//
// The ring fills a master callback at a time and empties a headset callback
// at a time; a sound server asks for several buffers at once now and then, so
// that the two come in bursts that may fall badly against each other. The
// target therefore covers the largest callback of each seen so far and a
// block more (cover()); it only grows, and while the reader plays it steers
// the fill up to a new target by its speed, without a gap.
class HeadsetReader {
 public:
  // `ratio`: master rate ÷ headset rate (ring frames per output frame);
  // `target`: the least fill it keeps the ring at, in frames.
  HeadsetReader(rt::RingConsumer<float> ring, double ratio, std::uint64_t target);

  // One stereo frame at the headset rate. Underruns count in `timing`.
  std::array<float, 2> read(Timing& timing) noexcept;

  // Raises the target, when short, to `master_frames` (a master callback)
  // and `headset_frames` output frames (a headset callback) in ring frames,
  // and a block more; never more than kRingMarginCap beyond the target it
  // was built with. True when it rose.
  bool cover(std::size_t master_frames, std::size_t headset_frames) noexcept;

  double ratio() const { return ratio_; }
  std::uint64_t target() const { return target_; }
  bool primed() const { return primed_; }
  // Plays silence until the ring holds the target again, as at the start.
  void restart() { primed_ = false; }
  // Frames waiting in the ring.
  std::size_t fill() const { return ring_.readable() / 2; }

 private:
  rt::RingConsumer<float> ring_;
  double ratio_;
  double phase_ = 0.0;
  std::array<float, 2> previous_{0.0f, 0.0f};
  std::array<float, 2> current_{0.0f, 0.0f};
  std::uint64_t base_target_;
  std::uint64_t target_;
  bool primed_ = false;
};

// The master device's callback: copies rendered frames from the master ring
// to the device (master on channels 1 and 2, the cue on 3 and 4 when it goes
// there, silence elsewhere; a mono device gets master left alone), forwards
// the cue to the headset ring when there is one, counts underruns and wakes
// the render thread.
//
// From the stream's own timing (the playback instant of each callback) it
// publishes when the next ring frame will be heard (Timing::heard), so that
// silence it inserts itself or that the device inserts further down counts
// in the positions the render thread reports.
class MasterFeed final : public OutputCallback {
 public:
  MasterFeed(rt::RingConsumer<float> ring, std::shared_ptr<Timing> timing, std::shared_ptr<Wakeup> wake,
             std::uint16_t channels, std::optional<rt::RingProducer<float>> headset, bool cue_on_3_and_4,
             std::uint32_t rate = 48000);

  void render(float* buffer, std::size_t samples, const StreamTimes& times) noexcept override;
  // The rendered frames waiting in the master ring.
  std::size_t ready_frames() const noexcept override;
  bool idle() const noexcept override { return timing_->idle.load(std::memory_order_relaxed); }
  int sound_fd() const noexcept override { return timing_->master_sound.fd(); }
  void quiet() noexcept override { timing_->master_quiet.store(true, std::memory_order_relaxed); }

 private:
  rt::RingConsumer<float> ring_;
  std::shared_ptr<Timing> timing_;
  std::shared_ptr<Wakeup> wake_;
  std::size_t channels_;
  std::optional<rt::RingProducer<float>> headset_;
  bool cue_on_3_and_4_;
  std::uint32_t rate_;
  std::uint64_t consumed_ = 0;  // ring frames taken so far
  // When the ring's first frame was heard, steadied over the callbacks
  // (monotonic nanoseconds).
  double start_ns_ = 0.0;
  bool have_start_ = false;
};

// The separate headset device's callback: the cue through the reader on
// channels 1 and 2, silence elsewhere. Before each buffer it has the reader
// cover the largest callbacks of both devices so far.
class HeadsetFeed final : public OutputCallback {
 public:
  HeadsetFeed(HeadsetReader reader, std::shared_ptr<Timing> timing, std::uint16_t channels);

  void render(float* buffer, std::size_t samples, const StreamTimes& times) noexcept override;
  // Frames the reader can make from the cue waiting in its ring (beyond its
  // target when it starts again after its stream was quiet); any number
  // while the ring is below the target (it plays silence until it holds
  // that much).
  std::size_t ready_frames() const noexcept override;
  bool idle() const noexcept override { return timing_->idle.load(std::memory_order_relaxed); }
  int sound_fd() const noexcept override { return timing_->headset_sound.fd(); }
  // The cue is silent by now: the reader starts afresh when sound comes, so
  // that it begins with its target in the ring and not with what is left of
  // the fill from before.
  void quiet() noexcept override;

 private:
  HeadsetReader reader_;
  std::shared_ptr<Timing> timing_;
  std::size_t channels_;
  std::size_t largest_frames_ = 0;  // of a callback so far
  bool rejoining_ = false;          // quiet, and no buffer made since
};

}  // namespace lorvane::audio
