#include "audio/render.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>

#include "audio/numeric.h"
#include "audio/routing.h"
#include "core/realtime.h"

namespace lorvane::audio {

namespace {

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
    const std::size_t capacity = ring_.capacity() / kMasterFrameFloats;
    while (!stopping()) {
      const std::size_t target =
          fill_target(timing_->master_callback_frames.load(std::memory_order_relaxed), capacity);
      while (!stopping()) {
        const std::size_t free_floats = ring_.writable();
        const std::size_t filled = capacity - free_floats / kMasterFrameFloats;
        if (filled >= target) break;
        if (free_floats < block_.size()) break;
        render_block(target);
        ring_.write(block_.data(), block_.size());
        timing_->rendered_blocks.fetch_add(1, std::memory_order_relaxed);
      }
      wake_->wait_for(kRenderNap);
    }
  }

  // One block into block_, four floats a frame; silence when a control
  // thread holds the mixer or an earlier holder failed inside it.
  void render_block(std::size_t target) {
    auto mixer = mixer_->try_lock();
    if (mixer && !mixer->poisoned()) {
      mixer::Mixer& m = **mixer;
      m.set_output_latency(rate_ > 0 ? static_cast<double>(target) / rate_ : 0.0);
      m.render(master_, cue_);
      facts_->publish(m);
    } else {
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

  RingProducer<float> ring_;
  std::shared_ptr<Timing> timing_;
  SharedMixer mixer_;
  std::shared_ptr<MixerFacts> facts_;
  std::uint32_t rate_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  std::shared_ptr<Wakeup> wake_;
  std::vector<float> master_;
  std::vector<float> cue_;
  std::vector<float> block_;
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

std::size_t fill_target(std::uint32_t callback_frames, std::size_t capacity_frames) {
  const std::size_t wanted = std::max<std::size_t>(callback_frames, kBlockFrames) + kBlockFrames;
  const std::size_t most = capacity_frames > kBlockFrames ? capacity_frames - kBlockFrames : 0;
  return std::min(wanted, most);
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

HeadsetReader::HeadsetReader(RingConsumer<float> ring, double ratio, std::uint64_t target)
    : ring_(std::move(ring)), ratio_(ratio), target_(target) {}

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
      timing.headset_underruns.fetch_add(1, std::memory_order_relaxed);
      return {0.0f, 0.0f};
    }
    previous_ = current_;
    ring_.read(current_.data(), 2);
  }
  const auto p = static_cast<float>(phase_);
  return {previous_[0] + (current_[0] - previous_[0]) * p, previous_[1] + (current_[1] - previous_[1]) * p};
}

MasterFeed::MasterFeed(RingConsumer<float> ring, std::shared_ptr<Timing> timing, std::shared_ptr<Wakeup> wake,
                       std::uint16_t channels, std::optional<RingProducer<float>> headset, bool cue_on_3_and_4)
    : ring_(std::move(ring)),
      timing_(std::move(timing)),
      wake_(std::move(wake)),
      channels_(channels),
      headset_(std::move(headset)),
      cue_on_3_and_4_(cue_on_3_and_4) {}

void MasterFeed::render(float* buffer, std::size_t samples, const StreamTimes& times) noexcept {
  core::RenderPathScope render_path;
  Timing& timing = *timing_;
  timing.master_reported_latency_us.store(times.latency_us(), std::memory_order_relaxed);
  const std::size_t k = channels_;
  const std::size_t frames = k > 0 ? samples / k : 0;
  timing.master_callback_frames.store(static_cast<std::uint32_t>(std::min<std::size_t>(frames, UINT32_MAX)),
                                      std::memory_order_relaxed);
  timing.master_callbacks.fetch_add(1, std::memory_order_relaxed);

  const std::size_t available = ring_.readable() / kMasterFrameFloats;
  const std::size_t used = std::min(available, frames);
  if (available < frames) timing.master_underruns.fetch_add(1, std::memory_order_relaxed);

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
  wake_->notify();
}

HeadsetFeed::HeadsetFeed(HeadsetReader reader, std::shared_ptr<Timing> timing, std::uint16_t channels)
    : reader_(std::move(reader)), timing_(std::move(timing)), channels_(channels) {}

void HeadsetFeed::render(float* buffer, std::size_t samples, const StreamTimes& times) noexcept {
  core::RenderPathScope render_path;
  Timing& timing = *timing_;
  timing.headset_reported_latency_us.store(times.latency_us(), std::memory_order_relaxed);
  const std::size_t k = channels_;
  const std::size_t frames = k > 0 ? samples / k : 0;
  timing.headset_callback_frames.store(static_cast<std::uint32_t>(std::min<std::size_t>(frames, UINT32_MAX)),
                                       std::memory_order_relaxed);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto [left, right] = reader_.read(timing);
    route_stereo_frame(left, right, buffer + f * k, k);
  }
  for (std::size_t i = frames * k; i < samples; ++i) buffer[i] = 0.0f;
}

}  // namespace lorvane::audio
