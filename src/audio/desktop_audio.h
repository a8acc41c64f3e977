#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/host.h"
#include "audio/portaudio_host.h"

// The program's audio system: the desktop's sound server (pulse_host.h) and
// PortAudio's hosts (ALSA for direct hardware, JACK when its server runs).
// When a sound server answers, its host "pulse" is the default one and the
// others follow it in the lists; otherwise ALSA is the default, as before.
// Whether a server answers is asked afresh at every call, so a server that
// starts or goes while the program runs is seen at the next listing or
// opening of devices.
//
// Threads: control threads only, as PortAudioSystem.

namespace lorvane::audio {

class DesktopAudio final : public AudioSystem {
 public:
  Result<std::shared_ptr<Host>> default_host() override;
  std::vector<std::string> host_names() override;
  Result<std::shared_ptr<Host>> open_host(const std::string& name) override;

 private:
  PortAudioSystem portaudio_;
};

}  // namespace lorvane::audio
