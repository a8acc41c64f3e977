#include "audio/pulse_host.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace lorvane::audio {

namespace {

constexpr const char* kClientName = "Lorvane";
constexpr const char* kStreamName = "Lorvane output";
constexpr const char* kThreadName = "lorvane-pulse";  // 15 characters at most
constexpr const char* kServerWentAway = "sound server went away";
constexpr const char* kUnderflow = "output underflow";
// How soon the rest of a request that the engine could not meet at once is
// written.
constexpr pa_usec_t kRetryUs = 1000;
// How much of its own silence a stream of an idle engine asks for at a time
// (at least): the server then wakes it about ten times a second.
constexpr double kQuietRequestSeconds = 0.1;
// The main loop feeds the device: as high as the render thread's priority.
constexpr int kMainLoopPriority = 45;
// Buffers one callback may fill at most: twice the queued latency.
constexpr std::size_t kScratchBuffers = 2 * kPulseQueuedBuffers;
// Buffers the server asks for at least at a time while the engine plays. The
// server runs the sink at the queue less two requests (here two buffers):
// every request and write goes through the server's main thread, which a
// desktop runs at a raised nice level but not at real-time priority, so it
// waits for the processor behind whatever else the machine does. The queue
// left when a request goes out must outlast that wait; a short sink latency
// leaves most of the queue for it (a sink that takes its whole latency at
// once, as the null sink does, empties the queue the soonest), and larger
// requests wake that thread less often.
constexpr std::size_t kRequestBuffers = 3;
static_assert(kPulseQueuedBuffers > 2 * kRequestBuffers, "the sink needs a latency of its own");

// Runs on the main-loop thread: real-time scheduling where the system allows
// it, silently normal priority otherwise.
void raise_priority(pa_threaded_mainloop*, void*) {
  const int low = sched_get_priority_min(SCHED_FIFO);
  const int high = sched_get_priority_max(SCHED_FIFO);
  if (low < 0 || high < 0) return;
  sched_param param{};
  param.sched_priority = std::clamp(kMainLoopPriority, low, high);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

SampleFormat engine_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16NE: return SampleFormat::I16;
    case PA_SAMPLE_S24NE: return SampleFormat::I24;
    case PA_SAMPLE_S32NE: return SampleFormat::I32;
    default: return SampleFormat::F32;  // the server converts from float
  }
}

pa_sample_format_t pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I24: return PA_SAMPLE_S24NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I8:
    case SampleFormat::F64: break;
  }
  return PA_SAMPLE_INVALID;
}

// Holds the main loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One connection to the server: a threaded main loop and a context on it.
// Made ready (or failed) by open(); closed when dropped.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(bool realtime, const char* server = nullptr) {
    auto connection = std::unique_ptr<Connection>(new Connection());
    Connection& c = *connection;
    c.loop_ = pa_threaded_mainloop_new();
    if (!c.loop_) return Failure{pa_strerror(PA_ERR_INTERNAL)};
    c.context_ = pa_context_new(pa_threaded_mainloop_get_api(c.loop_), kClientName);
    if (!c.context_) return Failure{pa_strerror(PA_ERR_INTERNAL)};
    pa_context_set_state_callback(c.context_, &Connection::on_state, &c);
    // Never start a server of our own: only one that already runs counts.
    if (pa_context_connect(c.context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Failure{pa_strerror(pa_context_errno(c.context_))};
    }
    pa_threaded_mainloop_set_name(c.loop_, kThreadName);
    // Queued before the loop's thread runs: once it runs, adding to the loop
    // from another thread races with it unless under the loop's lock.
    if (realtime) pa_threaded_mainloop_once_unlocked(c.loop_, &raise_priority, nullptr);
    if (pa_threaded_mainloop_start(c.loop_) < 0) return Failure{pa_strerror(PA_ERR_INTERNAL)};
    c.started_ = true;

    LoopLock lock(c.loop_);
    pa_time_event* timer = pa_context_rttime_new(
        c.context_, pa_rtclock_now() + std::chrono::duration_cast<std::chrono::microseconds>(kPulseConnectTimeout).count(),
        &Connection::on_timeout, &c);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(c.context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        if (timer) c.api()->time_free(timer);
        return Failure{pa_strerror(pa_context_errno(c.context_))};
      }
      if (c.timed_out_) {
        if (timer) c.api()->time_free(timer);
        return Failure{pa_strerror(PA_ERR_TIMEOUT)};
      }
      pa_threaded_mainloop_wait(c.loop_);
    }
    if (timer) c.api()->time_free(timer);
    return connection;
  }

  ~Connection() {
    if (context_) {
      if (started_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      if (started_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

  // Waits, the loop's lock held, until the operation is done (or cancelled
  // because the connection failed). Takes the operation over.
  void finish(pa_operation* op) const {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  // Called on the loop thread when the context's state changes, after the
  // connection is up; the stream uses it to notice that the server went.
  void on_failure(void (*callback)(void*), void* data) {
    failure_callback_ = callback;
    failure_data_ = data;
  }

 private:
  Connection() = default;
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

  static void on_state(pa_context* context, void* data) {
    auto* c = static_cast<Connection*>(data);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && c->failure_callback_) {
      c->failure_callback_(c->failure_data_);
    }
    pa_threaded_mainloop_signal(c->loop_, 0);
  }

  static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* c = static_cast<Connection*>(data);
    c->timed_out_ = true;
    pa_threaded_mainloop_signal(c->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  bool timed_out_ = false;
  void (*failure_callback_)(void*) = nullptr;
  void* failure_data_ = nullptr;
};

// What the server says of one sink.
struct Sink {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// ---------------------------------------------------------------- stream

class PulseStream final : public OutputStream {
 public:
  PulseStream(std::unique_ptr<Connection> connection, std::unique_ptr<DeviceCallback> callback,
              const StreamConfig& config)
      : connection_(std::move(connection)),
        callback_(std::move(callback)),
        config_(config),
        frame_bytes_(static_cast<std::size_t>(config.channels) * bytes_per_sample(config.format)),
        chunk_(static_cast<std::size_t>(config.buffer_frames) * frame_bytes_) {}

  ~PulseStream() override {
    {
      LoopLock lock(connection_->loop());
      closing_ = true;
      connection_->on_failure(nullptr, nullptr);
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        if (retry_) pa_threaded_mainloop_get_api(connection_->loop())->time_free(retry_);
        retry_ = nullptr;
        if (sound_) pa_threaded_mainloop_get_api(connection_->loop())->io_free(sound_);
        sound_ = nullptr;
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    connection_.reset();  // stops the loop thread: no callback runs after this
  }

  // Creates the stream on the sink, corked, and waits until the server has
  // it. The server asks for its first buffers at once.
  Status connect(const Sink& sink) {
    LoopLock lock(connection_->loop());
    pa_sample_spec spec{};
    spec.format = pulse_format(config_.format);
    spec.rate = config_.sample_rate;
    spec.channels = static_cast<std::uint8_t>(config_.channels);
    if (spec.format == PA_SAMPLE_INVALID || !pa_sample_spec_valid(&spec)) {
      return Failure{pa_strerror(PA_ERR_NOTSUPPORTED)};
    }
    pa_channel_map map = sink.map;
    if (map.channels != spec.channels) pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    scratch_.assign(chunk_ * kScratchBuffers, 0);

    stream_ = pa_stream_new(connection_->context(), kStreamName, &spec, &map);
    if (!stream_) return Failure{connection_->error_text()};
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
    pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
    connection_->on_failure(&PulseStream::on_connection_failed, this);

    // The queue the server keeps for us: a few of the engine's buffers, asked
    // for a few at a time. The whole of it is ours (no latency adjustment):
    // the server then runs the sink at a latency of its own below it (the
    // queue less two requests), and our queue alone rides out a server that
    // answers late. Asking for the same overall latency instead leaves us
    // half of it, and a busy machine then ran the queue dry many times a
    // minute (the figures are in the engine benchmark's notes).
    const pa_buffer_attr attr = queue(false);
    // A request waits for the engine at most a third of the queued time.
    max_wait_us_ = static_cast<pa_usec_t>(static_cast<double>(attr.tlength / frame_bytes_) * 1e6 /
                                          config_.sample_rate / 3.0);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(stream_, sink.name.c_str(), &attr, flags, nullptr, nullptr) < 0) {
      return Failure{connection_->error_text()};
    }
    // Only a stream that hears at once when the engine makes sound again
    // may go quiet while it is idle.
    if (const int fd = callback_->sound_fd(); fd >= 0) {
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->loop());
      sound_ = api->io_new(api, fd, PA_IO_EVENT_INPUT, &PulseStream::on_sound, this);
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return Failure{connection_->error_text()};
      pa_threaded_mainloop_wait(connection_->loop());
    }
  }

  Status start() override {
    LoopLock lock(connection_->loop());
    if (ended_.load(std::memory_order_acquire) || !stream_) return Failure{kServerWentAway};
    started_ = true;
    connection_->finish(pa_stream_cork(stream_, 0, &PulseStream::on_done, this));
    if (ended_.load(std::memory_order_acquire)) return Failure{kServerWentAway};
    return {};
  }

  std::optional<PlaybackClock> playback_clock() const override {
    LoopLock lock(connection_->loop());
    if (!stream_ || ended_.load(std::memory_order_acquire)) return std::nullopt;
    pa_usec_t played = 0;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_time(stream_, &played) < 0) return std::nullopt;
    if (pa_stream_get_latency(stream_, &latency, &negative) < 0) return std::nullopt;
    return PlaybackClock{played, negative ? 0 : latency};
  }

 private:
  // The stream ended without us: counted once.
  void end_by_failure() {
    if (closing_ || ended_.exchange(true, std::memory_order_acq_rel)) return;
    callback_->failed(kServerWentAway);
  }

  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->end_by_failure();
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  static void on_connection_failed(void* data) { static_cast<PulseStream*>(data)->end_by_failure(); }

  static void on_underflow(pa_stream*, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    self->callback_->failed(kUnderflow);
  }

  static void on_done(pa_stream*, int, void* data) {
    pa_threaded_mainloop_signal(static_cast<PulseStream*>(data)->connection_->loop(), 0);
  }

  // The server wants more: one callback for what it asks (in whole buffers
  // of the stream's size, rounded up), so that the render thread, which
  // keeps one callback's worth ready, sees how much is asked at once. When
  // the engine has less ready than that, only what it has goes now and the
  // rest a moment later, from the timer: the server's own queue rides out a
  // render thread that is a little late, where silence filled in would be a
  // dropout. Only when the wait would eat up the queue does the callback get
  // the whole request (and fills in silence for what is missing).
  static void on_write(pa_stream*, std::size_t, void* data) { static_cast<PulseStream*>(data)->write_asked(); }

  static void on_retry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    self->retry_armed_ = false;
    self->write_asked();
  }

  // The engine makes sound again: a quiet stream drops the silence it queued.
  static void on_sound(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
    if (self->quiet_ && !self->callback_->idle()) self->leave_quiet();
  }

  // On the loop thread, its lock held.
  void write_asked() {
    if (chunk_ == 0 || !stream_ || ended_.load(std::memory_order_acquire)) return;
    const std::size_t bytes = pa_stream_writable_size(stream_);
    if (bytes == static_cast<std::size_t>(-1) || bytes == 0) {
      waiting_since_ = 0;
      return;
    }
    if (!started_) {
      // A stream that was not started yet calls nobody: the server's first
      // request (its whole buffer, before it plays) is met with silence.
      write_silence(bytes);
      return;
    }
    if (quiet_ && !callback_->idle()) {
      leave_quiet();
      return;
    }
    if (!quiet_ && sound_ && callback_->idle()) enter_quiet();
    if (quiet_) {
      write_silence(bytes);
      return;
    }
    const std::size_t asked = (bytes + chunk_ - 1) / chunk_ * chunk_;
    std::size_t now_bytes = asked;
    const std::size_t ready = callback_->ready_frames();
    if (ready != SIZE_MAX && ready / config_.buffer_frames * chunk_ < asked) {
      const pa_usec_t now = pa_rtclock_now();
      if (waiting_since_ == 0) waiting_since_ = now;
      if (now - waiting_since_ < max_wait_us_) now_bytes = ready / config_.buffer_frames * chunk_;
    }
    if (now_bytes > 0) write(now_bytes);
    if (now_bytes < asked) {
      arm_retry();
    } else {
      waiting_since_ = 0;
    }
  }

  // `queued`: how long after now the first frame is heard, when the
  // stream's own latency no longer says it (the first piece goes with
  // `first_seek` and `first_offset`).
  void write(std::size_t bytes, std::optional<pa_usec_t> queued = std::nullopt,
             pa_seek_mode_t first_seek = PA_SEEK_RELATIVE, std::int64_t first_offset = 0) {
    pa_usec_t latency = 0;
    int negative = 0;
    if (queued) {
      latency = *queued;
    } else if (pa_stream_get_latency(stream_, &latency, &negative) < 0 || negative) {
      latency = 0;
    }
    const double now = monotonic_seconds();
    const double rate = config_.sample_rate > 0 ? config_.sample_rate : 1.0;
    const std::size_t sample_bytes = bytes_per_sample(config_.format);
    std::size_t left = bytes;
    std::size_t written = 0;
    while (left > 0) {
      const std::size_t n = std::min(left, scratch_.size());
      // The first frame of this piece is heard after what is queued now and
      // what went before it in this call.
      const double ahead = static_cast<double>(latency) / 1e6 + static_cast<double>(written / frame_bytes_) / rate;
      callback_->fill(scratch_.data(), n / sample_bytes, StreamTimes{now, now + ahead});
      if (pa_stream_write(stream_, scratch_.data(), n, nullptr, written == 0 ? first_offset : 0,
                          written == 0 ? first_seek : PA_SEEK_RELATIVE) < 0) {
        break;
      }
      left -= n;
      written += n;
    }
  }

  // Silence of our own, calling nobody (the first piece goes with
  // `first_seek` and `first_offset`).
  void write_silence(std::size_t bytes, pa_seek_mode_t first_seek = PA_SEEK_RELATIVE, std::int64_t first_offset = 0) {
    std::fill(scratch_.begin(), scratch_.end(), 0);
    for (std::size_t left = bytes; left > 0;) {
      const std::size_t n = std::min(left, scratch_.size()) / frame_bytes_ * frame_bytes_;
      const bool first = left == bytes;
      if (n == 0 || pa_stream_write(stream_, scratch_.data(), n, nullptr, first ? first_offset : 0,
                                    first ? first_seek : PA_SEEK_RELATIVE) < 0) {
        break;
      }
      left -= n;
    }
  }

  // The queue the server keeps for us: kPulseQueuedBuffers buffers asked for
  // kRequestBuffers at a time; or, while quiet, the same latency of the
  // sink's (the server runs it at the queue less two requests) and two
  // requests of about kQuietRequestSeconds more.
  pa_buffer_attr queue(bool quiet) const {
    const auto request = quiet ? static_cast<std::size_t>(std::ceil(kQuietRequestSeconds * config_.sample_rate /
                                                                     config_.buffer_frames))
                               : kRequestBuffers;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(chunk_ * (kPulseQueuedBuffers - 2 * kRequestBuffers + 2 * request));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(chunk_ * request);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
  }

  void set_queue(bool quiet) {
    const pa_buffer_attr attr = queue(quiet);
    if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
  }

  // An idle engine: from now on the server is sent silence of our own, in
  // large pieces, and nobody else is woken for it.
  void enter_quiet() {
    set_queue(true);
    quiet_ = true;
    callback_->quiet();
    waiting_since_ = 0;
  }

  // The engine makes sound again: back to the usual queue, which is written
  // at once in place of the silence queued so far: what the engine has
  // ready, behind as much of that silence as makes the usual queue, so that
  // the sound is heard as soon as from a stream that never went quiet, and
  // the queue is as long from the start. The server's own queued silence
  // stays in front of it (a write that seeks to the sink's read index
  // itself, or a flush, leaves the sink nothing for a moment: a socket's
  // first part of the write reaches the sink before the rest, and the
  // server reports an underflow). At least a buffer of it stays.
  void leave_quiet() {
    quiet_ = false;
    waiting_since_ = 0;
    set_queue(false);
    const std::size_t ready = callback_->ready_frames();
    const std::size_t most = chunk_ * (kPulseQueuedBuffers - 1);
    const std::size_t bytes = ready == SIZE_MAX ? most : std::min(ready / config_.buffer_frames * chunk_, most);
    const std::size_t before = chunk_ * kPulseQueuedBuffers - bytes;
    const pa_timing_info* info = pa_stream_get_timing_info(stream_);
    const double rate = config_.sample_rate > 0 ? config_.sample_rate : 1.0;
    const auto queued = static_cast<pa_usec_t>((info ? static_cast<double>(info->sink_usec) : 0.0) +
                                               static_cast<double>(before / frame_bytes_) * 1e6 / rate);
    if (bytes > 0) {
      write(bytes, queued, PA_SEEK_RELATIVE_ON_READ, static_cast<std::int64_t>(before));
    } else {
      // Nothing ready yet: the queue ends with a buffer of our own silence.
      write_silence(chunk_, PA_SEEK_RELATIVE_ON_READ, static_cast<std::int64_t>(before - chunk_));
    }
  }

  void arm_retry() {
    if (retry_armed_) return;
    const pa_usec_t when = pa_rtclock_now() + kRetryUs;
    if (retry_) {
      pa_context_rttime_restart(connection_->context(), retry_, when);
    } else {
      retry_ = pa_context_rttime_new(connection_->context(), when, &PulseStream::on_retry, this);
    }
    retry_armed_ = retry_ != nullptr;
  }

  std::unique_ptr<Connection> connection_;
  std::unique_ptr<DeviceCallback> callback_;
  StreamConfig config_;
  std::size_t frame_bytes_;
  std::size_t chunk_;
  std::vector<unsigned char> scratch_;  // made before the stream runs
  pa_stream* stream_ = nullptr;
  bool closing_ = false;  // under the loop's lock
  bool started_ = false;  // under the loop's lock
  bool quiet_ = false;  // sending silence of our own (under the loop's lock)
  pa_io_event* sound_ = nullptr;  // on the callback's sound_fd(), when it has one
  // The timer that writes the rest of a request (under the loop's lock), and
  // since when a request waits for the engine (0: none does).
  pa_time_event* retry_ = nullptr;
  bool retry_armed_ = false;
  pa_usec_t waiting_since_ = 0;
  pa_usec_t max_wait_us_ = 0;
  std::atomic<bool> ended_{false};
};

// ---------------------------------------------------------------- devices

class PulseDevice final : public Device {
 public:
  explicit PulseDevice(Sink sink) : sink_(std::move(sink)), id_{kPulseHostName, sink_.name} {}

  const DeviceId& id() const override { return id_; }
  std::optional<std::string> description() const override {
    if (sink_.description.empty()) return std::nullopt;
    return sink_.description;
  }
  bool supports_output() const override { return sink_.spec.channels > 0; }

  Result<DeviceConfig> default_output_config() const override {
    DeviceConfig config;
    config.channels = sink_.spec.channels;
    config.sample_rate = sink_.spec.rate;
    config.format = engine_format(sink_.spec.format);
    return config;
  }

  Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config,
                                                            std::unique_ptr<DeviceCallback> callback) override {
    if (config.buffer_frames == 0 || config.channels == 0) return Failure{pa_strerror(PA_ERR_INVALID)};
    auto connection = Connection::open(true);
    if (!connection) return Failure{connection.error()};
    auto stream = std::make_unique<PulseStream>(std::move(*connection), std::move(callback), config);
    const Status connected = stream->connect(sink_);
    if (!connected) return Failure{connected.error()};
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

 private:
  Sink sink_;
  DeviceId id_;
};

class PulseHost final : public Host {
 public:
  PulseHost(std::vector<std::shared_ptr<Device>> devices, std::string default_sink)
      : name_(kPulseHostName), devices_(std::move(devices)), default_sink_(std::move(default_sink)) {}

  const std::string& name() const override { return name_; }

  std::shared_ptr<Device> default_output_device() override {
    for (const auto& device : devices_) {
      if (device->id().name == default_sink_) return device;
    }
    // A server without a default sink of its own plays on its first one.
    return devices_.empty() ? nullptr : devices_.front();
  }

  Result<std::vector<std::shared_ptr<Device>>> devices() override { return devices_; }

 private:
  std::string name_;
  std::vector<std::shared_ptr<Device>> devices_;
  std::string default_sink_;
};

struct Listing {
  Connection* connection = nullptr;
  std::vector<Sink> sinks;
  std::string default_sink;
  bool failed = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* listing = static_cast<Listing*>(data);
  if (info && info->default_sink_name) listing->default_sink = info->default_sink_name;
  if (!info) listing->failed = true;
  pa_threaded_mainloop_signal(listing->connection->loop(), 0);
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* listing = static_cast<Listing*>(data);
  if (eol < 0) listing->failed = true;
  if (info && eol == 0 && info->name) {
    Sink sink;
    sink.name = info->name;
    sink.description = info->description ? info->description : "";
    sink.spec = info->sample_spec;
    sink.map = info->channel_map;
    listing->sinks.push_back(std::move(sink));
  }
  pa_threaded_mainloop_signal(listing->connection->loop(), 0);
}

// The server's sinks and its default sink, asked over an open connection.
// Fails when the server does not answer or the connection went bad.
Result<Listing> list_sinks(Connection& connection) {
  Listing listing;
  listing.connection = &connection;
  LoopLock lock(connection.loop());
  pa_context* context = connection.context();
  connection.finish(pa_context_get_server_info(context, &on_server_info, &listing));
  connection.finish(pa_context_get_sink_info_list(context, &on_sink, &listing));
  if (listing.failed || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
    return Failure{connection.error_text()};
  }
  return listing;
}

}  // namespace

std::optional<std::uint32_t> pulse_sink_rate(const std::string& server, const std::string& sink) {
  auto connection = Connection::open(false, server.empty() ? nullptr : server.c_str());
  if (!connection) return std::nullopt;
  auto listing = list_sinks(**connection);
  if (!listing) return std::nullopt;
  const std::string& wanted = sink.empty() ? listing->default_sink : sink;
  for (const Sink& s : listing->sinks) {
    if (s.name == wanted) return s.spec.rate;
  }
  return std::nullopt;
}

Result<std::shared_ptr<Host>> open_pulse_host() {
  auto connection = Connection::open(false);
  if (!connection) return Failure{connection.error()};
  auto listing = list_sinks(**connection);
  if (!listing) return Failure{listing.error()};
  std::vector<std::shared_ptr<Device>> devices;
  for (auto& sink : listing->sinks) devices.push_back(std::make_shared<PulseDevice>(std::move(sink)));
  return std::shared_ptr<Host>(std::make_shared<PulseHost>(std::move(devices), std::move(listing->default_sink)));
}

}  // namespace lorvane::audio
