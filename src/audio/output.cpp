/*
 * Lists output devices, fixes a stream's configuration and builds output streams whose device
 * callback always hands the engine a float buffer. list_outputs gathers the default host's devices
 * first, then appends those of every other host, which it probes once and caches in the system.
 * build_output picks one of two callback wrappers from the configured format: a float device gets
 * the engine's buffer written in place, and other supported formats go through a preallocated
 * float scratch and convert_samples. Both wrappers count each reported stream failure in the
 * shared Timing record.
 */
#include "audio/output.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "audio/dsp/numeric.h"
#include "audio/desktop_audio.h"

namespace lorvane::audio {

namespace {

// The output devices of one host, in its order. `default_id` marks the
// default device (only ever given for the default host).
Result<std::vector<OutputDevice>> host_outputs(Host& host, const std::optional<DeviceId>& default_id) {
  auto devices = host.devices();
  // If the host cannot list its devices, its error text is passed up unchanged.
  if (!devices) return Failure{devices.error()};
  std::vector<OutputDevice> out;
  for (const auto& device : *devices) {
    if (!device->supports_output()) continue;
    auto config = device->default_output_config();
    // Devices without output, or whose default configuration cannot be read, are dropped silently
    // rather than failing the list.
    if (!config) continue;
    const DeviceId& id = device->id();
    OutputDevice record;
    record.id = id.text();
    record.name = device->description().value_or(record.id);
    // Other hosts are passed std::nullopt, so only a device of the default host can be marked
    // default.
    record.is_default = default_id && *default_id == id;
    record.channels = config->channels;
    record.sample_rate = config->sample_rate;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace

Result<std::vector<OutputDevice>> list_outputs(AudioSystem& system) {
  auto host = system.default_host();
  if (!host) return Failure{host.error()};
  std::optional<DeviceId> default_id;
  if (auto device = (*host)->default_output_device()) default_id = device->id();

  auto list = host_outputs(**host, default_id);
  // A failure of the default host fails the whole listing, whereas failing other hosts are only
  // skipped below.
  if (!list) return list;

  auto cache = system.other_hosts().lock();
  // If the lock reports poisoned, the other hosts are left out and only the default host's devices
  // are returned.
  if (!cache.poisoned()) {
    if (!cache->has_value()) {
      std::vector<OutputDevice> others;
      for (const auto& name : system.host_names()) {
        // The default host is skipped by name so that its devices are not listed twice.
        if (name == (*host)->name()) continue;
        auto other = system.open_host(name);
        if (!other) continue;
        auto outputs = host_outputs(**other, std::nullopt);
        if (!outputs) continue;
        others.insert(others.end(), outputs->begin(), outputs->end());
      }
      *cache = std::move(others);
    }
    list->insert(list->end(), (*cache)->begin(), (*cache)->end());
  }
  return list;
}

Result<StreamConfig> open_config(const Device& device, std::uint32_t buffer_frames) {
  auto config = device.default_output_config();
  if (!config) return Failure{config.error()};
  std::uint32_t frames = buffer_frames;
  // The range is used only when min <= max, because std::clamp needs lo <= hi. For example, a
  // range of 64..1024 turns a request for 2048 into 1024, and an inverted range leaves the request
  // unchanged.
  if (config->buffer_range && config->buffer_range->min <= config->buffer_range->max) {
    frames = std::clamp(buffer_frames, config->buffer_range->min, config->buffer_range->max);
  }
  return StreamConfig{config->channels, config->sample_rate, frames, config->format};
}

std::int16_t to_i16(float s) {
  return dsp::trunc_to<std::int16_t>(static_cast<double>(std::clamp(s, -1.0f, 1.0f)) * 32768.0);
}

std::int32_t to_i24(float s) {
  const std::int32_t v = dsp::trunc_to<std::int32_t>(static_cast<double>(std::clamp(s, -1.0f, 1.0f)) * 8388608.0);
  // 1.0 scales to 8388608, which still fits an int32, so this clamp is what brings it to the
  // 24-bit top of 8388607.
  return std::clamp(v, -8388608, 8388607);
}

std::int32_t to_i32(float s) {
  return dsp::trunc_to<std::int32_t>(static_cast<double>(std::clamp(s, -1.0f, 1.0f)) * 2147483648.0);
}

void convert_samples(const float* in, void* out, std::size_t n, SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: {
      auto* o = static_cast<std::int16_t*>(out);
      for (std::size_t i = 0; i < n; ++i) o[i] = to_i16(in[i]);
      break;
    }
    case SampleFormat::I24: {
      auto* o = static_cast<unsigned char*>(out);
      for (std::size_t i = 0; i < n; ++i) {
        // Casting to unsigned keeps the two's complement bits, so -1 becomes the bytes FF FF FF,
        // written low byte first.
        const auto v = static_cast<std::uint32_t>(to_i24(in[i]));
        o[3 * i] = static_cast<unsigned char>(v);
        o[3 * i + 1] = static_cast<unsigned char>(v >> 8);
        o[3 * i + 2] = static_cast<unsigned char>(v >> 16);
      }
      break;
    }
    case SampleFormat::I32: {
      auto* o = static_cast<std::int32_t*>(out);
      for (std::size_t i = 0; i < n; ++i) o[i] = to_i32(in[i]);
      break;
    }
    case SampleFormat::F32:
      // build_output sends F32 devices to FloatCallback, so only direct callers reach this copy.
      std::memcpy(out, in, n * sizeof(float));
      break;
    case SampleFormat::F64: {
      auto* o = static_cast<double*>(out);
      for (std::size_t i = 0; i < n; ++i) o[i] = in[i];
      break;
    }
    case SampleFormat::I8:
    case SampleFormat::U8:
      // The output buffer is left untouched for these formats.
      break;  // refused by build_output
  }
}

namespace {

bool supported(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
    case SampleFormat::I24:
    case SampleFormat::I32:
    case SampleFormat::F32:
    case SampleFormat::F64: return true;
    case SampleFormat::I8:
    case SampleFormat::U8: return false;
  }
  return false;
}

// Counts every problem of the running stream in the timing record it was
// built with.
class CountingCallback : public DeviceCallback {
 public:
  CountingCallback(std::unique_ptr<OutputCallback> render, std::shared_ptr<Timing> timing)
      : render_(std::move(render)), timing_(std::move(timing)) {}
  // The message text is ignored; relaxed ordering suffices because the value is only a counter.
  void failed(const char*) noexcept override { timing_->stream_errors.fetch_add(1, std::memory_order_relaxed); }
  std::size_t ready_frames() const noexcept override { return render_->ready_frames(); }
  bool idle() const noexcept override { return render_->idle(); }
  int sound_fd() const noexcept override { return render_->sound_fd(); }
  void quiet() noexcept override { render_->quiet(); }

 protected:
  std::unique_ptr<OutputCallback> render_;
  std::shared_ptr<Timing> timing_;
};

// A 32-bit float device: the engine writes the device buffer itself.
class FloatCallback final : public CountingCallback {
 public:
  using CountingCallback::CountingCallback;
  void fill(void* buffer, std::size_t samples, const StreamTimes& times) noexcept override {
    // The device buffer already holds floats, so the engine renders straight into it with no copy.
    render_->render(static_cast<float*>(buffer), samples, times);
  }
};

// Any other supported format: the engine writes floats into a scratch made
// when the stream is built, then they are converted one by one.
class ConvertingCallback final : public CountingCallback {
 public:
  ConvertingCallback(std::unique_ptr<OutputCallback> render, std::shared_ptr<Timing> timing, SampleFormat format)
      : CountingCallback(std::move(render), std::move(timing)), format_(format), scratch_(kConvertScratchFloats) {}

  void fill(void* buffer, std::size_t samples, const StreamTimes& times) noexcept override {
    if (samples > scratch_.size()) {
      // Only a device that suddenly asks for more than ever planned for gets
      // here; growing once beats writing past the scratch.
      try {
        scratch_.resize(samples);
      } catch (...) {
        // If growing fails, the device gets zero bytes for this buffer, and the engine is not
        // called for it.
        std::memset(buffer, 0, samples * bytes_per_sample(format_));
        return;
      }
    }
    render_->render(scratch_.data(), samples, times);
    // The scratch may be larger than samples; only the first samples values are converted.
    convert_samples(scratch_.data(), buffer, samples, format_);
  }

 private:
  SampleFormat format_;
  std::vector<float> scratch_;
};

}  // namespace

Result<std::unique_ptr<OutputStream>> build_output(Device& device, const StreamConfig& config,
                                                   std::unique_ptr<OutputCallback> render,
                                                   std::shared_ptr<Timing> timing) {
  // I8 and U8 are rejected here, before any callback exists.
  if (!supported(config.format)) {
    return Failure{"unsupported sample format " + std::string(format_name(config.format))};
  }
  std::unique_ptr<DeviceCallback> callback;
  if (config.format == SampleFormat::F32) {
    callback = std::make_unique<FloatCallback>(std::move(render), std::move(timing));
  } else {
    callback = std::make_unique<ConvertingCallback>(std::move(render), std::move(timing), config.format);
  }
  // render and timing are now owned by the callback, which moves into the device's stream; the
  // stream is returned unstarted.
  return device.build_output_stream(config, std::move(callback));
}

}  // namespace lorvane::audio
