#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/host.h"

// The program's audio system on PortAudio: ALSA is the default host; JACK
// (reached only when its server already runs: the library never starts one)
// and any other host the library was built with are the others.
//
// Host names: "alsa", "jack", "oss"; any other host gets its library name in
// lower case with blanks as "-". The library enumerates devices when it is
// initialised; it stays initialised while any host, device or stream of it is
// held, and is initialised afresh (so that new devices show) the next time
// after everything was let go. All calls into the library are serialised.
//
// Devices' default configurations: 32-bit float (the library converts to the
// device's own format), the library's default rate, and the device's own
// channel count (four, or else two, when it refuses that), so that a
// four-output interface or a larger one carries the cue on its outputs 3 and
// 4; an ALSA plugin that mixes any count down to the sound server or a card
// (more than eight channels, not a card's hardware device) plays stereo. No
// buffer range, so streams get exactly the buffer size asked for.

namespace lorvane::audio {

class PortAudioSystem final : public AudioSystem {
 public:
  Result<std::shared_ptr<Host>> default_host() override;
  std::vector<std::string> host_names() override;
  Result<std::shared_ptr<Host>> open_host(const std::string& name) override;
};

// The audio system of the program, made on first use. Its cache of the other
// hosts' devices lasts as long as the program.
AudioSystem& portaudio();

}  // namespace lorvane::audio
