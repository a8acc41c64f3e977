/*
 * Holds the helpers for sample formats and the lookup of an output device from its id text. The
 * text is split into host and device name. The host is then resolved through the AudioSystem,
 * reusing the default host when the name matches and otherwise opening it by name. The device is
 * found by comparing ids over that host's whole device list. Each step that fails gives null, not
 * an error text.
 */
#include "audio/host.h"

#include "audio/dsp/numeric.h"

namespace lorvane::audio {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::U8: return "u8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  return "unknown";
}

std::size_t bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16: return 2;
    case SampleFormat::I24: return 3;
    case SampleFormat::I32:
    case SampleFormat::F32: return 4;
    case SampleFormat::F64: return 8;
  }
  return 0;
}

std::optional<DeviceId> DeviceId::parse(std::string_view text) {
  const auto colon = text.find(':');
  // Splits at the first colon, so a device name may hold colons ("jack:a:b" gives host "jack",
  // name "a:b"); ":x" and "x:" give none.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  return DeviceId{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::uint64_t StreamTimes::latency_us() const {
  // Saturating: a negative or NaN difference gives 0.
  return dsp::trunc_to<std::uint64_t>((playback - callback) * 1e6);
}

std::shared_ptr<Device> Host::find(const DeviceId& id) {
  if (id.host != name()) return nullptr;
  auto all = devices();
  if (!all) return nullptr;
  for (auto& device : *all) {
    if (device->id() == id) return device;
  }
  return nullptr;
}

std::shared_ptr<Host> host_of(AudioSystem& system, const DeviceId& id) {
  auto default_host = system.default_host();
  // The default host is tried first so that a matching one is not opened again; a failed
  // default_host falls through to the name list.
  if (default_host && (*default_host)->name() == id.host) return *default_host;
  for (const auto& name : system.host_names()) {
    if (name != id.host) continue;
    auto host = system.open_host(name);
    // Only the first matching name is opened; if that fails, the result is null and later entries
    // are not tried.
    return host ? *host : nullptr;
  }
  return nullptr;
}

std::shared_ptr<Device> find_output(AudioSystem& system, std::string_view id_text) {
  const auto id = DeviceId::parse(id_text);
  if (!id) return nullptr;
  auto host = host_of(system, *id);
  return host ? host->find(*id) : nullptr;
}

std::shared_ptr<Device> default_output(AudioSystem& system) {
  auto host = system.default_host();
  return host ? (*host)->default_output_device() : nullptr;
}

}  // namespace lorvane::audio
