#include "support/sound_servers.h"
#include "support/wait.h"

#include <jack/jack.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lorvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string path_variable() {
  const char* path = ::getenv("PATH");
  return std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin");
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::unique_ptr<test::Process> start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     const fs::path& dir, const std::string& label, int death_signal = SIGKILL,
                                     bool own_session = false) {
  // new with the prvalue: the Process is made in place, never copied (a
  // copy's destructor would kill the child).
  auto process = std::unique_ptr<test::Process>(new test::Process(
      test::spawn(argv, env, dir / (label + ".out"), dir / (label + ".err"), death_signal, own_session)));
  if (process->pid <= 0) throw std::runtime_error("cannot start " + argv.front());
  return process;
}

// Asks the process to end with `signal`, then kills it when it lingers.
void stop_process(std::unique_ptr<test::Process>& process, int signal) {
  if (!process) return;
  if (process->pid > 0) {
    ::kill(process->pid, signal);
    if (!process->wait(5s)) {
      ::kill(process->pid, SIGKILL);
      process->wait(5s);
    }
  }
  process.reset();  // kills what is left of its process group
}

std::string tail_of(const fs::path& path) {
  std::string text = test::slurp(path);
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
}

// Polls every 20 ms: the servers take a while to come up.
template <class Ready>
bool wait_for(std::chrono::milliseconds timeout, Ready ready) {
  return test::wait_for(timeout, ready, 20ms);
}

std::atomic<int> next_serial{0};

}  // namespace

void hide_other_sound_servers() {
  const std::string absent = "lorvane-absent-" + std::to_string(::getpid());
  ::setenv("PULSE_SERVER", ("unix:/nonexistent/" + absent).c_str(), 1);
  ::setenv("JACK_DEFAULT_SERVER", absent.c_str(), 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
}

// ---------------------------------------------------------------- PulseAudio

std::vector<NullSink> PulseServer::default_sinks() {
  return {{"lorvane_master", 48000, 2}, {"lorvane_phones", 44100, 2}};
}

PulseServer::PulseServer(std::vector<NullSink> sinks, bool shared_memory) : sinks_(std::move(sinks)) {
  const fs::path run = dir_ / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(dir_ / "home");
  const fs::path socket = run / "native";
  address_ = "unix:" + socket.string();

  write_file(dir_ / "config/pulse/client.conf", "autospawn = no\ndefault-server = " + address_ + "\n");
  std::string alsa;
  for (const auto& sink : sinks_) {
    alsa += "pcm." + sink.name + " {\n  type pulse\n  server \"" + address_ + "\"\n  device \"" + sink.name + "\"\n}\n";
  }
  write_file(dir_ / "config/alsa/asoundrc", alsa);

  std::vector<std::string> argv{"pulseaudio",         "-n",
                                "--daemonize=no",     "--exit-idle-time=-1",
                                shared_memory ? "--disable-shm=no" : "--disable-shm=yes",  "--use-pid-file=no",
                                "--system=no",        "--log-target=stderr",
                                // Real-time scheduling, as a desktop runs it: at normal priority a
                                // busy machine starves the server and the sinks drop out.
                                "--realtime=yes",     "--high-priority=yes",
                                "-L",                 "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"};
  for (const auto& sink : sinks_) {
    argv.push_back("-L");
    argv.push_back("module-null-sink sink_name=" + sink.name + " rate=" + std::to_string(sink.rate) +
                   " channels=" + std::to_string(sink.channels) + " format=float32le");
  }
  // The server's own environment: no PULSE_LATENCY_MSEC (it silences the
  // clients of the ALSA plugin), no display, nothing of the caller's session.
  const std::vector<std::string> env{path_variable(), "HOME=" + (dir_ / "home").string(),
                                     "XDG_RUNTIME_DIR=" + run.string(),
                                     "XDG_CONFIG_HOME=" + (dir_ / "config").string()};
  // In a session of its own, as a desktop's sound server runs: its main
  // thread, which carries every stream's requests and writes at a raised
  // nice level but not at real-time priority, is then not scheduled inside
  // the test's session (see test::spawn).
  server_ = start(argv, env, dir_.path(), "pulseaudio", SIGKILL, true);
  try {
    wait_until_ready();
  } catch (...) {
    stop();
    throw;
  }
}

PulseServer::~PulseServer() { stop(); }

std::vector<std::string> PulseServer::client_env() const {
  return {path_variable(), "HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
          "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "PULSE_SERVER=" + address_};
}

void PulseServer::use_in_this_process() const {
  ::setenv("PULSE_SERVER", address_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
}

std::string PulseServer::run_client(const std::vector<std::string>& argv) const {
  const int serial = next_serial++;
  const fs::path out = dir_ / ("client-" + std::to_string(serial) + ".out");
  const fs::path err = dir_ / ("client-" + std::to_string(serial) + ".err");
  test::Process process = test::spawn(argv, client_env(), out, err);
  const auto code = process.wait(10s);
  if (!code || *code != 0) {
    throw std::runtime_error(argv.front() + " " + (argv.size() > 1 ? argv[1] : "") + " failed: " + tail_of(err));
  }
  return test::slurp(out);
}

void PulseServer::wait_until_ready() {
  auto failure = [&](const std::string& what) {
    return std::runtime_error("PulseAudio test server: " + what + "\n" + tail_of(dir_ / "pulseaudio.err"));
  };
  auto answers = [&] {
    if (!server_->running()) throw failure("the server ended");
    test::Process info = test::spawn({"pactl", "info"}, client_env(), dir_ / "probe.out", dir_ / "probe.err");
    const auto code = info.wait(5s);
    return code && *code == 0;
  };
  if (!wait_for(10s, answers)) throw failure("no answer on " + address_);
  run_client({"pactl", "set-default-sink", sinks_.front().name});

  // A fresh null sink first renders far ahead and stalls the first streams
  // for a second or two. A silent stream per sink, then a suspend and resume
  // that drops what was rendered ahead, leave it playing in real time. The
  // silent stream asks for a latency long enough (the sink then renders 20 ms
  // at a time) that it costs the server next to nothing, as a desktop's
  // server has no such stream: at 10 ms it held the sink at 2.5 ms and woke
  // the server's main thread, which carries every stream's requests and
  // writes, some 2000 times a second, more often than a program's streams.
  for (const auto& sink : sinks_) {
    keep_alive_.push_back(start({"pacat", "--playback", "-d", sink.name, "--latency-msec=80", "--format=s16le",
                                 "--rate=" + std::to_string(sink.rate), "--channels=" + std::to_string(sink.channels),
                                 "/dev/zero"},
                                client_env(), dir_.path(), "keep-alive-" + sink.name));
  }
  auto connected = [&] {
    const std::string inputs = run_client({"pactl", "list", "short", "sink-inputs"});
    return static_cast<std::size_t>(std::count(inputs.begin(), inputs.end(), '\n')) >= sinks_.size();
  };
  if (!wait_for(10s, connected)) throw failure("the keep-alive streams do not connect");
  for (const auto& sink : sinks_) {
    run_client({"pactl", "suspend-sink", sink.name, "1"});
    run_client({"pactl", "suspend-sink", sink.name, "0"});
  }
  auto paced = [&] {
    const std::string listing = run_client({"pactl", "list", "sinks"});
    static const std::regex latency(R"(Latency: (\d+) usec)");
    std::size_t low = 0;
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), latency); it != std::sregex_iterator(); ++it) {
      if (std::stoull((*it)[1].str()) < 100000) ++low;
    }
    return low >= sinks_.size();
  };
  if (!wait_for(10s, paced)) throw failure("the sinks stay far ahead of real time");
}

void PulseServer::stop() {
  for (auto& keep : keep_alive_) stop_process(keep, SIGTERM);
  keep_alive_.clear();
  stop_process(server_, SIGTERM);
}

// ---------------------------------------------------------------------- JACK

namespace {

void silent(const char*) {}

fs::path jack_shm_dir() { return fs::path("/dev/shm") / ("jack-" + std::to_string(::getuid())); }

bool jack_answers(const std::string& name) {
  jack_status_t status;
  jack_client_t* client = jack_client_open("lorvane-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                           &status, name.c_str());
  if (!client) return false;
  jack_client_close(client);
  return true;
}

}  // namespace

JackServer::JackServer(std::uint32_t rate, std::uint32_t period, std::uint16_t playback_ports) {
  name_ = "lorvane-" + std::to_string(::getpid()) + "-" + std::to_string(next_serial++);
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "run");
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  // jackd1 started with -n crashes at its first client unless the folder of
  // the default server exists.
  std::error_code ec;
  fs::create_directories(jack_shm_dir() / "default", ec);

  const std::vector<std::string> env{path_variable(), "HOME=" + (dir_ / "home").string(),
                                     "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "JACK_NO_START_SERVER=1"};
  // jackd keeps a few places for servers in a registry shared by all users
  // of the machine and frees its own only when it ends by a signal it
  // handles. A test that ends without its destructors (killed at a timeout,
  // halted by a sanitizer) must not take a place for good, so its server is
  // asked to end, never killed.
  // Clients get 5 s instead of 500 ms to answer a cycle before the server
  // drops them: under the sanitizers a test's clients can be that slow.
  server_ = start({"jackd", "--no-realtime", "-t", "5000", "-n", name_, "-d", "dummy", "-r", std::to_string(rate), "-p",
                   std::to_string(period), "-P", std::to_string(playback_ports)},
                  env, dir_.path(), "jackd", SIGTERM);
  jack_set_error_function(&silent);
  jack_set_info_function(&silent);
  const bool up = wait_for(10s, [&] {
    if (!server_->running()) return false;
    return jack_answers(name_);
  });
  if (!up) {
    const std::string errors = tail_of(dir_ / "jackd.err");
    stop();
    throw std::runtime_error("JACK test server " + name_ + " does not come up\n" + errors);
  }
}

JackServer::~JackServer() { stop(); }

void JackServer::use_in_this_process() const {
  ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
}

void JackServer::stop() {
  if (!server_) return;
  stop_process(server_, SIGTERM);
  std::error_code ec;
  // A cycle that stalled is the server's to explain: a test that failed for
  // it says so.
  std::istringstream log(tail_of(dir_ / "jackd.err"));
  for (std::string line; std::getline(log, line);) {
    if (line.find("timed out") != std::string::npos) std::cerr << "JACK server " << name_ << ": " << line << std::endl;
  }
  fs::remove_all(jack_shm_dir() / name_, ec);
}

// ----------------------------------------------------------------- Recording

Recording::Recording(const PulseServer& server, const std::string& sink, std::uint32_t rate, std::uint16_t channels)
    : rate_(rate), channels_(channels) {
  parec_ = start({"parec", "-d", sink + ".monitor", "--format=float32le", "--rate=" + std::to_string(rate),
                  "--channels=" + std::to_string(channels), "--raw", "--latency-msec=10"},
                 server.client_env(), dir_.path(), "parec");
  // Recording runs once the first 50 ms of the monitor arrived.
  const std::uintmax_t bytes = rate / 20 * channels * sizeof(float);
  const bool flowing = wait_for(10s, [&] {
    std::error_code ec;
    const auto size = fs::file_size(dir_ / "parec.out", ec);
    return !ec && size >= bytes;
  });
  if (!flowing) {
    const std::string errors = tail_of(dir_ / "parec.err");
    stop_process(parec_, SIGKILL);
    throw std::runtime_error("parec records nothing from " + sink + ".monitor\n" + errors);
  }
}

Recording::~Recording() { stop_process(parec_, SIGKILL); }

std::vector<float> Recording::stop() {
  stop_process(parec_, SIGINT);
  const std::string bytes = test::slurp(dir_ / "parec.out");
  std::vector<float> samples(bytes.size() / sizeof(float) / channels_ * channels_);
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace lorvane::testing
