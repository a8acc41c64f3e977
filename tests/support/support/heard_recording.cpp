/*
 * Captures what a PulseAudio sink plays through its monitor source and finds, per channel, the
 * frames where sound starts and when each start was heard on the monotonic clock. The constructor
 * connects through a threaded main loop, waits until the context and the stream are ready, then
 * waits for 50 ms of audio. on_read runs on the loop thread and updates State. stop() copies State
 * under the loop lock and turns onset frames into times from per-read start estimates.
 */
#include "support/heard_recording.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace lorvane::testing {

namespace {

std::int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  // nth_element on the copy finds the middle value without a full sort; an even count gives the
  // upper of the two middle values.
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

}  // namespace

struct HeardRecording::State {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  float threshold = 0.1f;
  // Frames of quiet a channel needs before it can fire again; set to rate / 25, which is 1920 at
  // 48000 Hz.
  std::uint64_t rearm_frames = 0;

  // Written on the loop thread, read after it stopped or under its lock.
  std::uint64_t frames = 0;
  std::vector<std::uint64_t> quiet;  // per channel: frames below half the threshold
  std::vector<float> peaks;
  std::vector<bool> armed;
  std::vector<HeardRecording::Onset> onsets;
  // Per read: the frame it started at and the recording's start it implies.
  std::vector<std::pair<std::uint64_t, double>> starts;
  bool failed = false;

  static void on_context(pa_context*, void* data) {
    auto* s = static_cast<State*>(data);
    // Both state callbacks only wake the constructor, which is waiting in
    // pa_threaded_mainloop_wait and then reads the new state itself.
    pa_threaded_mainloop_signal(s->loop, 0);
  }
  static void on_stream(pa_stream*, void* data) {
    auto* s = static_cast<State*>(data);
    pa_threaded_mainloop_signal(s->loop, 0);
  }

  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* s = static_cast<State*>(data);
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
      pa_usec_t latency = 0;
      int negative = 0;
      if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
        // The time the current read was captured is now minus the reported latency, or plus it
        // when the latency is negative.
        const double captured = static_cast<double>(now_ns()) +
                                (negative ? 1.0 : -1.0) * static_cast<double>(latency) * 1000.0;
        // Subtracting the frames before this read gives the time of frame 0: at 48000 Hz and 96000
        // frames, that is 2 s earlier.
        s->starts.emplace_back(s->frames, captured - static_cast<double>(s->frames) * 1e9 / s->rate);
      }
      const std::size_t n = size / (sizeof(float) * s->channels);
      const auto* samples = static_cast<const float*>(bytes);
      for (std::size_t f = 0; f < n; ++f) {
        for (std::uint16_t c = 0; c < s->channels; ++c) {
          // A null pointer from peek marks a hole in the stream; its frames count as silence, so
          // frame numbers keep matching the time played.
          const float x = samples ? std::fabs(samples[f * s->channels + c]) : 0.0f;
          s->peaks[c] = std::max(s->peaks[c], x);
          // Hysteresis: an armed channel fires once at the threshold, and it rearms only after
          // rearm_frames straight frames below half the threshold, so a single sound gives a
          // single onset.
          if (x >= s->threshold && s->armed[c]) {
            // heard_ns stays 0 here and is filled in by stop().
            s->onsets.push_back({c, s->frames + f, 0});
            s->armed[c] = false;
          }
          if (x < s->threshold / 2) {
            if (++s->quiet[c] >= s->rearm_frames) s->armed[c] = true;
          } else {
            s->quiet[c] = 0;
          }
        }
      }
      s->frames += n;
      pa_stream_drop(stream);
    }
  }
};

HeardRecording::HeardRecording(const std::string& address, const std::string& sink, std::uint32_t rate,
                               std::uint16_t channels, float threshold)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.rate = rate;
  s.channels = channels;
  s.threshold = threshold;
  s.rearm_frames = rate / 25;  // 40 ms
  // quiet starts at rearm_frames and armed at true, so sound in the very first frame already
  // counts as an onset.
  s.quiet.assign(channels, s.rearm_frames);
  s.peaks.assign(channels, 0.0f);
  s.armed.assign(channels, true);
  s.starts.reserve(1 << 20);
  s.onsets.reserve(1 << 16);
  s.loop = pa_threaded_mainloop_new();
  s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "heard-recording");
  pa_context_set_state_callback(s.context, &State::on_context, &s);
  // PA_CONTEXT_NOAUTOSPAWN makes the connection fail rather than start a server.
  if (pa_context_connect(s.context, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(s.loop) < 0) {
    throw std::runtime_error("heard recording: cannot connect to " + address);
  }
  pa_threaded_mainloop_lock(s.loop);
  // The loop lock is released before throwing, so the loop thread is not left blocked.
  auto fail = [&](const std::string& what) {
    const std::string text = what + ": " + pa_strerror(pa_context_errno(s.context));
    pa_threaded_mainloop_unlock(s.loop);
    throw std::runtime_error("heard recording: " + text);
  };
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(s.context);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) fail("connect");
    pa_threaded_mainloop_wait(s.loop);
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, static_cast<std::uint8_t>(channels)};
  s.stream = pa_stream_new(s.context, "heard-recording", &spec, nullptr);
  if (!s.stream) fail("stream");
  pa_stream_set_state_callback(s.stream, &State::on_stream, &s);
  pa_stream_set_read_callback(s.stream, &State::on_read, &s);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // rate / 200 frames is 5 ms: at 48000 Hz with 2 channels, 240 frames of 8 bytes each make 1920
  // bytes.
  attr.fragsize = static_cast<std::uint32_t>(rate / 200 * channels * sizeof(float));  // 5 ms
  // Interpolated timing with automatic updates keeps the latency query in on_read current between
  // reads.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
  const std::string monitor = sink + ".monitor";
  if (pa_stream_connect_record(s.stream, monitor.c_str(), &attr, flags) < 0) fail("record " + monitor);
  for (;;) {
    const pa_stream_state_t st = pa_stream_get_state(s.stream);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) fail("record " + monitor);
    pa_threaded_mainloop_wait(s.loop);
  }
  pa_threaded_mainloop_unlock(s.loop);
  // Recording runs once the first 50 ms arrived.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pa_threaded_mainloop_lock(s.loop);
    // frames is written on the loop thread, so it is read under the lock; rate / 20 frames is 50
    // ms.
    const bool flowing = s.frames >= rate / 20;
    pa_threaded_mainloop_unlock(s.loop);
    if (flowing) break;
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("heard recording: nothing from " + monitor);
    struct timespec nap{0, 5'000'000};
    nanosleep(&nap, nullptr);
  }
}

HeardRecording::~HeardRecording() {
  if (!state_ || !state_->loop) return;
  State& s = *state_;
  pa_threaded_mainloop_lock(s.loop);
  if (s.stream) {
    // The callbacks are cleared before disconnecting, so none can reach State during teardown.
    pa_stream_set_read_callback(s.stream, nullptr, nullptr);
    pa_stream_set_state_callback(s.stream, nullptr, nullptr);
    pa_stream_disconnect(s.stream);
    pa_stream_unref(s.stream);
    s.stream = nullptr;
  }
  if (s.context) {
    pa_context_set_state_callback(s.context, nullptr, nullptr);
    pa_context_disconnect(s.context);
    pa_context_unref(s.context);
    s.context = nullptr;
  }
  pa_threaded_mainloop_unlock(s.loop);
  // pa_threaded_mainloop_stop is called after the unlock, since it joins the loop thread and that
  // thread needs the lock.
  pa_threaded_mainloop_stop(s.loop);
  pa_threaded_mainloop_free(s.loop);
  s.loop = nullptr;
}

HeardRecording::Result HeardRecording::stop() {
  State& s = *state_;
  pa_threaded_mainloop_lock(s.loop);
  // Clearing the read callback freezes the counts, so the copies below stay consistent with one
  // another.
  if (s.stream) pa_stream_set_read_callback(s.stream, nullptr, nullptr);
  Result result;
  result.frames = s.frames;
  result.onsets = s.onsets;
  result.peaks = s.peaks;
  const auto starts = s.starts;
  pa_threaded_mainloop_unlock(s.loop);

  // Each read's estimate of the recording's start, as the running median of
  // the reads of two seconds around it: the server's timing of one read is
  // off by up to the sink's block (it renders a block at a time), and a gap
  // in what the sink played (a suspended sink) moves the start of all that
  // follows.
  constexpr std::size_t kHalfWindow = 400;
  auto start_near = [&](std::size_t i) {
    const std::size_t from = i > kHalfWindow ? i - kHalfWindow : 0;
    const std::size_t to = std::min(starts.size(), i + kHalfWindow + 1);
    std::vector<double> window;
    for (std::size_t j = from; j < to; ++j) window.push_back(starts[j].second);
    return median(std::move(window));
  };
  std::vector<double> spread;
  // Every 16th read is compared with its local median; the 99th percentile of those deviations
  // (index 990 of 1000) becomes the spread in milliseconds.
  for (std::size_t i = 0; i < starts.size(); i += 16) spread.push_back(std::fabs(starts[i].second - start_near(i)));
  std::sort(spread.begin(), spread.end());
  if (!spread.empty()) result.timing_spread_ms = spread[spread.size() * 99 / 100] / 1e6;

  for (Onset& onset : result.onsets) {
    auto it = std::upper_bound(starts.begin(), starts.end(), onset.frame,
                               [](std::uint64_t frame, const auto& read) { return frame < read.first; });
    // upper_bound finds the first read starting after the onset, and one step back is the read
    // containing it.
    const std::size_t i = it == starts.begin() ? 0 : static_cast<std::size_t>(it - starts.begin()) - 1;
    const double start = starts.empty() ? 0.0 : start_near(i);
    // Heard time is the local start estimate plus the onset's frame offset: frame 48000 at 48000
    // Hz lands 1e9 ns after the start.
    onset.heard_ns = static_cast<std::int64_t>(start + static_cast<double>(onset.frame) * 1e9 / s.rate);
  }
  return result;
}

}  // namespace lorvane::testing
