#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "core/result.h"

// The audio output library as the engine sees it: hosts (sound systems such
// as ALSA or JACK), their output devices, and output streams that call back
// on the device's own audio thread. The program plays through the desktop's
// sound server (pulse_host.h) and PortAudio's hosts (portaudio_host.h),
// joined in desktop_audio.h; the tests add an in-process host of their own for
// formats and channel counts that no sound server offers.
//
// Threads: systems, hosts, devices and streams are used on control threads
// (an AudioSystem by several at once; the others by one at a time); a
// DeviceCallback runs on the device's own audio thread only, from the
// stream's start until the stream is dropped.

namespace lorvane::audio {

// Sample formats a device may ask for. The engine converts to the five of
// them that it supports (see output.h); the others exist so that a device
// that wants them can be named in the error.
enum class SampleFormat : std::uint8_t { I8, U8, I16, I24, I32, F32, F64 };

// The short name of a format, as it appears in error texts ("i16", "f64"...).
std::string_view format_name(SampleFormat format);

// Bytes of one sample in a device buffer (24-bit samples are packed in 3).
std::size_t bytes_per_sample(SampleFormat format);

// Our identifier of an output device: the host's short name and the device's
// name inside that host, unique there (a second device of the same name gets
// " #2", and so on, in the host's order). Its text form is "host:name", for
// example "alsa:default" or "jack:system"; unlike the library's device
// numbers it stays the same from one run to the next.
struct DeviceId {
  std::string host;
  std::string name;

  std::string text() const { return host + ":" + name; }

  // The id of a text form; none when the text has no host or no name.
  static std::optional<DeviceId> parse(std::string_view text);

  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

// The range of buffer sizes (frames) a device accepts, when it says.
struct BufferRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

// A device's default output configuration.
struct DeviceConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  std::optional<BufferRange> buffer_range;
};

// The configuration a stream is built with: channels, rate, a fixed buffer
// size in frames, and the device's sample format.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t buffer_frames = 0;
  SampleFormat format = SampleFormat::F32;

  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// The instants of one device callback, in seconds on the stream's clock: when
// the callback was called, and when its first frame will be heard.
struct StreamTimes {
  double callback = 0.0;
  double playback = 0.0;

  // playback − callback in whole microseconds; 0 when the library gives a
  // playback instant before the callback instant (or none).
  std::uint64_t latency_us() const;
};

// What a stream calls on its device's audio thread. Implementations must not
// block, lock or allocate.
class DeviceCallback {
 public:
  virtual ~DeviceCallback() = default;
  // Fills `samples` interleaved samples (whole frames) of the device buffer,
  // in the stream's sample format.
  virtual void fill(void* buffer, std::size_t samples, const StreamTimes& times) noexcept = 0;
  // The library reports a problem of the running stream (an underflow of the
  // device, or the stream stopping on its own). `what` is a fixed text.
  virtual void failed(const char* what) noexcept = 0;
  // Frames the callback could fill right now from audio already made (none
  // missing); a host whose device keeps a queue of its own (the sound
  // server's) may fill only that many now and the rest moments later,
  // instead of having silence filled in. On the device's thread.
  virtual std::size_t ready_frames() const noexcept { return SIZE_MAX; }
  // True while the engine has made nothing but silence for a while: a host
  // may then queue silence of its own instead of calling fill(), in larger
  // pieces and further ahead, as long as it drops that silence and goes back
  // to its usual queue as soon as sound_fd() is readable. On the device's
  // thread.
  virtual bool idle() const noexcept { return false; }
  // A descriptor (an eventfd) that becomes readable when the engine stops
  // being idle; the host reads it to empty it. -1: none, and then a host
  // must not stop calling fill() while idle. Valid as long as the callback.
  virtual int sound_fd() const noexcept { return -1; }
  // The host queues silence of its own from now on (see idle()) and calls
  // fill() again only once sound_fd() was readable. On the device's thread.
  virtual void quiet() noexcept {}
};

// Where a running stream's playback stands, as its sound server tells it:
// the stream time heard so far and the latency of what is queued, both in
// microseconds.
struct PlaybackClock {
  std::uint64_t played_us = 0;
  std::uint64_t latency_us = 0;
};

// An output stream. Built stopped; dropping it stops the output and frees the
// callback, after the callback's last call has returned.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Status start() = 0;
  // The playback clock, when the host has one (the sound-server host does);
  // none before the stream runs or after it ended. Control threads only.
  virtual std::optional<PlaybackClock> playback_clock() const { return std::nullopt; }
};

// One device of a host. Control threads only.
class Device {
 public:
  virtual ~Device() = default;
  virtual const DeviceId& id() const = 0;
  // The device's description, when the library has one.
  virtual std::optional<std::string> description() const = 0;
  virtual bool supports_output() const = 0;
  // The default output configuration, or the library's error text.
  virtual Result<DeviceConfig> default_output_config() const = 0;
  // Builds an output stream for `config` (its format is the device buffer's
  // format) that calls `callback`. Not started.
  virtual Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config,
                                                                    std::unique_ptr<DeviceCallback> callback) = 0;
};

// A sound system and its devices. Control threads only.
class Host {
 public:
  virtual ~Host() = default;
  // The short name that starts the ids of this host's devices ("alsa").
  virtual const std::string& name() const = 0;
  // The host's default output device, or null.
  virtual std::shared_ptr<Device> default_output_device() = 0;
  // Every device of the host in the library's order, or the error text.
  virtual Result<std::vector<std::shared_ptr<Device>>> devices() = 0;
  // The device with this id, or null.
  virtual std::shared_ptr<Device> find(const DeviceId& id);
};

// One listed output device, as the interface shows it and picks it.
struct OutputDevice {
  std::string id;      // DeviceId text, the value to pick the device with
  std::string name;    // description, or the id text when the device has none
  bool is_default = false;  // the default output device of the default host
  std::uint16_t channels = 0;      // of the default output configuration
  std::uint32_t sample_rate = 0;   // of the default output configuration, Hz

  friend bool operator==(const OutputDevice&, const OutputDevice&) = default;
};

// The hosts the program can play through: the default one and the others.
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // The host that plays by default, or the error text when it cannot be had.
  virtual Result<std::shared_ptr<Host>> default_host() = 0;
  // The names of every available host, the default one included.
  virtual std::vector<std::string> host_names() = 0;
  // Opens a host by name.
  virtual Result<std::shared_ptr<Host>> open_host(const std::string& name) = 0;

  // The devices of every host other than the default one, listed once, on the
  // first list_outputs, and never refreshed (output.h).
  Mutex<std::optional<std::vector<OutputDevice>>>& other_hosts() { return other_hosts_; }

 private:
  // Held while the other hosts are opened and asked for their devices.
  Mutex<std::optional<std::vector<OutputDevice>>> other_hosts_{HeldAcrossIo{"the other hosts' device list"}};
};

// The host that an id names (the default host too), or null.
std::shared_ptr<Host> host_of(AudioSystem& system, const DeviceId& id);

// The device an id text names, looked up in the host the id names; null when
// the text does not parse, the host is not available, or the host has no
// such device.
std::shared_ptr<Device> find_output(AudioSystem& system, std::string_view id_text);

// The default host's default output device, or null.
std::shared_ptr<Device> default_output(AudioSystem& system);

}  // namespace lorvane::audio
