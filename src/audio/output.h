#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "audio/host.h"
#include "audio/timing.h"
#include "core/result.h"

// Output devices and streams: listing the devices a user can pick, fixing a
// stream's configuration, and building streams whose callback always works
// in 32-bit float, whatever sample format the device wants.
//
// Threads: listing and building on control threads; an OutputCallback runs
// on its device's audio thread only.

namespace lorvane::audio {

// The engine's side of a device callback, called on the device's audio
// thread: fills a buffer of interleaved 32-bit floats, whole frames of the
// stream's channel count. Must not block, lock or allocate. The engine's
// master callback (reading the master ring) and headset callback (reading
// through the headset reader) implement it.
class OutputCallback {
 public:
  virtual ~OutputCallback() = default;
  virtual void render(float* buffer, std::size_t samples, const StreamTimes& times) noexcept = 0;
  // Frames it could render now without filling in silence (DeviceCallback).
  virtual std::size_t ready_frames() const noexcept { return SIZE_MAX; }
  // True while the engine makes nothing but silence, and the descriptor
  // that says it makes sound again (DeviceCallback).
  virtual bool idle() const noexcept { return false; }
  virtual int sound_fd() const noexcept { return -1; }
  // The host stopped calling render() until the engine makes sound again
  // (DeviceCallback).
  virtual void quiet() noexcept {}
};

// An OutputCallback around a callable `void(float*, std::size_t, const StreamTimes&)`.
template <class F>
std::unique_ptr<OutputCallback> make_output_callback(F&& render) {
  struct Fn final : OutputCallback {
    explicit Fn(std::decay_t<F> f) : f(std::move(f)) {}
    void render(float* buffer, std::size_t samples, const StreamTimes& times) noexcept override {
      f(buffer, samples, times);
    }
    std::decay_t<F> f;
  };
  return std::make_unique<Fn>(std::forward<F>(render));
}

// Every output device: the default host's, in the library's order, then those
// of the other hosts (listed on the first call only). Errors: the library's
// text when the default host cannot list its devices.
Result<std::vector<OutputDevice>> list_outputs(AudioSystem& system);

// The stream configuration for a device and a requested buffer size: the
// device's default output configuration, with the buffer clamped into the
// range the device gives (when it gives a sensible one). Errors: the text of
// the failure to read the default configuration.
Result<StreamConfig> open_config(const Device& device, std::uint32_t buffer_frames);

// The number of floats the converting callbacks keep for the engine's
// callback; a callback asking for more grows it, once.
inline constexpr std::size_t kConvertScratchFloats = 65536;

// Builds a stream on `device` with `config` (not started) whose device
// callback calls `render`. A 32-bit float device gets `render` directly; a
// 16-, 24-, 32-bit integer or 64-bit float device gets it through a wrapper
// that lets `render` fill a float scratch and converts it. Every problem the
// library reports on the running stream adds 1 to `timing->stream_errors`.
// Errors: "unsupported sample format " and the format's name for any other
// format; the library's text when the stream cannot be built.
Result<std::unique_ptr<OutputStream>> build_output(Device& device, const StreamConfig& config,
                                                   std::unique_ptr<OutputCallback> render,
                                                   std::shared_ptr<Timing> timing);

// Conversions of one float sample: clamp to [−1, 1], scale by 2^(bits−1),
// truncate toward zero, saturate to the integer range; NaN gives 0.
std::int16_t to_i16(float s);
std::int32_t to_i24(float s);  // in [−2^23, 2^23 − 1]
std::int32_t to_i32(float s);

// Converts `n` floats into a device buffer of `format` (one of the five
// supported; 24-bit samples packed in 3 little-endian bytes).
void convert_samples(const float* in, void* out, std::size_t n, SampleFormat format);

}  // namespace lorvane::audio
