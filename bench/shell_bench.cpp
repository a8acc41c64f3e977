// Start-up and bridge figures of the real program, run in self-test mode under
// the display of DISPLAY: the time from launch to the page's first script, and
// the median round trip of a call that does nothing, measured by the page.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <regex>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct Run {
  double start_to_first_script_ms = -1;
  double round_trip_us = -1;
};

Run run_once() {
  lorvane::test::TempDir home;
  for (const char* sub : {"data", "cache", "state", "runtime"}) std::filesystem::create_directories(home / sub);
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_STATE_HOME=" + (home / "state").string(),
      "XDG_RUNTIME_DIR=" + (home / "runtime").string(), "NO_AT_BRIDGE=1", "LORVANE_SELFTEST=",
      std::string("DISPLAY=") + (getenv("DISPLAY") ? getenv("DISPLAY") : ""),
      std::string("XAUTHORITY=") + (getenv("XAUTHORITY") ? getenv("XAUTHORITY") : "")};
  auto launched = std::chrono::system_clock::now();
  auto p = lorvane::test::spawn({"dbus-run-session", "--", LORVANE_PROGRAM}, env, home / "out", home / "err");
  Run run;
  if (!p.wait(180s)) return run;
  const std::string out = lorvane::test::slurp(home / "out");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(LOG first-script-ms (\d+))"))) {
    double launched_ms = std::chrono::duration<double, std::milli>(launched.time_since_epoch()).count();
    run.start_to_first_script_ms = std::stod(m[1]) - launched_ms;
  }
  if (std::regex_search(out, m, std::regex(R"(LOG bridge-round-trip-us (\d+))"))) run.round_trip_us = std::stod(m[1]);
  return run;
}

void BM_ProgramStartAndBridge(benchmark::State& state) {
  if (!getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under xvfb-run -a");
    return;
  }
  double round_trip = 0;
  int n = 0;
  for (auto _ : state) {
    Run run = run_once();
    if (run.start_to_first_script_ms < 0 || run.round_trip_us < 0) {
      state.SkipWithError("the self-test run did not report its figures");
      return;
    }
    state.SetIterationTime(run.start_to_first_script_ms / 1000.0);
    round_trip += run.round_trip_us;
    ++n;
  }
  state.counters["invoke_round_trip_median_us"] = n ? round_trip / n : 0;
}
BENCHMARK(BM_ProgramStartAndBridge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
