// The whole analysis of a five-minute song (a 192 kbit/s MP3 made by ffmpeg):
// seconds of analysis per minute of audio with the models' own time (loading
// and running) left out, the peak memory of the process during the analysis,
// and, for a reference, the time of `aubio tempo` on the same file.
//
// The models are the small test models of tests/analysis, so their time says
// nothing of the real ones; everything around them is the program's own.
//
// Run: build/bench/analysis_pipeline_bench
// For the reference, first: apt-get install --no-install-recommends aubio-tools

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/background/background.h"
#include "analysis/onnx/onnx.h"
#include "analysis/measure.h"
#include "analysis/pipeline.h"
#include "audio/decode/decode.h"
#include "deck/song/sources.h"
#include "support/audio_fixtures.h"
#include "support/test_app.h"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kMinutes = 5.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Processor time of the whole process (all threads), in seconds.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resets the peak resident size to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Run {
  double wall = 0, models = 0;
};

// The time the application's ONNX runtime has spent so far.
analysis::onnx::ModelTime model_time(const core::AppHandle& app) {
  auto runtime = analysis::onnx::Runtime::shared(*app);
  return runtime ? (*runtime)->model_time() : analysis::onnx::ModelTime{};
}

Run analyse_once(const core::AppHandle& app) {
  const auto before = model_time(app);
  const auto start = Clock::now();
  auto result = analysis::analyse(app, {"bench", "/api/bench/song"});
  const double wall = seconds(Clock::now() - start);
  if (!result) {
    std::fprintf(stderr, "analysis failed: %s\n", result.error().c_str());
    std::exit(1);
  }
  const auto after = model_time(app);
  return {wall, seconds(after.loading - before.loading) + seconds(after.running - before.running)};
}

}  // namespace

int main() {
  const fs::path song = testing::ffmpeg_fixture(
      "analysis-bench-5min.mp3",
      {"-f", "lavfi", "-i",
       "aevalsrc=0.5*sin(2*PI*880*t)*exp(-mod(t\\,0.5)*40)+0.2*sin(2*PI*110*t)|"
       "0.5*sin(2*PI*880*t)*exp(-mod(t\\,0.5)*40)+0.2*sin(2*PI*165*t):s=44100:d=300",
       "-c:a", "libmp3lame", "-b:a", "192k"});

  // The test models, placed in the models folder so that nothing is fetched.
  if (testing::run_program({"/usr/bin/python3", LORVANE_MAKE_MODELS_SCRIPT, LORVANE_BENCH_MODEL_DIR}) != 0) {
    std::fprintf(stderr, "make_models.py failed\n");
    return 1;
  }
  test::TestApp t;
  const fs::path models_dir = *analysis::models::folder(t.app);
  const std::pair<std::string_view, const char*> files[] = {{analysis::models::BEAT_MEL, "beat-mel.onnx"},
                                                            {analysis::models::BEAT, "beat.onnx"},
                                                            {analysis::models::VOCAL, "vocal.onnx"},
                                                            {analysis::models::KEY, "key.onnx"}};
  for (auto [name, fixture] : files) {
    fs::copy_file(fs::path(LORVANE_BENCH_MODEL_DIR) / fixture, models_dir / name, fs::copy_options::overwrite_existing);
  }
  auto sources = std::make_shared<deck::song::SongSources>();
  sources->downloaded = [song](const core::AppHandle&, const std::string&) -> std::optional<fs::path> { return song; };
  t.app->manage(sources);
  analysis::background::start_pool(*t.app);  // joined with the app at the end of the run

  const long baseline = status_kb("VmRSS:");
  reset_peak();
  const Run first = analyse_once(t.app);  // loads the beat tracker
  const long peak = status_kb("VmHWM:");
  std::vector<Run> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(analyse_once(t.app));
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.wall - a.models < b.wall - b.models; });
  const Run& median = runs[1];

  std::printf("song: %s (%.0f minutes, 44100 Hz stereo MP3)\n", song.c_str(), kMinutes);
  std::printf("first analysis:  %.3f s, of which models %.3f s\n", first.wall, first.models);
  std::printf("median of 3:     %.3f s, of which models %.3f s\n", median.wall, median.models);
  std::printf("without models:  %.3f s per minute of audio (goal < 1)\n", (median.wall - median.models) / kMinutes);
  std::printf("peak memory:     %.1f MiB resident (%.1f MiB above the %.1f MiB before the analysis)\n", peak / 1024.0,
              (peak - baseline) / 1024.0, baseline / 1024.0);

  // Where the time goes, stage by stage, on the same song (models' time left out).
  {
    auto bytes = testing::read_bytes(song);
    std::printf("stages (seconds for the whole song, models left out):\n");
    std::printf("  %-28s %8s %8s\n", "", "wall", "cpu");
    auto stage = [&t](const char* name, auto&& body) {
      const auto m0 = model_time(t.app);
      const double cpu0 = cpu_seconds();
      const auto start = Clock::now();
      body();
      const double cpu = cpu_seconds() - cpu0;
      const auto m1 = model_time(t.app);
      std::printf("  %-28s %8.3f %8.3f%s\n", name,
                  seconds(Clock::now() - start) - seconds(m1.loading - m0.loading) - seconds(m1.running - m0.running),
                  cpu, m1.running > m0.running ? " (cpu with the models)" : "");
    };
    audio::decode::Track track;
    stage("decode", [&] { track = std::move(audio::decode::decode(std::move(bytes))).track(); });
    stage("loudness", [&] { (void)analysis::loudness(track); });
    stage("mono + audible span", [&] { (void)analysis::audible_span(analysis::mono(track), track.rate, 300000); });
    stage("mono + beat tracker", [&] { (void)analysis::find_beats(t.app, "bench", analysis::mono(track), track.rate); });
    stage("mono + energy", [&] { (void)analysis::energy(analysis::mono(track), track.rate, -10.0, 600); });
    stage("vocal regions", [&] { (void)analysis::vocal_regions(t.app, "bench", track); });
    stage("key", [&] { (void)analysis::musical_key(t.app, "bench", track); });
  }

  // The reference: aubio's tempo tracker on the same file, when installed.
  if (testing::run_program({"/bin/sh", "-c", "command -v aubio"}) == 0) {
    const auto start = Clock::now();
    const int rc = testing::run_program({"aubio", "tempo", "-i", song.string()});
    const double wall = seconds(Clock::now() - start);
    std::printf("aubio tempo:     %.3f s (%.3f s per minute of audio)%s\n", wall, wall / kMinutes,
                rc == 0 ? "" : " (it failed)");
  } else {
    std::printf("aubio tempo:     not installed (apt-get install --no-install-recommends aubio-tools)\n");
  }
  return 0;
}
