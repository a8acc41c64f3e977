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
// initialised; a system keeps it initialised while any host, device or stream
// of the system is held, and initialises it afresh (so that new devices show)
// the next time after everything was let go. All calls into the library are
// serialised.
//
// Devices' default configurations: 32-bit float (the library converts to the
// device's own format), the library's default rate, and the device's own
// channel count (four, or else two, when it refuses that), so that a
// four-output interface or a larger one carries the cue on its outputs 3 and
// 4; an ALSA plugin that mixes any count down to the sound server or a card
// (more than eight channels, not a card's hardware device) plays stereo. No
// buffer range, so streams get exactly the buffer size asked for.
//
// Threads: control threads only; any number of them, and of systems in one
// process, since every call into the library takes the one lock of the
// library. A stream calls back on the library's own device thread.

namespace lorvane::audio {

class PortAudioSystem final : public AudioSystem {
 public:
  Result<std::shared_ptr<Host>> default_host() override;
  std::vector<std::string> host_names() override;
  Result<std::shared_ptr<Host>> open_host(const std::string& name) override;

  // One initialisation of the library and what was learnt of its devices.
  class Session;

 private:
  // The session that the system's hosts, devices and streams hold, or a new
  // one when they have all been let go.
  Result<std::shared_ptr<Session>> session();

  // Read and set under the library's lock.
  std::weak_ptr<Session> session_;
};

}  // namespace lorvane::audio
