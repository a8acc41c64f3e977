// Processor time of the page's web process and of the program's own process,
// as a person drives it: the real program under the display of DISPLAY (run
// under xvfb-run -a), playing on the null sinks of a PulseAudio test server.
// The page is driven with the mouse and keyboard through xdotool: both decks
// load a song of several minutes and play (the page's keys D and L); then
// then the window is hidden while they play on; then both pause. Reports each
// process's share of one core over a minute in each phase (goals: under 10 %
// with two decks playing, under 2 % idle). Before
// measuring, the master sink must play both decks' tones: when it does not,
// the benchmark stops and says so ("SILENT"), since it would measure nothing.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_fixtures.h"
#include "support/process.h"
#include "support/signal_analysis.h"
#include "support/sound_servers.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kPhase = 60s;
constexpr auto kSettle = 30s;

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

// User and system time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Amplitude of the component at `hz` in one channel of interleaved stereo.
double level_at(const std::vector<float>& stereo, double rate, double hz) {
  const double w = 2.0 * 3.141592653589793 * hz / rate, c = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  const std::size_t n = stereo.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const double s0 = stereo[2 * i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return n ? 2.0 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / static_cast<double>(n) : 0.0;
}

// Shares of one core of the web process and of the program over one phase.
struct Shares {
  double web = 0.0;
  double program = 0.0;
};
Shares shares_of_core(pid_t web, pid_t program) {
  const double web_before = cpu_seconds(web), program_before = cpu_seconds(program);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kPhase);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {100.0 * (cpu_seconds(web) - web_before) / elapsed, 100.0 * (cpu_seconds(program) - program_before) / elapsed};
}

// The median level of the component at `hz` over half-second pieces of
// interleaved stereo: a dropout (which breaks the tone's phase) costs one
// piece, not the whole recording.
double median_level(const std::vector<float>& stereo, double hz) {
  constexpr std::size_t kPiece = 2 * 24000;
  std::vector<double> levels;
  for (std::size_t at = 0; at + kPiece <= stereo.size(); at += kPiece) {
    levels.push_back(level_at(std::vector<float>(stereo.begin() + at, stereo.begin() + at + kPiece), 48000, hz));
  }
  if (levels.empty()) return 0.0;
  std::sort(levels.begin(), levels.end());
  return levels[levels.size() / 2];
}

// Both decks' tones (440 Hz on deck A, 660 Hz on deck B) in what the master
// played; the quieter one's level.
double quieter_tone(const std::vector<float>& heard, std::string* which) {
  const double a = median_level(heard, 440.0), b = median_level(heard, 660.0);
  if (which) *which = a < 0.01 && b < 0.01 ? "neither deck" : a < 0.01 ? "deck A" : "deck B";
  return std::min(a, b);
}

}  // namespace

int main(int argc, char** argv) {
  // Another build of the program may be measured for comparison.
  const std::string program_path = argc > 1 ? argv[1] : LORVANE_PROGRAM;
  if (!getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: run under xvfb-run -a\n");
    return 2;
  }
  lorvane::testing::hide_other_sound_servers();
  lorvane::testing::PulseServer server;
  const fs::path song_a = lorvane::testing::ffmpeg_fixture(
      "page_cpu_a.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=240", "-c:a", "pcm_s16le"});
  const fs::path song_b = lorvane::testing::ffmpeg_fixture(
      "page_cpu_b.wav", {"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100:duration=240", "-c:a", "pcm_s16le"});

  // Typed paths without characters that need a shifted key.
  const fs::path typed = fs::temp_directory_path() / ("dj" + std::to_string(getpid()));
  fs::create_directories(typed);
  fs::copy_file(song_a, typed / "a.wav", fs::copy_options::overwrite_existing);
  fs::copy_file(song_b, typed / "b.wav", fs::copy_options::overwrite_existing);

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
  // The page opens its outputs by itself; the web process's own start-up
  // work (fonts, the script engine's compilers, the first paints) goes on
  // for a while on a busy machine: measure after it.
  std::this_thread::sleep_for(kSettle);

  const Shares idle = shares_of_core(web, program.pid);

  // Where a person clicks in the 1440 × 900 window: each deck's path field,
  // and the page's heading (away from any control, so that the keys reach
  // the page).
  auto click = [&](const char* x, const char* y) {
    xdotool({"mousemove", "--window", window, x, y, "click", "1"});
  };
  auto load = [&](const char* field_x, const fs::path& song) {
    click(field_x, "185");
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "120", song.string()});
    xdotool({"key", "Return"});
  };
  auto key = [&](const char* name) {
    click("700", "55");
    xdotool({"key", name});
  };
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n%s\n", why.c_str(), lorvane::test::slurp(home / "err").c_str());
    kill(program.pid, SIGTERM);
    program.wait(30s);
    fs::remove_all(typed);
    return 1;
  };
  xdotool({"windowfocus", "--sync", window});
  // The first keys after the window takes the focus get lost now and then:
  // a first, throw-away load of deck A takes them.
  load("230", typed / "a.wav");
  std::this_thread::sleep_for(1s);
  load("230", typed / "a.wav");
  load("1090", typed / "b.wav");
  std::this_thread::sleep_for(5s);  // both loads end
  {
    lorvane::testing::Recording check(server, "lorvane_master", 48000, 2);
    key("d");
    key("l");
    std::this_thread::sleep_for(3s);
    std::string silent;
    if (quieter_tone(check.stop(), &silent) < 0.01) {
      return fail("SILENT: " + silent + " did not play; nothing would be measured. Has the page's layout moved "
                  "(the deck's path field at y = 185, the keys D and L)?");
    }
  }
  lorvane::testing::Recording master(server, "lorvane_master", 48000, 2);
  std::this_thread::sleep_for(5s);  // the script engine's compilers settle

  const Shares playing = shares_of_core(web, program.pid);
  // A picture of the page while it plays, when asked for (PAGE_CPU_SHOT=file.png).
  if (const char* shot = getenv("PAGE_CPU_SHOT")) {
    lorvane::test::run_program({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1440x900", "-i",
                                getenv("DISPLAY"), "-frames:v", "1", shot});
  }
  std::string silent;
  const double level = quieter_tone(master.stop(), &silent);

  // The window hidden (as its close button does) while both decks play on:
  // the page draws nothing.
  xdotool({"windowunmap", "--sync", window});
  std::this_thread::sleep_for(5s);
  const Shares hidden = shares_of_core(web, program.pid);
  xdotool({"windowmap", "--sync", window});
  std::this_thread::sleep_for(2s);
  xdotool({"windowfocus", "--sync", window});

  key("d");
  key("l");
  std::this_thread::sleep_for(10s);  // what playing left behind settles
  const Shares paused = shares_of_core(web, program.pid);

  kill(program.pid, SIGTERM);
  program.wait(30s);
  fs::remove_all(typed);
  std::printf("share of one core over %lld s each:    web process   program\n", static_cast<long long>(kPhase.count()));
  std::printf("  idle, nothing loaded:              %6.2f %%     %6.2f %%   (goal < 2 %%)\n", idle.web, idle.program);
  std::printf("  two decks playing:                 %6.2f %%     %6.2f %%   (goal < 10 %%)\n", playing.web,
              playing.program);
  std::printf("  two decks playing, window hidden: %6.2f %%     %6.2f %%\n", hidden.web, hidden.program);
  std::printf("  both decks paused:                 %6.2f %%     %6.2f %%   (goal < 2 %%)\n", paused.web, paused.program);
  std::printf("  master sink, the quieter deck's tone while playing: %.3f%s\n", level,
              level < 0.01 ? (" (SILENT: " + silent + " stopped playing)").c_str() : "");
  return level < 0.01 ? 1 : 0;
}
