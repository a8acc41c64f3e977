#include "audio/render.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "audio/dsp/numeric.h"
#include "audio/routing.h"
#include "core/realtime.h"

namespace lorvane::audio {

namespace {

// How far one master callback's playback instant must be from the steady
// estimate to replace it at once, and how slowly the estimate follows the
// others (a callback moves it by 1/kHeardSmoothing of the difference).
constexpr double kHeardJumpNs = 12e6;
constexpr double kHeardSmoothing = 32.0;

// SCHED_FIFO priority of the render thread: above everything that runs at
// normal priority, and low in the real-time range so that the device threads
// that wake it are not held up by it.
constexpr int kRealtimePriority = 45;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* futex_word(std::atomic<std::uint32_t>& flag) { return reinterpret_cast<std::uint32_t*>(&flag); }

// Asks for real-time scheduling; a refusal (no right to it) leaves the thread
// at normal priority, silently.
void raise_priority() {
  const int low = sched_get_priority_min(SCHED_FIFO);
  const int high = sched_get_priority_max(SCHED_FIFO);
  if (low < 0 || high < 0) return;
  sched_param param{};
  param.sched_priority = std::clamp(kRealtimePriority, low, high);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// The loop of the render thread and everything it owns. Built, buffers
// included, on the control thread that starts it.
class RenderLoop {
 public:
  RenderLoop(RenderSetup setup, std::shared_ptr<const std::atomic<bool>> stop, std::shared_ptr<Wakeup> wake)
      : ring_(std::move(setup.ring)),
        timing_(std::move(setup.timing)),
        mixer_(std::move(setup.mixer)),
        facts_(std::move(setup.facts)),
        rate_(setup.master_rate),
        stop_(std::move(stop)),
        wake_(std::move(wake)),
        master_(2 * kBlockFrames, 0.0f),
        cue_(2 * kBlockFrames, 0.0f),
        block_(kMasterFrameFloats * kBlockFrames, 0.0f) {}

  void run() noexcept {
    pthread_setname_np(pthread_self(), kRenderThreadName);
    raise_priority();
    try {
      core::RenderPathScope render_path;
      loop();
    } catch (...) {
      // An abnormal end: a mixer lock held at that moment is poisoned on the
      // way out, and the engine finds the thread finished when it ends it.
    }
  }

 private:
  bool stopping() const { return stop_->load(std::memory_order_acquire); }

  void loop() {
    Timing& timing = *timing_;
    const std::size_t capacity = ring_.capacity() / kMasterFrameFloats;
    std::uint64_t seen_callbacks = 0;
    while (!stopping()) {
      // A callback that found the ring short: the thread was that late, so a
      // block more from now on.
      const std::int64_t spare = timing.lowest_spare_frames.exchange(kNoSpareSeen, std::memory_order_relaxed);
      if (spare < 0 && margin_ < kRingMarginCap) {
        margin_ = std::min(margin_ + kRingMarginStep, kRingMarginCap);
        timing.ring_raises.fetch_add(1, std::memory_order_relaxed);
      }
      const std::uint64_t callbacks = timing.master_callbacks.load(std::memory_order_relaxed);
      const std::size_t target =
          fill_target(timing.master_callback_frames.load(std::memory_order_relaxed), capacity, margin_);
      timing.ring_target_frames.store(static_cast<std::uint32_t>(target), std::memory_order_relaxed);
      timing.ring_margin_frames.store(static_cast<std::uint32_t>(margin_), std::memory_order_relaxed);
      bool made_room = false;  // for a block since the last wait
      while (!stopping()) {
        const std::size_t free_floats = ring_.writable();
        const std::size_t filled = capacity - free_floats / kMasterFrameFloats;
        if (free_floats < block_.size()) break;
        if (!pending_) {
          if (filled >= target) break;
          render_block(target);
        }
        made_room = true;
        write_block();
      }
      // An idle engine's stream may have stopped taking audio (the sound
      // server's queues silence of its own then), so the ring stays full;
      // the commands that woke us are still taken at once. What they make
      // is dropped while it is silent (the decks stand still, so nothing is
      // missed), and waits for room when it is not: that first sound ends
      // the idle state and rings the streams back.
      if (idle_ && !made_room && !pending_ && !stopping()) {
        render_block(target);
        pending_ = !idle_;
      }
      // How late the ring was full again after the callback that woke us.
      if (callbacks != seen_callbacks) {
        seen_callbacks = callbacks;
        const std::int64_t late = rt::monotonic_ns() - timing.master_callback_ns.load(std::memory_order_relaxed);
        if (late > timing.longest_refill_ns.load(std::memory_order_relaxed)) {
          timing.longest_refill_ns.store(late, std::memory_order_relaxed);
        }
      }
      wake_->wait_for(idle_ ? kRenderIdleNap : kRenderNap);
    }
  }

  void write_block() {
    ring_.write(block_.data(), block_.size());
    pending_ = false;
    written_ += kBlockFrames;
    timing_->rendered_blocks.fetch_add(1, std::memory_order_relaxed);
  }

  // One block into block_, four floats a frame; silence when a control
  // thread holds the mixer or an earlier holder failed inside it. The deck
  // positions it publishes are those heard as it starts, stamped with that
  // instant: readers carry them on to their own instants, once the master
  // plays, and until a little after the next callback should have woken the
  // thread again.
  void render_block(std::size_t target) {
    auto mixer = mixer_->try_lock();
    const bool rendered = mixer && !mixer->poisoned();
    bool silent = false;  // the mixer's silence
    if (rendered) {
      mixer::Mixer& m = **mixer;
      const std::int64_t now = rt::monotonic_ns();
      const std::optional<HeardClock::Anchor> heard = timing_->heard.read();
      const double latency = output_latency(heard, written_ + kBlockFrames, now, target, rate_);
      m.set_output_latency(latency);
      m.set_heard_instant(
          now, heard ? heard_horizon_ns(timing_->master_callback_frames.load(std::memory_order_relaxed), rate_) : 0);
      timing_->output_latency_frames.store(static_cast<std::uint32_t>(std::clamp(latency * rate_, 0.0, 1e9)),
                                           std::memory_order_relaxed);
      m.render(master_, cue_);
      silent = m.silent();
      facts_->publish(m);
    }
    silent_blocks_ = silent ? silent_blocks_ + 1 : 0;
    const bool idle = silent_blocks_ >= std::max<std::size_t>(rate_ / kBlockFrames, 1);
    if (idle != idle_) {
      idle_ = idle;
      timing_->idle.store(idle, std::memory_order_relaxed);
      if (!idle) {
        timing_->master_sound.ring();
        timing_->headset_sound.ring();
      }
    }
    if (!rendered) {
      std::fill(master_.begin(), master_.end(), 0.0f);
      std::fill(cue_.begin(), cue_.end(), 0.0f);
    }
    mixer.reset();
    for (std::size_t f = 0; f < kBlockFrames; ++f) {
      float* out = block_.data() + kMasterFrameFloats * f;
      out[0] = master_[2 * f];
      out[1] = master_[2 * f + 1];
      out[2] = cue_[2 * f];
      out[3] = cue_[2 * f + 1];
    }
  }

  rt::RingProducer<float> ring_;
  std::shared_ptr<Timing> timing_;
  SharedMixer mixer_;
  std::shared_ptr<MixerFacts> facts_;
  std::uint32_t rate_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  std::shared_ptr<Wakeup> wake_;
  std::vector<float> master_;
  std::vector<float> cue_;
  std::vector<float> block_;
  std::uint64_t written_ = 0;  // ring frames written so far
  std::size_t silent_blocks_ = 0;  // of the mixer's silence in a row
  bool idle_ = false;              // as published in Timing::idle
  bool pending_ = false;           // block_ waits for room in the ring
  std::size_t margin_ = 0;
};

}  // namespace

void Wakeup::notify() noexcept {
  if (flag_.exchange(1, std::memory_order_release) == 0) {
    syscall(SYS_futex, futex_word(flag_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void Wakeup::wait_for(std::chrono::nanoseconds timeout) noexcept {
  if (flag_.exchange(0, std::memory_order_acquire) == 1) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds.count());
  ts.tv_nsec = static_cast<long>((timeout - seconds).count());
  // Returns at a notify, at the time-out, or at once when a notify came in
  // between (the word is no longer 0).
  syscall(SYS_futex, futex_word(flag_), FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
  flag_.store(0, std::memory_order_relaxed);
}

std::size_t fill_target(std::uint32_t callback_frames, std::size_t capacity_frames, std::size_t margin) {
  const std::size_t wanted = std::max<std::size_t>(callback_frames, kBlockFrames) + kBlockFrames + margin;
  const std::size_t most = capacity_frames > kBlockFrames ? capacity_frames - kBlockFrames : 0;
  return std::min(wanted, most);
}

double output_latency(const std::optional<HeardClock::Anchor>& heard, std::uint64_t block_end, std::int64_t now_ns,
                      std::size_t target, std::uint32_t rate) {
  if (rate == 0) return 0.0;
  if (!heard) return static_cast<double>(target) / rate;
  const double ahead_frames = static_cast<double>(block_end) - static_cast<double>(heard->frame);
  const double heard_ns = static_cast<double>(heard->heard_ns) + ahead_frames * 1e9 / rate;
  return std::max((heard_ns - static_cast<double>(now_ns)) / 1e9, 0.0);
}

std::int64_t heard_horizon_ns(std::uint32_t callback_frames, std::uint32_t rate) {
  if (rate == 0) return 0;
  const std::int64_t frames = 2 * static_cast<std::int64_t>(std::max<std::uint32_t>(callback_frames, kBlockFrames));
  return frames * 1'000'000'000 / rate + std::chrono::nanoseconds(kHeardHorizonSlack).count();
}

Result<RenderThread> RenderThread::start(RenderSetup setup) {
  auto shared = std::make_shared<Shared>();
  std::shared_ptr<const std::atomic<bool>> stop(shared, &shared->stop);
  std::shared_ptr<Wakeup> wake(shared, &shared->wake);
  try {
    std::thread thread([loop = RenderLoop(std::move(setup), std::move(stop), std::move(wake))]() mutable {
      loop.run();
    });
    return RenderThread(std::move(shared), std::move(thread));
  } catch (const std::exception& e) {
    return Failure{std::string("audio render thread: ") + e.what()};
  }
}

void RenderThread::end() {
  if (!shared_) return;  // moved from
  shared_->stop.store(true, std::memory_order_release);
  shared_->wake.notify();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Wakeup> RenderThread::waker() const { return std::shared_ptr<Wakeup>(shared_, &shared_->wake); }

HeadsetReader::HeadsetReader(rt::RingConsumer<float> ring, double ratio, std::uint64_t target)
    : ring_(std::move(ring)), ratio_(ratio), base_target_(target), target_(target) {}

std::array<float, 2> HeadsetReader::read(Timing& timing) noexcept {
  const std::size_t n = ring_.readable() / 2;
  if (!primed_) {
    if (n < target_) return {0.0f, 0.0f};
    primed_ = true;
  }
  const double target = static_cast<double>(target_);
  const double e = target > 0 ? std::clamp((static_cast<double>(n) - target) / target, -1.0, 1.0) : 0.0;
  phase_ += ratio_ * (1.0 + 0.002 * e);
  while (phase_ >= 1.0) {
    phase_ -= 1.0;
    if (ring_.readable() < 2) {
      previous_ = current_;
      primed_ = false;
      // An idle engine's master stream may stop feeding the ring: silence
      // missed then is no dropout, nor while that stream is still coming
      // back after the engine made sound again (the cue then starts a
      // moment later, with the reader's target in the ring).
      if (timing.idle.load(std::memory_order_relaxed) || timing.master_quiet.load(std::memory_order_relaxed)) {
        return {0.0f, 0.0f};
      }
      timing.headset_short_master_gap_ns.store(
          rt::monotonic_ns() - timing.master_callback_ns.load(std::memory_order_relaxed), std::memory_order_relaxed);
      timing.headset_underruns.fetch_add(1, std::memory_order_release);
      return {0.0f, 0.0f};
    }
    previous_ = current_;
    ring_.read(current_.data(), 2);
  }
  const auto p = static_cast<float>(phase_);
  return {previous_[0] + (current_[0] - previous_[0]) * p, previous_[1] + (current_[1] - previous_[1]) * p};
}

bool HeadsetReader::cover(std::size_t master_frames, std::size_t headset_frames) noexcept {
  const double taken = std::ceil(static_cast<double>(headset_frames) * ratio_ * 1.002);
  const auto wanted = static_cast<std::uint64_t>(master_frames) + static_cast<std::uint64_t>(taken) + kBlockFrames;
  const std::uint64_t target = std::min(wanted, base_target_ + kRingMarginCap);
  if (target <= target_) return false;
  target_ = target;
  return true;
}

MasterFeed::MasterFeed(rt::RingConsumer<float> ring, std::shared_ptr<Timing> timing, std::shared_ptr<Wakeup> wake,
                       std::uint16_t channels, std::optional<rt::RingProducer<float>> headset, bool cue_on_3_and_4,
                       std::uint32_t rate)
    : ring_(std::move(ring)),
      timing_(std::move(timing)),
      wake_(std::move(wake)),
      channels_(channels),
      headset_(std::move(headset)),
      cue_on_3_and_4_(cue_on_3_and_4),
      rate_(rate) {}

void MasterFeed::render(float* buffer, std::size_t samples, const StreamTimes& times) noexcept {
  core::RenderPathScope render_path;
  const std::int64_t now = rt::monotonic_ns();
  Timing& timing = *timing_;
  timing.master_reported_latency_us.store(times.latency_us(), std::memory_order_relaxed);
  timing.master_callback_ns.store(now, std::memory_order_relaxed);
  const std::size_t k = channels_;
  const std::size_t frames = k > 0 ? samples / k : 0;
  timing.master_callback_frames.store(static_cast<std::uint32_t>(std::min<std::size_t>(frames, UINT32_MAX)),
                                      std::memory_order_relaxed);
  timing.master_callbacks.fetch_add(1, std::memory_order_relaxed);
  timing.master_quiet.store(false, std::memory_order_relaxed);
  if (frames > timing.largest_master_callback_frames.load(std::memory_order_relaxed)) {
    timing.largest_master_callback_frames.store(static_cast<std::uint32_t>(std::min<std::size_t>(frames, UINT32_MAX)),
                                                std::memory_order_relaxed);
  }

  const std::size_t available = ring_.readable() / kMasterFrameFloats;
  const std::size_t used = std::min(available, frames);
  if (available < frames) timing.master_underruns.fetch_add(1, std::memory_order_relaxed);
  // What was left over (below 0: missing), the least since the render thread
  // last looked.
  const auto spare = static_cast<std::int64_t>(available) - static_cast<std::int64_t>(frames);
  std::int64_t lowest = timing.lowest_spare_frames.load(std::memory_order_relaxed);
  while (spare < lowest &&
         !timing.lowest_spare_frames.compare_exchange_weak(lowest, spare, std::memory_order_relaxed)) {
  }

  // Through a small stack buffer, a chunk at a time.
  constexpr std::size_t kChunk = 64;
  float chunk[kChunk * kMasterFrameFloats];
  float cue[kChunk * 2];
  for (std::size_t done = 0; done < used;) {
    const std::size_t n = std::min(kChunk, used - done);
    ring_.read(chunk, n * kMasterFrameFloats);
    route_master_frames(chunk, n, buffer + done * k, k, cue_on_3_and_4_);
    if (headset_) {
      // Whole left-right pairs only; what does not fit is dropped.
      const std::size_t room = std::min(n, headset_->writable() / 2);
      for (std::size_t i = 0; i < room; ++i) {
        cue[2 * i] = chunk[kMasterFrameFloats * i + 2];
        cue[2 * i + 1] = chunk[kMasterFrameFloats * i + 3];
      }
      headset_->write(cue, 2 * room);
    }
    done += n;
  }
  silence_frames(buffer + used * k, frames - used, k);
  for (std::size_t i = frames * k; i < samples; ++i) buffer[i] = 0.0f;
  // The first frame of this buffer is heard at the stream's playback instant,
  // the next ring frame after the whole buffer, silence included.
  consumed_ += used;
  const double ahead = std::max(times.playback - times.callback, 0.0);
  const double buffer_s = rate_ > 0 ? static_cast<double>(frames) / rate_ : 0.0;
  const double heard_ns = static_cast<double>(now) + (ahead + buffer_s) * 1e9;
  // Where the ring's first frame would have been heard: steady while nothing
  // goes silent. Each callback's playback instant is off by up to a block of
  // the device (a server interpolates between its reports), so the estimate
  // moves slowly towards each one, and jumps when one is far from it (silence
  // inserted, or the device's latency changed).
  const double start_ns = heard_ns - (rate_ > 0 ? static_cast<double>(consumed_) * 1e9 / rate_ : 0.0);
  if (!have_start_ || std::fabs(start_ns - start_ns_) > kHeardJumpNs) {
    start_ns_ = start_ns;
    have_start_ = true;
  } else {
    start_ns_ += (start_ns - start_ns_) / kHeardSmoothing;
  }
  timing.heard.publish(consumed_, static_cast<std::int64_t>(
                                      start_ns_ + (rate_ > 0 ? static_cast<double>(consumed_) * 1e9 / rate_ : 0.0)));
  wake_->notify();
}

std::size_t MasterFeed::ready_frames() const noexcept { return ring_.readable() / kMasterFrameFloats; }

HeadsetFeed::HeadsetFeed(HeadsetReader reader, std::shared_ptr<Timing> timing, std::uint16_t channels)
    : reader_(std::move(reader)), timing_(std::move(timing)), channels_(channels) {
  const std::uint64_t target = std::min<std::uint64_t>(reader_.target(), UINT32_MAX);
  timing_->headset_target_frames.store(static_cast<std::uint32_t>(target), std::memory_order_relaxed);
}

std::size_t HeadsetFeed::ready_frames() const noexcept {
  const double ratio = reader_.ratio() > 0.0 ? reader_.ratio() * 1.002 : 1.0;
  double fill = static_cast<double>(reader_.fill());
  if (!reader_.primed()) {
    // Below its target the reader plays silence, as much as asked for; at
    // it, it starts with the next buffer. A host coming back from its own
    // silence asks for its whole queue at once, more than the target
    // covers: it gets only the cue beyond the target, silence goes before
    // it, and the reader starts with its target in the ring as at a buffer
    // of the usual size.
    const auto target = static_cast<double>(reader_.target());
    if (fill < target) return SIZE_MAX;
    if (rejoining_) fill -= target;
  }
  const double frames = fill / ratio;
  return frames > 1.0 ? static_cast<std::size_t>(frames) - 1 : 0;
}

void HeadsetFeed::render(float* buffer, std::size_t samples, const StreamTimes& times) noexcept {
  core::RenderPathScope render_path;
  Timing& timing = *timing_;
  timing.headset_reported_latency_us.store(times.latency_us(), std::memory_order_relaxed);
  const std::size_t k = channels_;
  const std::size_t frames = k > 0 ? samples / k : 0;
  timing.headset_callback_frames.store(static_cast<std::uint32_t>(std::min<std::size_t>(frames, UINT32_MAX)),
                                       std::memory_order_relaxed);
  largest_frames_ = std::max(largest_frames_, frames);
  if (reader_.cover(timing.largest_master_callback_frames.load(std::memory_order_relaxed), largest_frames_)) {
    timing.headset_target_frames.store(static_cast<std::uint32_t>(reader_.target()), std::memory_order_relaxed);
  }
  // Primed at the start of a buffer or not at all: cue the master adds to
  // the ring while this buffer is made waits for the next, so that a buffer
  // the host sized as silence never ends in a dropout.
  if (!reader_.primed() && reader_.fill() < reader_.target()) {
    std::fill(buffer, buffer + samples, 0.0f);
    return;
  }
  rejoining_ = false;
  for (std::size_t f = 0; f < frames; ++f) {
    const auto [left, right] = reader_.read(timing);
    route_stereo_frame(left, right, buffer + f * k, k);
  }
  for (std::size_t i = frames * k; i < samples; ++i) buffer[i] = 0.0f;
}

void HeadsetFeed::quiet() noexcept {
  reader_.restart();
  rejoining_ = true;
}

}  // namespace lorvane::audio
