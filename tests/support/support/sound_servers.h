#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

// Sound servers paced in real time, for tests on a machine without a sound
// card. Each server is started by the test that needs it and stopped by its
// pid when the object goes; each has its own HOME, XDG_RUNTIME_DIR, socket or
// server name under a fresh temporary folder, so that two test runs on one
// machine never meet.

namespace lorvane::testing {

// Points this process's PulseAudio and JACK clients at servers that do not
// exist, so that a server someone else runs on the machine is never seen;
// use_in_this_process() of a test's own servers then points them back.
void hide_other_sound_servers();

struct NullSink {
  std::string name;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
};

// A PulseAudio server (as the user running the test, root included) with
// null sinks whose monitors can be recorded. The first sink is the default.
// Each sink is also an ALSA device of the same name through the pulse plugin,
// and the server is the default ALSA output, for the programs that
// use_in_this_process() points at it.
class PulseServer {
 public:
  // Two sinks: "lorvane_master" at 48000 Hz and "lorvane_phones" at 44100 Hz.
  static std::vector<NullSink> default_sinks();

  // Starts the server and a silent keep-alive stream per sink, and waits until
  // every sink plays in real time. Throws std::runtime_error (with the
  // server's error output) when it does not come up. With `shared_memory`
  // the clients' audio reaches the server through shared memory, as on a
  // desktop; otherwise through its socket.
  explicit PulseServer(std::vector<NullSink> sinks = default_sinks(), bool shared_memory = false);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:" and the path of the server's socket.
  const std::string& address() const { return address_; }
  pid_t pid() const { return server_ ? server_->pid : -1; }
  const std::vector<NullSink>& sinks() const { return sinks_; }

  // The environment of a client program of this server (PATH, HOME,
  // XDG_RUNTIME_DIR, XDG_CONFIG_HOME, PULSE_SERVER).
  std::vector<std::string> client_env() const;

  // Points this process's PulseAudio clients and ALSA at the server
  // (PULSE_SERVER, and XDG_CONFIG_HOME with the ALSA definitions of the
  // sinks). Call before the audio library is first initialised.
  void use_in_this_process() const;

  // Runs a client program of the server (pactl...) to its end; answers its
  // standard output, or throws when it fails or takes longer than 10 s.
  std::string run_client(const std::vector<std::string>& argv) const;

  // Stops the keep-alive streams and the server, by their pids.
  void stop();

 private:
  void wait_until_ready();

  std::vector<NullSink> sinks_;
  test::TempDir dir_;
  std::string address_;
  std::unique_ptr<test::Process> server_;
  std::vector<std::unique_ptr<test::Process>> keep_alive_;
};

// A JACK server (jackd1) on the dummy driver, paced in real time, under a
// server name of its own.
class JackServer {
 public:
  // Throws std::runtime_error (with the server's error output) when it does
  // not come up.
  explicit JackServer(std::uint32_t rate = 48000, std::uint32_t period = 256, std::uint16_t playback_ports = 2);
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return server_ ? server_->pid : -1; }

  // Points this process's JACK clients at the server (JACK_DEFAULT_SERVER)
  // and forbids them to start one (JACK_NO_START_SERVER). Call before the
  // audio library is first initialised.
  void use_in_this_process() const;

  // Stops the server by its pid and removes its folder in /dev/shm.
  void stop();

 private:
  test::TempDir dir_;
  std::string name_;
  std::unique_ptr<test::Process> server_;
};

// What a null sink played, recorded from its monitor with parec as
// interleaved 32-bit floats.
class Recording {
 public:
  // Starts parec and waits until samples arrive.
  Recording(const PulseServer& server, const std::string& sink, std::uint32_t rate, std::uint16_t channels);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Stops parec by its pid; answers everything it recorded.
  std::vector<float> stop();

  std::uint32_t rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }

 private:
  test::TempDir dir_;
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::unique_ptr<test::Process> parec_;
};

}  // namespace lorvane::testing
