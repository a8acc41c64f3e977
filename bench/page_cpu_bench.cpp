// Processor time of the page's web process and of the program's own process
// while a person plays a set, and the dropouts in what the master played:
// the real program under the display of DISPLAY (run under xvfb-run -a),
// playing on the null sinks of a PulseAudio test server, the page driven
// with the mouse and keyboard through xdotool in a 1600 × 1000 window.
//
// The set: two songs of music made here (kick, snare, hats and a bass line;
// 124 BPM on deck A, 128 BPM on deck B), deck B with key lock on and its
// tempo at −3.13 %, both decks in the headphones (cue on), the crossfader in
// the middle. Phases, each measured over PAGE_CPU_PHASE seconds (60 unless
// set):
//   idle, nothing loaded;
//   both decks playing, window shown, then hidden (quiet machine);
//   the same with the machine's other cores busy (a spinning process at
//   normal priority on all but two of them, started and stopped here);
//   the set: PAGE_CPU_SET seconds (600 unless set; 0 leaves it out) with
//   the window hidden, then as long with it shown, a page reload a third of
//   the way in and a switch of the menus to Persian and back at two thirds
//   (other cores busy throughout);
//   both decks paused.
// Each phase reports each process's share of one core, its busiest threads,
// the program's threads that switch most often and that take page faults,
// the program's underruns (from its log) and the gaps in the master's
// recording (stretches of exact digital silence of 1 ms or more, counted
// from the first sound: a reload's silence until the decks play again is
// left out), with where in the phase each gap began and when the log gained
// each dropout tally. The machine's load average is printed with each phase.
// Goals: under 10 % for each process with two decks playing, the program
// under 2 % idle and paused; the set shown no more dropouts than hidden.
// Before measuring, the master must carry both decks' bass notes: when it
// does not, the page is reloaded and the set started again, at most three
// times, then the benchmark stops and says so ("SILENT"). The program given
// as the first argument is measured in place of this build's.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_fixtures.h"
#include "support/process.h"
#include "support/sound_servers.h"
#include "support/temp_dir.h"
#include "support/wav.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kSettle = 30s;
constexpr double kPi = 3.141592653589793;
constexpr std::uint32_t kSongRate = 44100;
// Each deck's bass line sits on its own root, so that both can be heard in
// the master: A1 on deck A, D2 on deck B (key lock keeps it there).
constexpr double kRootA = 55.0;
constexpr double kRootB = 73.42;
constexpr double kTempoB = -3.13;
constexpr std::size_t kGapFrames = 48;  // 1 ms at 48 kHz

std::chrono::seconds seconds_from(const char* name, long fallback) {
  const char* v = getenv(name);
  return std::chrono::seconds(v && *v ? std::atol(v) : fallback);
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, f)) out += buffer;
    pclose(f);
  }
  return out;
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (lorvane::test::run_program(argv) != 0) throw std::runtime_error("xdotool " + args.front() + " failed");
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A song of `seconds` at `bpm`: a kick on every beat, a snare on two and
// four, hats on the off-beats and a bass line on 8ths around `root` (the
// root most of the time, its fifth and octave now and then), never silent.
std::vector<float> make_song(double bpm, double root, double seconds) {
  const std::size_t n = static_cast<std::size_t>(seconds * kSongRate);
  std::vector<float> out(n);
  const double beat = 60.0 / bpm;
  const double eighth = beat / 2.0;
  const double steps[8] = {1.0, 1.0, 1.5, 1.0, 1.0, 2.0, 1.0, 1.5};
  std::uint32_t noise_state = 0x1234567u;
  auto noise = [&] {
    noise_state = noise_state * 1664525u + 1013904223u;
    return static_cast<double>(noise_state >> 8) / 8388608.0 - 1.0;
  };
  double bass_phase = 0.0, kick_phase = 0.0, last_noise = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kSongRate;
    const double in_beat = std::fmod(t, beat);
    const auto beat_index = static_cast<long>(t / beat);
    const auto eighth_index = static_cast<long>(t / eighth);
    const double in_eighth = std::fmod(t, eighth);
    // Kick: a falling sine.
    const double kick_hz = 50.0 + 100.0 * std::exp(-in_beat * 30.0);
    kick_phase += 2.0 * kPi * kick_hz / kSongRate;
    double v = 0.55 * std::sin(kick_phase) * std::exp(-in_beat * 9.0);
    // Snare on two and four: noise and a body.
    const double white = noise();
    if (beat_index % 2 == 1) v += (0.25 * white + 0.15 * std::sin(2.0 * kPi * 190.0 * in_beat)) * std::exp(-in_beat * 18.0);
    // Hats on the off-beats: the noise's high part.
    if (eighth_index % 2 == 1) v += 0.12 * (white - last_noise) * std::exp(-in_eighth * 60.0);
    last_noise = white;
    // Bass: a few harmonics, each note's envelope held above zero.
    const double hz = root * steps[eighth_index % 8];
    bass_phase += 2.0 * kPi * hz / kSongRate;
    if (bass_phase > 2.0 * kPi) bass_phase -= 2.0 * kPi;
    const double env = 0.35 + 0.65 * std::exp(-in_eighth * 6.0);
    v += 0.28 * env * (std::sin(bass_phase) + 0.35 * std::sin(2.0 * bass_phase) + 0.15 * std::sin(3.0 * bass_phase));
    out[i] = static_cast<float>(v * 0.8);
  }
  return out;
}

// The web process the program started: a child of its, named by WebKit.
pid_t web_process_of(pid_t program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    const std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    if (parent == program && comm.rfind("WebKitWebProces", 0) == 0) return std::stoi(name);
  }
  return -1;
}

// Name and user plus system time, in clock ticks, of a stat file; its minor
// page faults into `faults`.
std::pair<std::string, unsigned long long> stat_of(const fs::path& file, unsigned long long* faults = nullptr) {
  std::ifstream stat(file);
  std::string line;
  std::getline(stat, line);
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {"", 0};
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 10 && faults) *faults = std::stoull(field);
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return {line.substr(open + 1, close - open - 1), utime + stime};
}

// How often a thread was switched out (it slept, or was preempted) so far.
unsigned long long switches_of(const fs::path& status_file) {
  std::ifstream status(status_file);
  unsigned long long sum = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      sum += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return sum;
}

// Processor time of a process and of each of its threads, in clock ticks,
// and each thread's switches.
struct Times {
  unsigned long long total = 0;
  std::map<pid_t, std::pair<std::string, unsigned long long>> threads;
  std::map<pid_t, unsigned long long> switches;
  std::map<pid_t, unsigned long long> faults;
};
Times times_of(pid_t pid) {
  Times t;
  const fs::path base = "/proc/" + std::to_string(pid);
  t.total = stat_of(base / "stat").second;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base / "task", ec)) {
    const pid_t tid = std::stoi(entry.path().filename());
    t.threads[tid] = stat_of(entry.path() / "stat", &t.faults[tid]);
    t.switches[tid] = switches_of(entry.path() / "status");
  }
  return t;
}

struct ProcessShare {
  double share = 0.0;
  std::vector<std::pair<double, std::string>> busiest;  // share, thread name
  std::vector<std::pair<double, std::string>> wakeful;  // switches a second, thread name
  std::vector<std::pair<double, std::string>> faulting;  // page faults a second, thread name
  double switches = 0.0;                                // a second, all threads
};
ProcessShare share_between(const Times& before, const Times& after, double elapsed) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK)) * elapsed;
  ProcessShare s;
  s.share = 100.0 * static_cast<double>(after.total - before.total) / ticks;
  for (const auto& [tid, now] : after.threads) {
    const auto was = before.threads.find(tid);
    const unsigned long long used = now.second - (was == before.threads.end() ? 0 : was->second.second);
    if (used > 0) s.busiest.emplace_back(100.0 * static_cast<double>(used) / ticks, now.first);
  }
  std::sort(s.busiest.rbegin(), s.busiest.rend());
  if (s.busiest.size() > 5) s.busiest.resize(5);
  for (const auto& [tid, now] : after.switches) {
    const auto was = before.switches.find(tid);
    const double rate = static_cast<double>(now - (was == before.switches.end() ? 0 : was->second)) / elapsed;
    s.switches += rate;
    if (rate > 0.0) s.wakeful.emplace_back(rate, after.threads.at(tid).first);
  }
  std::sort(s.wakeful.rbegin(), s.wakeful.rend());
  if (s.wakeful.size() > 6) s.wakeful.resize(6);
  for (const auto& [tid, now] : after.faults) {
    const auto was = before.faults.find(tid);
    const double rate = static_cast<double>(now - (was == before.faults.end() ? 0 : was->second)) / elapsed;
    if (rate > 0.0) s.faulting.emplace_back(rate, after.threads.at(tid).first);
  }
  std::sort(s.faulting.rbegin(), s.faulting.rend());
  if (s.faulting.size() > 4) s.faulting.resize(4);
  return s;
}

// The program's own counts of dropouts, from the tallies its audio watch
// writes to the log: master underruns, headset underruns, the server's
// underflows. Counts start from 0 again when the page's reload opens the
// outputs again.
struct Dropouts {
  unsigned long long master = 0, headset = 0, server = 0;
};
constexpr const char* kTally = "[audio] dropouts so far: ";
// The last tally in the log (zeros when none yet).
Dropouts last_tally(const std::string& log) {
  Dropouts d;
  const auto at = log.rfind(kTally);
  if (at == std::string::npos) return d;
  std::sscanf(log.c_str() + at + std::string(kTally).size(),
              "%llu master underruns, %llu headset underruns, %llu server underflows", &d.master, &d.headset,
              &d.server);
  return d;
}
// The dropouts the log adds from `offset` on, after the tally `before`.
Dropouts dropouts_after(const std::string& log, std::size_t offset, Dropouts before) {
  Dropouts added;
  auto add = [](unsigned long long& sum, unsigned long long& prev, unsigned long long now) {
    sum += now >= prev ? now - prev : now;
    prev = now;
  };
  for (auto at = log.find(kTally, offset); at != std::string::npos; at = log.find(kTally, at + 1)) {
    const Dropouts now = last_tally(log.substr(0, log.find('\n', at)));
    add(added.master, before.master, now.master);
    add(added.headset, before.headset, now.headset);
    add(added.server, before.server, now.server);
  }
  return added;
}

// Stretches of exact digital silence (both channels zero) of kGapFrames or
// more in a stereo recording, counted from its first sound to its last.
struct Gaps {
  std::size_t count = 0;
  double total_ms = 0.0;
  double longest_ms = 0.0;
  double recorded_s = 0.0;
  double peak = 0.0;  // the loudest sample
  // Where each gap began, in seconds from the phase's start, and how long it
  // lasted (ms): whether gaps follow the phase's events shows here.
  std::vector<std::pair<double, double>> at;
};
// `from`: when the recording began, in seconds from the phase's start.
void count_gaps(const std::vector<float>& stereo, Gaps& gaps, double from) {
  const std::size_t frames = stereo.size() / 2;
  for (float v : stereo) gaps.peak = std::max(gaps.peak, static_cast<double>(std::fabs(v)));
  auto silent = [&](std::size_t i) { return stereo[2 * i] == 0.0f && stereo[2 * i + 1] == 0.0f; };
  std::size_t first = 0, last = frames;
  while (first < frames && silent(first)) ++first;
  while (last > first && silent(last - 1)) --last;
  gaps.recorded_s += static_cast<double>(last - first) / 48000.0;
  for (std::size_t i = first; i < last;) {
    if (!silent(i)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < last && silent(j)) ++j;
    if (j - i >= kGapFrames) {
      const double ms = static_cast<double>(j - i) / 48.0;
      ++gaps.count;
      gaps.total_ms += ms;
      gaps.longest_ms = std::max(gaps.longest_ms, ms);
      gaps.at.emplace_back(from + static_cast<double>(i) / 48000.0, ms);
    }
    i = j;
  }
}

// Amplitude of the component at `hz` in one channel of interleaved stereo.
double level_at(const float* stereo, std::size_t frames, double rate, double hz) {
  const double w = 2.0 * kPi * hz / rate, c = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double s0 = stereo[2 * i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return frames ? 2.0 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / static_cast<double>(frames) : 0.0;
}

// The median level at `hz` over half-second pieces.
double median_level(const std::vector<float>& stereo, double hz) {
  constexpr std::size_t kPiece = 24000;
  std::vector<double> levels;
  for (std::size_t at = 0; (at + kPiece) * 2 <= stereo.size(); at += kPiece) {
    levels.push_back(level_at(stereo.data() + 2 * at, kPiece, 48000, hz));
  }
  if (levels.empty()) return 0.0;
  std::sort(levels.begin(), levels.end());
  return levels[levels.size() / 2];
}

// A spinning process per core beyond the first two, at normal priority:
// the machine's other work.
class Spinners {
 public:
  void start() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 2; i < cores; ++i) {
      const pid_t parent = getpid();
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  void stop() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    pids_.clear();
  }
  std::size_t count() const { return pids_.size(); }
  ~Spinners() { stop(); }

 private:
  std::vector<pid_t> pids_;
};

// When the program's log gained a dropout tally, in seconds from `start`:
// the log is looked at every 100 ms while the watch lives (the program's
// audio watch itself writes a tally at most every 250 ms).
class TallyTimes {
 public:
  TallyTimes(fs::path log, std::size_t offset, std::chrono::steady_clock::time_point start)
      : log_(std::move(log)), offset_(offset), start_(start), thread_([this] { run(); }) {}
  ~TallyTimes() { stop(); }
  TallyTimes(const TallyTimes&) = delete;
  TallyTimes& operator=(const TallyTimes&) = delete;
  std::vector<double> stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return times_;
  }

 private:
  void run() {
    while (!stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // What the log gained since last time, up to its last whole line (a
      // line still being written is looked at again next time).
      std::ifstream in(log_, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset_));
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const auto end = text.rfind('\n');
      if (end == std::string::npos) continue;
      const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      for (auto at = text.find(kTally); at != std::string::npos && at < end; at = text.find(kTally, at + 1)) {
        times_.push_back(now);
      }
      offset_ += end + 1;
    }
  }

  fs::path log_;
  std::size_t offset_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::vector<double> times_;
  std::thread thread_;
};

struct PhaseResult {
  std::string name;
  ProcessShare web, program;
  Dropouts dropouts;
  std::vector<double> dropouts_at;  // seconds into the phase
  Gaps gaps;
  bool recorded = false;
  std::string load;
};

void print(const PhaseResult& r) {
  std::printf("%s (load average %s)\n", r.name.c_str(), r.load.c_str());
  std::printf("  web process %6.2f %%, program %6.2f %% of one core\n", r.web.share, r.program.share);
  auto threads = [](const char* who, const ProcessShare& s) {
    std::printf("  %s threads:", who);
    for (const auto& [share, name] : s.busiest) std::printf("  %s %.2f %%", name.c_str(), share);
    std::printf("\n");
  };
  threads("program", r.program);
  threads("web", r.web);
  std::printf("  program switches a second: %.0f;", r.program.switches);
  for (const auto& [rate, name] : r.program.wakeful) std::printf("  %s %.1f", name.c_str(), rate);
  std::printf("\n  program page faults a second:");
  for (const auto& [rate, name] : r.program.faulting) std::printf("  %s %.1f", name.c_str(), rate);
  std::printf("\n");
  if (r.recorded) {
    std::printf("  underruns: %llu master, %llu headset, %llu server underflows; gaps in the master: %zu "
                "(%.1f ms in all, the longest %.1f ms, over %.0f s recorded; its loudest sample %.3f)\n",
                r.dropouts.master, r.dropouts.headset, r.dropouts.server, r.gaps.count, r.gaps.total_ms,
                r.gaps.longest_ms, r.gaps.recorded_s, r.gaps.peak);
    if (!r.gaps.at.empty()) {
      std::printf("  gaps at:");
      for (std::size_t i = 0; i < r.gaps.at.size() && i < 12; ++i) {
        std::printf(" %.1f s (%.1f ms)", r.gaps.at[i].first, r.gaps.at[i].second);
      }
      std::printf("%s\n", r.gaps.at.size() > 12 ? " …" : "");
    }
    if (!r.dropouts_at.empty()) {
      std::printf("  dropouts logged at:");
      for (std::size_t i = 0; i < r.dropouts_at.size() && i < 12; ++i) std::printf(" %.1f s", r.dropouts_at[i]);
      std::printf("%s\n", r.dropouts_at.size() > 12 ? " …" : "");
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Another build of the program may be measured for comparison.
  const std::string program_path = argc > 1 ? argv[1] : LORVANE_PROGRAM;
  if (!getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: run under xvfb-run -a -s \"-screen 0 1920x1080x24\"\n");
    return 2;
  }
  const auto phase = seconds_from("PAGE_CPU_PHASE", 60);
  const auto set = seconds_from("PAGE_CPU_SET", 600);
  lorvane::testing::hide_other_sound_servers();
  // Clients reach the server through shared memory, as on a desktop.
  lorvane::testing::PulseServer server(lorvane::testing::PulseServer::default_sinks(), true);

  // Typed paths, short and without characters that need a shifted key or
  // that are the page's keys (digits); a folder of this run's own (its
  // process number in letters), so that runs side by side never load or
  // remove each other's songs.
  std::string own = "djset";
  for (char c : std::to_string(getpid())) own += static_cast<char>('a' + (c - '0'));
  const fs::path typed = fs::temp_directory_path() / own;
  fs::create_directories(typed);
  const double song_seconds = static_cast<double>(std::max(phase, set).count()) + 60.0;
  lorvane::test::write_wav(typed / "a.wav", make_song(124.0, kRootA, song_seconds), kSongRate);
  lorvane::test::write_wav(typed / "b.wav", make_song(128.0, kRootB, song_seconds), kSongRate);

  lorvane::test::TempDir home;
  for (const char* sub : {"data", "cache", "state", "config", "runtime"}) fs::create_directories(home / sub);
  fs::permissions(home / "runtime", fs::perms::owner_all);
  std::vector<std::string> env = server.client_env();
  for (auto& e : env) {
    if (e.rfind("HOME=", 0) == 0) e = "HOME=" + home.path().string();
    if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0) e = "XDG_RUNTIME_DIR=" + (home / "runtime").string();
  }
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("XDG_STATE_HOME=" + (home / "state").string());
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back(std::string("DISPLAY=") + getenv("DISPLAY"));
  if (const char* a = getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + a);

  auto program = lorvane::test::spawn({program_path}, env, home / "out", home / "err");
  std::string window;
  for (int i = 0; i < 300 && window.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    window = output_of("xdotool search --onlyvisible --pid " + std::to_string(program.pid) + " 2>/dev/null");
    window = window.substr(0, window.find('\n'));
  }
  const pid_t web = web_process_of(program.pid);
  if (window.empty() || web < 0) {
    std::fprintf(stderr, "the program shows no window\n%s\n", lorvane::test::slurp(home / "err").c_str());
    return 1;
  }
  xdotool({"windowmove", "--sync", window, "0", "0"});
  xdotool({"windowsize", "--sync", window, "1600", "1000"});
  Spinners spinners;
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n%s\n", why.c_str(), lorvane::test::slurp(home / "err").c_str());
    spinners.stop();
    kill(program.pid, SIGTERM);
    program.wait(30s);
    fs::remove_all(typed);
    return 1;
  };
  // The page opens its outputs by itself; the web process's own start-up
  // work (fonts, the script engine's compilers, the first paints) goes on
  // for a while on a busy machine: measure after it.
  std::this_thread::sleep_for(kSettle);

  // One phase: shares and threads over `length`, with the master recorded
  // in pieces around `events` (each run between two pieces, at its time).
  struct Event {
    std::chrono::seconds at;
    std::function<void()> act;
  };
  auto measure = [&](const std::string& name, std::chrono::seconds length, bool record,
                     std::vector<Event> events = {}) {
    PhaseResult r;
    r.name = name;
    r.recorded = record;
    const std::string log_before = lorvane::test::slurp(home / "err");
    const Dropouts dropouts_before = last_tally(log_before);
    const Times web_before = times_of(web), program_before = times_of(program.pid);
    const auto start = std::chrono::steady_clock::now();
    TallyTimes tallies(home / "err", log_before.size(), start);
    std::unique_ptr<lorvane::testing::Recording> recording;
    auto since_start = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    double recording_from = 0.0;
    if (record) recording = std::make_unique<lorvane::testing::Recording>(server, "lorvane_master", 48000, 2);
    for (const Event& e : events) {
      std::this_thread::sleep_until(start + e.at);
      if (recording) count_gaps(recording->stop(), r.gaps, recording_from);
      e.act();
      recording_from = since_start();
      if (record) recording = std::make_unique<lorvane::testing::Recording>(server, "lorvane_master", 48000, 2);
    }
    std::this_thread::sleep_until(start + length);
    if (recording) count_gaps(recording->stop(), r.gaps, recording_from);
    const double elapsed = since_start();
    r.web = share_between(web_before, times_of(web), elapsed);
    r.program = share_between(program_before, times_of(program.pid), elapsed);
    r.dropouts_at = tallies.stop();
    r.dropouts = dropouts_after(lorvane::test::slurp(home / "err"), log_before.size(), dropouts_before);
    r.load = load_average();
    print(r);
    return r;
  };

  std::vector<PhaseResult> results;
  results.push_back(measure("idle, nothing loaded", phase, false));

  // Where a person clicks in the 1600 × 1000 window (the page below the
  // menu bar): each deck's path field, cue box, key lock box and tempo
  // fader, and a spot away from any control, so that keys reach the page.
  auto click = [&](int x, int y, const char* button = "1") {
    xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", button});
  };
  constexpr int kDeckX[2] = {250, 1210};
  auto load = [&](int d, const fs::path& song) {
    click(kDeckX[d], 185);
    std::this_thread::sleep_for(700ms);
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "80", song.string()});
    std::this_thread::sleep_for(700ms);
    xdotool({"key", "Return"});
    std::this_thread::sleep_for(700ms);
  };
  auto key = [&](const char* name) {
    click(800, 55);
    std::this_thread::sleep_for(150ms);
    xdotool({"key", name});
  };
  // The headphones on the second sink: its entry in the list under
  // "Headphones" (the default, then the sinks in the server's order), then
  // Open. The page keeps the choice across a reload.
  auto open_headphones = [&] {
    click(800, 514);
    std::this_thread::sleep_for(700ms);
    xdotool({"key", "Down", "Down", "Return"});
    std::this_thread::sleep_for(300ms);
    click(693, 554);
    std::this_thread::sleep_for(2s);
  };
  // Loads both decks, marks their starts as hot cue 1, sets deck B's key
  // lock (once: the page keeps it) and tempo, both cues and the crossfader,
  // and plays.
  bool key_lock_set = false;
  auto start_set = [&] {
    xdotool({"windowfocus", "--sync", window});
    // The first keys after the window takes the focus get lost now and
    // then: a first, throw-away load of deck A takes them.
    load(0, typed / "a.wav");
    std::this_thread::sleep_for(1s);
    load(0, typed / "a.wav");
    load(1, typed / "b.wav");
    std::this_thread::sleep_for(6s);  // both loads end
    key("1");
    key("7");
    click(578, 358);   // deck A's cue
    click(1521, 358);  // deck B's cue
    if (!key_lock_set) click(988, 520);  // deck B's key lock
    key_lock_set = true;
    // Deck B's tempo fader: from its end, three pages (a tenth of its
    // range, 1.6 %, each) and seven steps of 0.01 % to -3.13 %.
    click(1164, 487);
    std::this_thread::sleep_for(300ms);
    xdotool({"key", "--delay", "150", "Home", "Prior", "Prior", "Prior"});
    xdotool({"key", "--delay", "150", "Right", "Right", "Right", "Right", "Right", "Right", "Right"});
    std::this_thread::sleep_for(500ms);
    key("backslash");
    key("d");
    key("l");
  };
  // The web view's own menu (right button) reloads the page; the decks are
  // cleared with it.
  auto reload_page = [&] {
    click(800, 55, "3");
    std::this_thread::sleep_for(500ms);
    xdotool({"key", "Down", "Return"});
    std::this_thread::sleep_for(8s);
  };
  // Whether both decks' bass roots are in the master.
  auto both_play = [&](std::string* which) {
    lorvane::testing::Recording check(server, "lorvane_master", 48000, 2);
    std::this_thread::sleep_for(4s);
    const auto heard = check.stop();
    const double a = median_level(heard, kRootA), b = median_level(heard, kRootB);
    std::printf("bass roots in the master: deck A %.4f, deck B %.4f\n", a, b);
    *which = a < 0.005 && b < 0.005 ? "neither deck" : a < 0.005 ? "deck A" : "deck B";
    return a >= 0.005 && b >= 0.005;
  };
  // Starts the set; a page that missed a key is reloaded and tried again.
  auto play_set = [&](std::string* which) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) reload_page();
      start_set();
      if (both_play(which)) return true;
    }
    return false;
  };
  open_headphones();
  std::printf("deck A 124 BPM; deck B 128 BPM, key lock on, tempo %+.2f %%; cue on both\n", kTempoB);
  {
    std::string silent;
    const bool playing = play_set(&silent);
    // A picture of the page while it plays, when asked for (PAGE_CPU_SHOT=file.png).
    if (const char* shot = getenv("PAGE_CPU_SHOT")) {
      lorvane::test::run_program({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1600x1000",
                                  "-i", getenv("DISPLAY"), "-frames:v", "1", shot});
    }
    if (!playing) {
      return fail("SILENT: " + silent + " does not play; nothing would be measured. Has the page's layout moved "
                  "(the deck's path field at y = 185, the keys D and L)?");
    }
  }
  auto rewind = [&] {
    key("1");
    key("7");
  };
  auto hide = [&] {
    xdotool({"windowunmap", "--sync", window});
  };
  auto show = [&] {
    xdotool({"windowmap", "--sync", window});
    xdotool({"windowfocus", "--sync", window});
  };

  // Each phase plays the songs from their starts (hot cue 1), which are
  // longer than a phase.
  results.push_back(measure("two decks playing, window shown", phase, true));
  rewind();
  hide();
  results.push_back(measure("two decks playing, window hidden", phase, true));
  show();
  rewind();
  spinners.start();
  std::printf("(%zu spinning processes on the other cores from here on)\n", spinners.count());
  results.push_back(measure("two decks playing, window shown, other cores busy", phase, true));
  rewind();
  hide();
  results.push_back(measure("two decks playing, window hidden, other cores busy", phase, true));

  if (set.count() > 0) {
    show();
    rewind();
    hide();
    results.push_back(measure("the set, window hidden, other cores busy", set, true));
    show();
    rewind();
    // A reload clears the decks; the set starts again. F10 opens the menu
    // bar's first menu, whose fourth entry holds the languages, English
    // first. Return opens that list on its first entry whichever way the
    // menus run (in Persian they run right to left, where Right would not
    // open it).
    auto reload = [&] {
      reload_page();
      std::string silent;
      if (!play_set(&silent)) std::printf("after the reload, %s does not play\n", silent.c_str());
    };
    auto language = [&](bool persian) {
      xdotool({"key", "F10"});
      std::this_thread::sleep_for(300ms);
      xdotool({"key", "Down", "Down", "Down", "Down", "Return"});
      std::this_thread::sleep_for(300ms);
      if (persian) xdotool({"key", "Down"});
      xdotool({"key", "Return"});
    };
    results.push_back(measure("the set, window shown, other cores busy, a reload and Persian", set, true,
                              {{set / 3, reload},
                               {set * 2 / 3, [&] { language(true); }},
                               {set * 2 / 3 + 60s, [&] { language(false); }}}));
  }
  spinners.stop();

  // Both Pause buttons, in the window shown again; pressed again while the
  // master still sounds.
  show();
  bool silent = false;
  for (int attempt = 0; attempt < 3 && !silent; ++attempt) {
    click(112, 358);
    click(1054, 358);
    std::this_thread::sleep_for(2s);
    lorvane::testing::Recording check(server, "lorvane_master", 48000, 2);
    std::this_thread::sleep_for(1s);
    const auto heard = check.stop();
    silent = std::all_of(heard.begin(), heard.end(), [](float v) { return v == 0.0f; });
  }
  if (!silent) std::printf("the master still sounds after both Pause buttons were pressed three times\n");
  std::this_thread::sleep_for(10s);  // what playing left behind settles
  results.push_back(measure("both decks paused", phase, true));

  kill(program.pid, SIGTERM);
  program.wait(30s);
  fs::remove_all(typed);
  std::printf("\nshare of one core over each phase:                          web process   program\n");
  for (const auto& r : results) {
    std::printf("  %-58s %6.2f %%    %6.2f %%", r.name.c_str(), r.web.share, r.program.share);
    if (r.recorded) {
      std::printf("   underruns %llu/%llu/%llu, gaps %zu", r.dropouts.master, r.dropouts.headset, r.dropouts.server,
                  r.gaps.count);
    }
    std::printf("   (load %s)\n", r.load.c_str());
  }
  std::printf("goals: under 10 %% each with two decks playing; the program under 2 %% idle and paused; underruns "
              "(master/headset/server) and gaps with the window shown no more than hidden\n");
  return 0;
}
