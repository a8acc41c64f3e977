// Start-up of the real program against a bare GTK window with a WebKitGTK view
// (shell_bare_view.cpp), each launched the same way: through its own session
// bus (dbus-run-session), with fresh directories, on the display of DISPLAY.
// The figure is the time from the launch to the page's first script.
//
// Launches come in pairs, one of each, the order alternating from pair to
// pair, so that a change of the machine's load reaches both sides alike. The
// summary gives medians (one slow launch on a busy machine does not move
// them), the ratio of the medians and the median of the pairs' ratios.
// A last, whole self-test run gives the median round trip of a call that does
// nothing, measured by the page.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/shell_bench [pairs [program]]
//
// A program named on the command line (another build of it) replaces the one
// built with the benchmark.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::optional<double> find_number(const std::string& text, const std::regex& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return std::nullopt;
  return std::stod(m[1]);
}

struct Launch {
  std::optional<double> first_script_ms;  // from the launch
  std::optional<double> round_trip_us;    // whole self-test runs only
};

// Launches a program and waits for its page's first script. Unless whole is
// set, the program is then asked to end (SIGTERM to its process group); either
// way every process of the launch has ended when this returns, so that none
// loads the machine during the next launch.
Launch launch(const std::string& program, bool whole) {
  static const std::regex first_script(R"(LOG first-script-ms (\d+))");
  static const std::regex round_trip(R"(LOG bridge-round-trip-us (\d+))");
  lorvane::test::TempDir home;
  for (const char* sub : {"data", "cache", "state", "runtime"}) std::filesystem::create_directories(home / sub);
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_STATE_HOME=" + (home / "state").string(),
      "XDG_RUNTIME_DIR=" + (home / "runtime").string(), "NO_AT_BRIDGE=1", "LORVANE_SELFTEST=",
      "DISPLAY=" + env_or_empty("DISPLAY"), "XAUTHORITY=" + env_or_empty("XAUTHORITY")};
  const auto launched = std::chrono::system_clock::now();
  auto p = lorvane::test::spawn({"dbus-run-session", "--", program}, env, home / "out", home / "err");
  const pid_t group = p.pid;  // the child leads a process group of its own
  Launch result;
  const auto give_up = std::chrono::steady_clock::now() + 180s;
  std::string out;
  while (std::chrono::steady_clock::now() < give_up) {
    const bool ended = p.wait(50ms).has_value();
    out = lorvane::test::slurp(home / "out");
    if (ended) break;
    if (!whole && std::regex_search(out, first_script)) {
      ::kill(-group, SIGTERM);
      break;
    }
  }
  // The next launch starts once every process of this one has ended (the
  // program's own, its web view's and the session bus).
  if (p.pid > 0) p.wait(30s);
  const auto gone_by = std::chrono::steady_clock::now() + 30s;
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(20ms);
  if (auto at = find_number(out, first_script)) {
    const double launched_ms = std::chrono::duration<double, std::milli>(launched.time_since_epoch()).count();
    result.first_script_ms = *at - launched_ms;
  }
  result.round_trip_us = find_number(out, round_trip);
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (env_or_empty("DISPLAY").empty()) {
    std::fprintf(stderr, "needs a display: run under xvfb-run -a\n");
    return 1;
  }
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string program = argc > 2 ? argv[2] : LORVANE_PROGRAM;
  std::printf("start-up to the first page script of %s, %d pairs, load average %s\n", program.c_str(), pairs,
              load_average().c_str());
  std::printf("%4s %10s %10s %7s\n", "pair", "ours ms", "bare ms", "ratio");
  std::vector<double> ours, bare, ratios;
  for (int i = 0; i < pairs; ++i) {
    std::optional<double> o, b;
    if (i % 2 == 0) {
      o = launch(program, false).first_script_ms;
      b = launch(LORVANE_BARE_VIEW, false).first_script_ms;
    } else {
      b = launch(LORVANE_BARE_VIEW, false).first_script_ms;
      o = launch(program, false).first_script_ms;
    }
    if (!o || !b) {
      std::fprintf(stderr, "pair %d: %s did not report its first script\n", i + 1, !o ? "the program" : "the bare view");
      return 1;
    }
    ours.push_back(*o);
    bare.push_back(*b);
    ratios.push_back(*o / *b);
    std::printf("%4d %10.0f %10.0f %7.2f\n", i + 1, *o, *b, *o / *b);
    std::fflush(stdout);
  }
  const double mo = median(ours), mb = median(bare);
  std::printf("median ours %.0f ms, median bare %.0f ms, ratio of medians %.2f, median of pair ratios %.2f\n", mo, mb,
              mo / mb, median(ratios));
  const Launch whole = launch(program, true);
  if (!whole.round_trip_us) {
    std::fprintf(stderr, "the self-test run did not report its round trip\n");
    return 1;
  }
  std::printf("invoke round trip, median of 10,000 calls: %.0f us\n", *whole.round_trip_us);
  std::printf("load average at the end %s\n", load_average().c_str());
  return 0;
}
