/*
 * Tries the desktop sound server before PortAudio's hosts for the default host, the name list and
 * opening by name, and uses portaudio_ whenever open_pulse_host() yields no host.
 */
#include "audio/desktop_audio.h"

#include "audio/pulse_host.h"

namespace lorvane::audio {

Result<std::shared_ptr<Host>> DesktopAudio::default_host() {
  auto pulse = open_pulse_host();
  if (pulse) return pulse;
  return portaudio_.default_host();
}

std::vector<std::string> DesktopAudio::host_names() {
  std::vector<std::string> names;
  // A host is opened here only to see whether the server answers; it is not kept.
  if (open_pulse_host()) names.push_back(kPulseHostName);
  for (auto& name : portaudio_.host_names()) names.push_back(std::move(name));
  return names;
}

Result<std::shared_ptr<Host>> DesktopAudio::open_host(const std::string& name) {
  if (name == kPulseHostName) return open_pulse_host();
  return portaudio_.open_host(name);
}

}  // namespace lorvane::audio
