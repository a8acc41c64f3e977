#include "audio/portaudio_host.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <pa_jack.h>
#include <pa_linux_alsa.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "audio/dsp/numeric.h"
#include "audio/pulse_host.h"

namespace lorvane::audio {

namespace {

constexpr double kQueuedBuffers = 6.0;

// The library keeps the pointer, not a copy.
constexpr const char* kJackClientName = "Lorvane";

// PortAudio's calls are not safe against each other: every call goes through
// this lock (recursive: dropping the last hold of the library inside a locked
// section terminates it there). What it guards is the library's own state,
// which the library keeps once per process whatever number of audio systems
// use it: so the lock is one per process too, and no object of ours owns it.
std::recursive_mutex& library_lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::string error_text(PaError error) {
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) return info->errorText;
  }
  return Pa_GetErrorText(error);
}

// The string a node of an ALSA definition holds under `key`, or empty (also
// for an argument of the definition, "$DEVICE", left at its default).
std::string config_string(snd_config_t* node, const char* key) {
  snd_config_t* child = nullptr;
  const char* value = nullptr;
  if (snd_config_search(node, key, &child) < 0 || snd_config_get_string(child, &value) < 0 || !value) return {};
  if (value[0] == '$') return {};
  return value;
}

// The rate of the sound-server sink an ALSA device plays into, when the
// device is the server's plugin ("pulse", "default" where the server is the
// default, or a device defined with `type pulse`): the device's own rate,
// where the plugin itself would take any rate and have the server convert it.
std::optional<std::uint32_t> sound_server_rate(const std::string& pcm_name) {
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0 || !top) return std::nullopt;
  // The definition as written, not evaluated: evaluating the definitions of
  // hardware devices would have the library complain about absent cards.
  snd_config_t* pcms = nullptr;
  snd_config_t* definition = nullptr;
  std::optional<std::uint32_t> rate;
  if (pcm_name.find_first_of(":.") == std::string::npos && snd_config_search(top, "pcm", &pcms) >= 0 &&
      snd_config_search(pcms, pcm_name.c_str(), &definition) >= 0 &&
      snd_config_get_type(definition) == SND_CONFIG_TYPE_COMPOUND && config_string(definition, "type") == "pulse") {
    rate = pulse_sink_rate(config_string(definition, "server"), config_string(definition, "device"));
  }
  snd_config_unref(top);
  return rate;
}

// The most channels an ALSA device other than a card's own hardware device is
// taken to have (the "surround" definitions go up to eight): beyond that it
// is a plugin that takes any count and mixes it down (the sound server's
// "pulse" and "default" report 32 or 128), where channels 3 and 4 would be
// heard on 1 and 2.
constexpr int kMostPluginChannels = 8;

// The library names a card's hardware device after its "hw:card,device".
bool alsa_hardware(const std::string& name) { return name.find("(hw:") != std::string::npos; }

// The sound libraries write a line on standard error for every server and
// card they try and do not find: about sixty when no sound server runs,
// ALSA's card and plugin definitions and JACK's connection attempts. What
// cannot be opened reaches the program as an error and it says so itself:
// their own lines are dropped, before the library first probes the hosts.
void drop_alsa_line(const char*, int, const char*, int, const char*, ...) {}
void drop_jack_line(const char*) {}
void quiet_sound_libraries() {
  snd_lib_error_set_handler(&drop_alsa_line);
  jack_set_error_function(&drop_jack_line);
  jack_set_info_function(&drop_jack_line);
}

}  // namespace

// One initialisation of the library, held by every host, device and stream
// made while it lasts. Device numbers are only valid inside it.
class PortAudioSystem::Session {
 public:
  // The session of `current`, or a new one that `current` then names.
  static Result<std::shared_ptr<Session>> get(std::weak_ptr<Session>& current) {
    std::lock_guard lock(library_lock());
    if (auto held = current.lock()) return held;
    // The JACK client library would otherwise start a server of its own.
    ::setenv("JACK_NO_START_SERVER", "1", 0);
    // A JACK patchbay shows the program's ports under its own name.
    PaJack_SetClientName(kJackClientName);
    quiet_sound_libraries();
    const PaError error = Pa_Initialize();
    if (error != paNoError) return Failure{error_text(error)};
    auto session = std::shared_ptr<Session>(new Session());
    current = session;
    return session;
  }

  ~Session() {
    std::lock_guard lock(library_lock());
    Pa_Terminate();
  }

  // Channels of a device's default configuration, decided once per session
  // so that a device that is busy later (with our own stream) keeps its answer.
  // A device with four outputs or more opens with them, so that the cue
  // reaches its outputs 3 and 4: its own count, or else four, or else stereo,
  // whichever it takes first. An ALSA mixing plugin (`mixing_plugin`) opens
  // as stereo.
  std::uint16_t default_channels(PaDeviceIndex index, int max_channels, double rate, bool mixing_plugin) {
    std::lock_guard lock(library_lock());
    auto found = channels_.find(index);
    if (found != channels_.end()) return found->second;
    auto supported = [&](int count) {
      PaStreamParameters params{};
      params.device = index;
      params.channelCount = count;
      params.sampleFormat = paFloat32;
      params.suggestedLatency = Pa_GetDeviceInfo(index)->defaultLowOutputLatency;
      return Pa_IsFormatSupported(nullptr, &params, rate) == paFormatIsSupported;
    };
    std::uint16_t channels = static_cast<std::uint16_t>(std::clamp(max_channels, 0, 65535));
    if (max_channels > 2) {
      if (mixing_plugin && supported(2)) {
        channels = 2;
      } else if (!supported(max_channels)) {
        if (max_channels >= 4 && supported(4)) {
          channels = 4;
        } else if (supported(2)) {
          channels = 2;
        }
      }
    }
    channels_.emplace(index, channels);
    return channels;
  }

  // A device's own rate, decided once per session: for a device of the sound
  // server's ALSA plugin the rate of the sink behind it, otherwise the rate
  // the library gives (`library_rate`).
  double own_rate(PaDeviceIndex index, bool alsa, const std::string& name, double library_rate) {
    std::lock_guard lock(library_lock());
    auto found = rates_.find(index);
    if (found != rates_.end()) return found->second;
    double rate = library_rate;
    if (alsa) {
      if (auto sink_rate = sound_server_rate(name)) rate = *sink_rate;
    }
    rates_.emplace(index, rate);
    return rate;
  }

 private:
  Session() = default;
  std::map<PaDeviceIndex, std::uint16_t> channels_;
  std::map<PaDeviceIndex, double> rates_;
};

namespace {

using Session = PortAudioSystem::Session;

std::string host_name_of(const PaHostApiInfo& info) {
  switch (info.type) {
    case paALSA: return "alsa";
    case paJACK: return "jack";
    case paOSS: return "oss";
    default: break;
  }
  std::string name = info.name ? info.name : "host";
  for (char& c : name) {
    c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : '-';
  }
  return name;
}

PaSampleFormat pa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return paInt8;
    case SampleFormat::U8: return paUInt8;
    case SampleFormat::I16: return paInt16;
    case SampleFormat::I24: return paInt24;
    case SampleFormat::I32: return paInt32;
    case SampleFormat::F32: return paFloat32;
    case SampleFormat::F64: break;  // the library has no such stream
  }
  return 0;
}

// What the library's callbacks reach: the callback, the channel count, and
// whether we are stopping the stream ourselves.
struct StreamCore {
  std::unique_ptr<DeviceCallback> callback;
  int channels = 0;
  std::atomic<bool> stopping{false};
};

int stream_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                    PaStreamCallbackFlags flags, void* data) {
  auto* core = static_cast<StreamCore*>(data);
  if (flags & paOutputUnderflow) core->callback->failed("output underflow");
  StreamTimes times;
  if (time) times = StreamTimes{time->currentTime, time->outputBufferDacTime};
  core->callback->fill(output, static_cast<std::size_t>(frames) * static_cast<std::size_t>(core->channels), times);
  return paContinue;
}

void stream_finished(void* data) {
  auto* core = static_cast<StreamCore*>(data);
  if (!core->stopping.load(std::memory_order_acquire)) core->callback->failed("stream stopped");
}

class PortAudioStream final : public OutputStream {
 public:
  PortAudioStream(std::shared_ptr<Session> session, PaStream* stream, std::unique_ptr<StreamCore> core)
      : session_(std::move(session)), stream_(stream), core_(std::move(core)) {}

  ~PortAudioStream() override {
    core_->stopping.store(true, std::memory_order_release);
    std::lock_guard lock(library_lock());
    if (Pa_IsStreamStopped(stream_) == 0) Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
  }

  Status start() override {
    std::lock_guard lock(library_lock());
    const PaError error = Pa_StartStream(stream_);
    if (error != paNoError) return Failure{error_text(error)};
    return {};
  }

 private:
  std::shared_ptr<Session> session_;  // outlives the stream
  PaStream* stream_;
  std::unique_ptr<StreamCore> core_;  // outlives the stream's callbacks
};

class PortAudioDevice final : public Device {
 public:
  PortAudioDevice(std::shared_ptr<Session> session, PaDeviceIndex index, DeviceId id, const PaDeviceInfo& info)
      : session_(std::move(session)),
        index_(index),
        id_(std::move(id)),
        description_(info.name ? info.name : ""),
        max_channels_(info.maxOutputChannels),
        host_api_(info.hostApi),
        rate_(info.defaultSampleRate),
        alsa_(Pa_GetHostApiInfo(info.hostApi) && Pa_GetHostApiInfo(info.hostApi)->type == paALSA),
        low_latency_(info.defaultLowOutputLatency) {}

  PaDeviceIndex index() const { return index_; }
  const DeviceId& id() const override { return id_; }
  std::optional<std::string> description() const override {
    if (description_.empty()) return std::nullopt;
    return description_;
  }
  bool supports_output() const override { return max_channels_ > 0; }

  Result<DeviceConfig> default_output_config() const override {
    if (max_channels_ <= 0) return Failure{Pa_GetErrorText(paInvalidChannelCount)};
    DeviceConfig config;
    const double rate = session_->own_rate(index_, alsa_, description_, rate_);
    const bool mixing_plugin = alsa_ && max_channels_ > kMostPluginChannels && !alsa_hardware(description_);
    config.channels = session_->default_channels(index_, max_channels_, rate, mixing_plugin);
    config.sample_rate = dsp::round_to<std::uint32_t>(rate);
    config.format = SampleFormat::F32;
    return config;
  }

  Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config,
                                                            std::unique_ptr<DeviceCallback> callback) override {
    const PaSampleFormat format = pa_format(config.format);
    if (format == 0) return Failure{Pa_GetErrorText(paSampleFormatNotSupported)};
    PaStreamParameters params{};
    params.device = index_;
    params.channelCount = config.channels;
    params.sampleFormat = format;
    // Six device buffers queued (32 ms of 256 frames at 48 kHz): with fewer,
    // the sound servers' ALSA plugins drop out now and then on a busy machine.
    const double rate = config.sample_rate > 0 ? config.sample_rate : rate_;
    params.suggestedLatency = std::max(low_latency_, kQueuedBuffers * config.buffer_frames / rate);

    auto core = std::make_unique<StreamCore>();
    core->callback = std::move(callback);
    core->channels = config.channels;

    std::lock_guard lock(library_lock());
    PaStream* stream = nullptr;
    PaError error = Pa_OpenStream(&stream, nullptr, &params, rate, config.buffer_frames, paNoFlag,
                                  &stream_callback, core.get());
    if (error != paNoError) return Failure{error_text(error)};
    // The device thread of an ALSA stream asks for real-time scheduling, as
    // the system's audio threads have elsewhere; without the right to it, it
    // runs at normal priority.
    if (Pa_GetHostApiInfo(host_api_)->type == paALSA) PaAlsa_EnableRealtimeScheduling(stream, 1);
    error = Pa_SetStreamFinishedCallback(stream, &stream_finished);
    if (error != paNoError) {
      Pa_CloseStream(stream);
      return Failure{error_text(error)};
    }
    return std::unique_ptr<OutputStream>(std::make_unique<PortAudioStream>(session_, stream, std::move(core)));
  }

 private:
  std::shared_ptr<Session> session_;
  PaDeviceIndex index_;
  DeviceId id_;
  std::string description_;
  int max_channels_;
  PaHostApiIndex host_api_;
  double rate_;
  bool alsa_;
  double low_latency_;
};

class PortAudioHost final : public Host {
 public:
  PortAudioHost(std::shared_ptr<Session> session, PaHostApiIndex index) : session_(std::move(session)) {
    std::lock_guard lock(library_lock());
    const PaHostApiInfo* info = Pa_GetHostApiInfo(index);
    name_ = host_name_of(*info);
    default_output_ = info->defaultOutputDevice;
    std::map<std::string, int> seen;
    for (int i = 0; i < info->deviceCount; ++i) {
      const PaDeviceIndex device = Pa_HostApiDeviceIndexToDeviceIndex(index, i);
      const PaDeviceInfo* device_info = device >= 0 ? Pa_GetDeviceInfo(device) : nullptr;
      if (!device_info) continue;
      std::string name = device_info->name ? device_info->name : "";
      if (name.empty()) name = "device";
      const int count = ++seen[name];
      if (count > 1) name += " #" + std::to_string(count);
      devices_.push_back(std::make_shared<PortAudioDevice>(session_, device, DeviceId{name_, name}, *device_info));
    }
  }

  const std::string& name() const override { return name_; }

  std::shared_ptr<Device> default_output_device() override {
    for (const auto& device : devices_) {
      if (device->index() == default_output_ && device->supports_output()) return device;
    }
    return nullptr;
  }

  Result<std::vector<std::shared_ptr<Device>>> devices() override {
    return std::vector<std::shared_ptr<Device>>(devices_.begin(), devices_.end());
  }

 private:
  std::shared_ptr<Session> session_;
  std::string name_;
  PaDeviceIndex default_output_ = paNoDevice;
  std::vector<std::shared_ptr<PortAudioDevice>> devices_;
};

}  // namespace

Result<std::shared_ptr<Session>> PortAudioSystem::session() { return Session::get(session_); }

Result<std::shared_ptr<Host>> PortAudioSystem::default_host() {
  auto session = this->session();
  if (!session) return Failure{session.error()};
  PaHostApiIndex index;
  {
    std::lock_guard lock(library_lock());
    index = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    if (index < 0) index = Pa_GetDefaultHostApi();
  }
  if (index < 0) return Failure{error_text(index)};
  return std::shared_ptr<Host>(std::make_shared<PortAudioHost>(*session, index));
}

std::vector<std::string> PortAudioSystem::host_names() {
  std::vector<std::string> names;
  auto session = this->session();
  if (!session) return names;
  std::lock_guard lock(library_lock());
  const PaHostApiIndex count = Pa_GetHostApiCount();
  for (PaHostApiIndex i = 0; i < count; ++i) {
    if (const PaHostApiInfo* info = Pa_GetHostApiInfo(i)) names.push_back(host_name_of(*info));
  }
  return names;
}

Result<std::shared_ptr<Host>> PortAudioSystem::open_host(const std::string& name) {
  auto session = this->session();
  if (!session) return Failure{session.error()};
  PaHostApiIndex found = -1;
  {
    std::lock_guard lock(library_lock());
    const PaHostApiIndex count = Pa_GetHostApiCount();
    for (PaHostApiIndex i = 0; i < count && found < 0; ++i) {
      const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
      if (info && host_name_of(*info) == name) found = i;
    }
  }
  if (found < 0) return Failure{"no such audio host: " + name};
  return std::shared_ptr<Host>(std::make_shared<PortAudioHost>(*session, found));
}

}  // namespace lorvane::audio
