// The whole engine in real time for a minute on the PulseAudio null sinks
// (master and phones), once through our sound-server host (the sinks opened
// directly) and once through ALSA's pulse plugin: two decks playing with
// key lock at rate 1.08, the first one also on the cue. Reports master
// underruns after the first half second (goal: 0), rendered blocks against
// the count the elapsed time asks for (goal: within 1 %), and the output
// latency: what the device reports plus the audio the render thread keeps
// ahead of it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/decode/decode.h"
#include "audio/engine.h"
#include "audio/desktop_audio.h"
#include "support/audio_fixtures.h"
#include "support/sound_servers.h"

namespace {

using namespace lorvane::audio;
using mixer::Command;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kRunSeconds = 60.0;
constexpr double kSongSeconds = 70.0;
constexpr double kSettleSeconds = 0.5;

// A stretch of music-like audio: chords, a beat and noise, at 44100 Hz.
voice::SharedPcm song(const char* name, double root) {
  const std::string r = std::to_string(root);
  const auto path = lorvane::testing::ffmpeg_fixture(
      name, {"-f", "lavfi", "-i",
             "aevalsrc=exprs=0.2*sin(2*PI*" + r + "*t)+0.15*sin(2*PI*" + r + "*1.5*t)+0.1*sin(2*PI*" + r +
                 "*2.52*t)+0.3*sin(2*PI*55*t)*exp(-20*mod(t\\,0.5))+0.05*(random(0)-0.5)|"
                 "0.2*sin(2*PI*" + r + "*1.26*t)+0.15*sin(2*PI*" + r + "*2*t)+0.3*sin(2*PI*55*t)*exp(-20*mod(t\\,0.5))+"
                 "0.05*(random(1)-0.5):s=44100:d=" + std::to_string(kSongSeconds),
             "-c:a", "pcm_s16le"});
  auto decoded = decode::decode(lorvane::testing::read_bytes(path));
  if (!decoded.is_ok()) throw std::runtime_error(decoded.error());
  return std::make_shared<const decode::Pcm>(decode::Pcm::from_track(decoded.track()));
}

// The render thread's time on a processor and its time waiting for one
// (ready to run but not running), in seconds, from the system's counters.
struct ThreadTimes {
  double running = 0.0;
  double waiting = 0.0;
};

ThreadTimes render_thread_times() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != kRenderThreadName) continue;
    std::ifstream stat(entry.path() / "schedstat");
    double running_ns = 0, waiting_ns = 0;
    stat >> running_ns >> waiting_ns;
    return {running_ns * 1e-9, waiting_ns * 1e-9};
  }
  return {};
}

void send(Engine& engine, Command command) {
  const lorvane::Status sent = engine.send(std::move(command));
  if (!sent) throw std::runtime_error(sent.error());
}

// The two ways to the same sinks: 0, the sound-server host; 1, ALSA's plugin.
struct Path {
  const char* master;
  const char* phones;
};
constexpr Path kPaths[] = {{"pulse:lorvane_master", "pulse:lorvane_phones"},
                           {"alsa:lorvane_master", "alsa:lorvane_phones"}};

void BM_EngineRealTime(benchmark::State& state) {
  const Path path = kPaths[state.range(0)];
  state.SetLabel(state.range(0) == 0 ? "sound-server host" : "ALSA pulse plugin");
  lorvane::testing::hide_other_sound_servers();
  lorvane::testing::PulseServer server;
  server.use_in_this_process();
  const auto deck_a = song("bench_engine_a.wav", 220.0);
  const auto deck_b = song("bench_engine_b.wav", 196.0);

  for (auto _ : state) {
    DesktopAudio system;
    Engine engine(256, system);
    for (std::size_t deck = 0; deck < 2; ++deck) {
      send(engine, Command::Attach{deck, deck == 0 ? deck_a : deck_b, 1});
      send(engine, Command::Rate{deck, 1.08, true});
      send(engine, Command::Play{deck, 2});
    }
    send(engine, Command::CueSend{0, 1.0f});

    const auto opened = engine.set_devices(path.master, path.phones);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    // The minute and its first half second start with the master's first
    // callback (a fresh sink may take a moment to ask for audio).
    while (engine.status().master_callbacks == 0) std::this_thread::sleep_for(1ms);
    const auto start = Clock::now();
    std::this_thread::sleep_until(start + std::chrono::duration<double>(kSettleSeconds));
    const Status settled = engine.status();
    const auto settled_at = Clock::now();
    const ThreadTimes settled_times = render_thread_times();
    // When underruns happen tells a stall of the machine (a burst of them)
    // from a render thread that falls behind now and then.
    std::vector<std::pair<double, std::uint64_t>> underruns;
    std::uint64_t seen = settled.master_underruns;
    while (Clock::now() < start + std::chrono::duration<double>(kRunSeconds)) {
      std::this_thread::sleep_for(2ms);
      const std::uint64_t now = engine.timing()->master_underruns.load();
      if (now != seen) {
        underruns.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), now - seen);
        seen = now;
      }
    }
    const Status end = engine.status();
    const auto ended_at = Clock::now();
    const ThreadTimes end_times = render_thread_times();
    engine.release();

    const double rate = end.master_rate;
    const double elapsed = std::chrono::duration<double>(ended_at - start).count();
    // Blocks the device took in that time, and the two the thread renders
    // before the first callback.
    const double expected_blocks = elapsed * rate / 256.0 + 2.0;
    const double steady_elapsed = std::chrono::duration<double>(ended_at - settled_at).count();
    const double steady_blocks = static_cast<double>(end.rendered_blocks - settled.rendered_blocks);
    const double ring_ms = static_cast<double>(fill_target(end.master_callback_frames)) * 1000.0 / rate;

    state.counters["master_rate"] = rate;
    state.counters["headset_rate"] = end.headset_rate.value_or(0);
    state.counters["master_underruns_after_0_5s"] =
        static_cast<double>(end.master_underruns - settled.master_underruns);
    state.counters["master_underruns_total"] = static_cast<double>(end.master_underruns);
    state.counters["headset_underruns_after_0_5s"] =
        static_cast<double>(end.headset_underruns - settled.headset_underruns);
    state.counters["rendered_blocks"] = static_cast<double>(end.rendered_blocks);
    state.counters["expected_blocks"] = expected_blocks;
    state.counters["rendered_ratio"] = static_cast<double>(end.rendered_blocks) / expected_blocks;
    state.counters["steady_rendered_ratio"] = steady_blocks / (steady_elapsed * rate / 256.0);
    state.counters["device_latency_ms"] = end.master_reported_ms;
    state.counters["ring_latency_ms"] = ring_ms;
    state.counters["output_latency_ms"] = end.master_reported_ms + ring_ms;
    state.counters["headset_device_latency_ms"] = end.headset_reported_ms;
    state.counters["key_lock_latency_ms"] = end.key_lock_latency_ms;
    state.counters["stream_errors"] = static_cast<double>(end.stream_errors);
    state.counters["stream_errors_after_0_5s"] = static_cast<double>(end.stream_errors - settled.stream_errors);
    state.counters["render_cpu_percent"] = 100.0 * (end_times.running - settled_times.running) / steady_elapsed;
    state.counters["render_ready_waiting_ms_per_s"] =
        1000.0 * (end_times.waiting - settled_times.waiting) / steady_elapsed;
    std::fprintf(stderr, "status at the end: %llu callbacks of %u frames, %llu blocks, %llu master underruns\n",
                 static_cast<unsigned long long>(end.master_callbacks), end.master_callback_frames,
                 static_cast<unsigned long long>(end.rendered_blocks),
                 static_cast<unsigned long long>(end.master_underruns));
    for (const auto& [at, count] : underruns) std::fprintf(stderr, "master underruns at %.3f s: %llu\n", at,
                                                           static_cast<unsigned long long>(count));
  }
}
BENCHMARK(BM_EngineRealTime)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
