// A DJ set in real time on the PulseAudio null sinks (master and phones):
// two decks of click tracks playing with key lock at rates 1.08 and 0.94, the
// first one also on the cue, for a minute (the everyday form) or for 30
// minutes (the set), once through our sound-server host (the sinks opened
// directly, the default path) and once through ALSA's pulse plugin.
//
// Reports, after the first half second: master and headset underruns and
// stream errors (goal: 0); how far each deck's reported position is from
// what the master sink plays, measured on a recording of the sink's monitor
// stamped with the server's own timing (click onsets against the positions
// read at the instants they were heard; goal: within 5 ms); how far the
// heard clicks fall behind the wall clock; the output latency (what the
// master callback's stream timing and the ring add up to) and the ring the
// render thread keeps; the machine's load average. The master opens at the
// master sink's own rate (48 kHz).
//
//   audio_engine_bench --benchmark_filter='BM_DjSet/0/60'    # a minute, sound-server host
//   audio_engine_bench --benchmark_filter='BM_DjSet/0/1800'  # the 30-minute set

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/engine.h"
#include "audio/desktop_audio.h"
#include "support/heard_recording.h"
#include "support/sound_servers.h"

namespace {

using namespace lorvane::audio;
using mixer::Command;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kSettleSeconds = 0.5;
constexpr std::uint32_t kSongRate = 44100;
constexpr double kClickEvery = 0.5;   // song seconds
constexpr double kFirstClick = 1.0;   // song seconds
constexpr double kRates[2] = {1.08, 0.94};

// A click track: a 4 ms burst every half second of song time from the first
// second on, on the left channel for deck 0 and on the right for deck 1 (so
// that the master's two channels tell the decks apart), silence between.
voice::SharedPcm click_track(std::size_t channel, double seconds, double hz) {
  decode::Pcm pcm;
  pcm.rate = kSongRate;
  pcm.scale = 1.0f / 32767.0f;
  const auto frames = static_cast<std::size_t>(seconds * kSongRate);
  pcm.samples.assign(2 * frames, 0);
  const auto burst = static_cast<std::size_t>(0.004 * kSongRate);
  for (double t = kFirstClick; t + 0.01 < seconds; t += kClickEvery) {
    const auto at = static_cast<std::size_t>(std::llround(t * kSongRate));
    for (std::size_t i = 0; i < burst; ++i) {
      const double x = 0.6 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kSongRate);
      pcm.samples[2 * (at + i) + channel] = static_cast<std::int16_t>(std::lround(x * 32767.0));
    }
  }
  return std::make_shared<const decode::Pcm>(std::move(pcm));
}

// The render thread's time on a processor, in seconds.
double render_thread_seconds() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != kRenderThreadName) continue;
    std::ifstream stat(entry.path() / "schedstat");
    double running_ns = 0;
    stat >> running_ns;
    return running_ns * 1e-9;
  }
  return 0.0;
}

// Time on a processor of all of this process's threads named `name`, and of
// the whole process, in seconds.
double threads_seconds(const std::string& name) {
  double total = 0.0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string thread;
    std::getline(comm, thread);
    if (thread != name) continue;
    std::ifstream stat(entry.path() / "schedstat");
    double running_ns = 0;
    stat >> running_ns;
    total += running_ns * 1e-9;
  }
  return total;
}

double process_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Major page faults (pages read back from disk) of the render thread and of
// the sound server, from the system's counters.
long long major_faults(const std::filesystem::path& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 12 && fields >> field; ++i) {
    if (i == 12) return std::stoll(field);
  }
  return 0;
}

long long render_thread_major_faults() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kRenderThreadName) return major_faults(entry.path() / "stat");
  }
  return 0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double load_1min() {
  std::ifstream in("/proc/loadavg");
  double a = 0;
  in >> a;
  return a;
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

// Deck positions read every millisecond, with their instants.
struct Reading {
  std::int64_t at_ns;
  double positions[2];
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void BM_DjSet(benchmark::State& state) {
  const Path path = kPaths[state.range(0)];
  const double run_seconds = static_cast<double>(state.range(1));
  state.SetLabel(std::string(state.range(0) == 0 ? "sound-server host" : "ALSA pulse plugin") + ", load " +
                 load_average());
  lorvane::testing::hide_other_sound_servers();
  // As a desktop runs it: real-time scheduling and the clients' audio through
  // shared memory.
  lorvane::testing::PulseServer server(lorvane::testing::PulseServer::default_sinks(), true);
  server.use_in_this_process();
  voice::SharedPcm decks[2];
  for (std::size_t d = 0; d < 2; ++d) {
    decks[d] = click_track(d, run_seconds * kRates[d] + 20.0, d == 0 ? 2000.0 : 3000.0);
  }

  for (auto _ : state) {
    const double load_before = load_1min();
    lorvane::testing::HeardRecording heard(server.address(), "lorvane_master", 48000, 2, 0.15f);
    DesktopAudio system;
    Engine engine(256, system);
    const auto opened = engine.set_devices(path.master, path.phones);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    // The run and its first half second start with the master's first
    // callback; the decks start playing then.
    while (engine.status().master_callbacks == 0) std::this_thread::sleep_for(1ms);
    for (std::size_t d = 0; d < 2; ++d) {
      send(engine, Command::Attach{d, decks[d], d + 1});
      send(engine, Command::Rate{d, kRates[d], true});
      send(engine, Command::Play{d, d + 10});
    }
    send(engine, Command::CueSend{0, 1.0f});
    const auto start = Clock::now();
    const std::int64_t start_ns = rt::monotonic_ns();
    // When something went silent somewhere (a master underrun, or a stream
    // the server ran dry), seconds from the start.
    std::vector<double> dropouts;

    std::vector<Reading> readings;
    readings.reserve(static_cast<std::size_t>(run_seconds * 1100) + 1000);
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      // Above the machine's other work, so that each reading is taken when due.
      sched_param param{};
      param.sched_priority = 10;
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
      const auto& meters = *engine.meters();
      while (reading.load()) {
        const mixer::HeardPosition heard[2] = {meters.decks[0].heard(), meters.decks[1].heard()};
        const std::int64_t now = rt::monotonic_ns();
        Reading r{now, {heard[0].at(now), heard[1].at(now)}};
        if (readings.size() < readings.capacity()) readings.push_back(r);
        std::this_thread::sleep_for(1ms);
      }
    });

    std::this_thread::sleep_until(start + std::chrono::duration<double>(kSettleSeconds));
    const Status settled = engine.status();
    const double settled_cpu = render_thread_seconds();
    const long long settled_faults = render_thread_major_faults();
    const long long server_faults = major_faults("/proc/" + std::to_string(server.pid()) + "/stat");
    const auto settled_at = Clock::now();
    std::vector<std::pair<double, std::uint64_t>> underruns;
    std::uint64_t seen = settled.master_underruns;
    std::uint64_t seen_raises = engine.timing()->ring_raises.load();
    std::vector<std::pair<double, std::uint32_t>> raises;
    std::uint64_t seen_errors = settled.stream_errors;
    double latency_min = 1e9, latency_max = 0;
    std::vector<double> latencies;
    while (Clock::now() < start + std::chrono::duration<double>(run_seconds)) {
      std::this_thread::sleep_for(20ms);
      const auto timing = engine.timing();
      const double at = std::chrono::duration<double>(Clock::now() - start).count();
      const std::uint64_t now = timing->master_underruns.load();
      if (now != seen) {
        underruns.emplace_back(at, now - seen);
        dropouts.push_back(at);
        seen = now;
      }
      if (timing->stream_errors.load() != seen_errors) {
        seen_errors = timing->stream_errors.load();
        std::fprintf(stderr, "stream errors at %.3f s: %llu\n", at, (unsigned long long)seen_errors);
        dropouts.push_back(at);
      }
      if (timing->ring_raises.load() != seen_raises) {
        seen_raises = timing->ring_raises.load();
        raises.emplace_back(at, timing->ring_target_frames.load());
      }
      const double latency_ms = timing->output_latency_frames.load() * 1000.0 / engine.device_rate();
      latency_min = std::min(latency_min, latency_ms);
      latency_max = std::max(latency_max, latency_ms);
      latencies.push_back(latency_ms);
    }
    const Status end = engine.status();
    const auto timing = engine.timing();
    const double end_cpu = render_thread_seconds();
    state.counters["render_major_faults"] = static_cast<double>(render_thread_major_faults() - settled_faults);
    state.counters["server_major_faults"] =
        static_cast<double>(major_faults("/proc/" + std::to_string(server.pid()) + "/stat") - server_faults);
    state.counters["longest_refill_ms"] = timing->longest_refill_ns.load() / 1e6;
    const auto ended_at = Clock::now();
    std::this_thread::sleep_for(200ms);  // what was rendered last is heard
    reading.store(false);
    reader.join();
    engine.release();
    const auto recorded = heard.stop();
    const double load_after = load_1min();

    // Each heard click against the position read last before it was heard:
    // the click's song time is the one nearest that position.
    struct DeckErrors {
      std::vector<double> all, first, last;
      std::vector<double> steady;  // away from dropouts (more than 1 s after, 50 ms before)
      double drift_ms = 0.0;  // heard against the wall clock at the end
      std::size_t clicks = 0;
      std::int64_t first_heard = 0;
      double first_song = 0.0;
    } errors[2];
    // Errors by how long the value read had stood still (0-3, 3-6, 6-9,
    // 9-12, 12+ ms): a published value that steps shows up as errors that
    // grow with that age.
    std::vector<double> by_unmoved[5];
    const std::int64_t first_ns = readings.empty() ? 0 : readings.front().at_ns;
    std::size_t unread_clicks = 0;
    const std::int64_t last_ns = readings.empty() ? 0 : readings.back().at_ns;
    for (const auto& onset : recorded.onsets) {
      if (onset.channel > 1) continue;
      auto it = std::upper_bound(readings.begin(), readings.end(), onset.heard_ns,
                                 [](std::int64_t t, const Reading& r) { return t < r.at_ns; });
      if (it == readings.begin() || it == readings.end()) continue;
      const Reading& r = *(it - 1);
      // A reading much older than the click says nothing about it.
      if (onset.heard_ns - r.at_ns > 3'000'000) {
        ++unread_clicks;
        continue;
      }
      const double position = r.positions[onset.channel];
      if (position <= 0.0) continue;
      const double song = kFirstClick + std::round((position - kFirstClick) / kClickEvery) * kClickEvery;
      if (song < kFirstClick) continue;
      DeckErrors& e = errors[onset.channel];
      // What was heard when the reading was taken (up to a few milliseconds
      // before the click) against what the reading said.
      const double error_ms = (position - song) / kRates[onset.channel] * 1000.0 +
                              static_cast<double>(onset.heard_ns - r.at_ns) / 1e6;
      // How long the value read had not moved by then.
      const auto same_since = static_cast<std::size_t>(it - 1 - readings.begin());
      std::size_t first_same = same_since;
      while (first_same > 0 && readings[first_same - 1].positions[onset.channel] == position) --first_same;
      const double unmoved_ms = static_cast<double>(r.at_ns - readings[first_same].at_ns) / 1e6;
      by_unmoved[std::min<std::size_t>(static_cast<std::size_t>(unmoved_ms / 3.0), 4)].push_back(error_ms);
      const double since_start = static_cast<double>(onset.heard_ns - first_ns) / 1e9;
      if (since_start < kSettleSeconds) continue;
      e.all.push_back(error_ms);
      const double heard_at = static_cast<double>(onset.heard_ns - start_ns) / 1e9;
      const bool disturbed = std::any_of(dropouts.begin(), dropouts.end(), [&](double d) {
        return heard_at > d - 0.05 && heard_at < d + 1.0;
      });
      if (!disturbed) e.steady.push_back(error_ms);
      if (std::fabs(error_ms) > 5.0) {
        std::fprintf(stderr, "deck %u off by %.2f ms at %.3f s (value unmoved for %.1f ms%s)\n",
                     static_cast<unsigned>(onset.channel), error_ms, heard_at, unmoved_ms,
                     disturbed ? ", next to a dropout" : "");
      }
      if (since_start < 10.0) e.first.push_back(error_ms);
      if (static_cast<double>(last_ns - onset.heard_ns) / 1e9 < 10.0) e.last.push_back(error_ms);
      if (e.clicks++ == 0) {
        e.first_heard = onset.heard_ns;
        e.first_song = song;
      } else {
        const double expected_ns =
            static_cast<double>(e.first_heard) + (song - e.first_song) / kRates[onset.channel] * 1e9;
        e.drift_ms = (static_cast<double>(onset.heard_ns) - expected_ns) / 1e6;
      }
    }

    const double rate = end.master_rate;
    const double steady_elapsed = std::chrono::duration<double>(ended_at - settled_at).count();
    state.counters["load_1min_before"] = load_before;
    state.counters["load_1min_after"] = load_after;
    state.counters["master_rate"] = rate;
    state.counters["headset_rate"] = end.headset_rate.value_or(0);
    state.counters["master_underruns_after_0_5s"] =
        static_cast<double>(end.master_underruns - settled.master_underruns);
    state.counters["master_underruns_total"] = static_cast<double>(end.master_underruns);
    state.counters["headset_underruns_after_0_5s"] =
        static_cast<double>(end.headset_underruns - settled.headset_underruns);
    state.counters["stream_errors_after_0_5s"] = static_cast<double>(end.stream_errors - settled.stream_errors);
    state.counters["stream_errors"] = static_cast<double>(end.stream_errors);
    state.counters["ring_raises"] = static_cast<double>(timing->ring_raises.load());
    state.counters["ring_target_ms"] = timing->ring_target_frames.load() * 1000.0 / rate;
    state.counters["ring_margin_frames"] = timing->ring_margin_frames.load();
    state.counters["headset_target_ms"] = timing->headset_target_frames.load() * 1000.0 / rate;
    state.counters["device_latency_ms"] = end.master_reported_ms;
    state.counters["output_latency_ms_median"] = percentile(latencies, 0.5);
    state.counters["output_latency_ms_min"] = latency_min;
    state.counters["output_latency_ms_max"] = latency_max;
    state.counters["master_callback_frames"] = end.master_callback_frames;
    state.counters["render_cpu_percent"] = 100.0 * (end_cpu - settled_cpu) / steady_elapsed;
    state.counters["recording_timing_spread_ms"] = recorded.timing_spread_ms;
    state.counters["clicks_without_a_reading"] = static_cast<double>(unread_clicks);
    for (std::size_t d = 0; d < 2; ++d) {
      const DeckErrors& e = errors[d];
      const std::string p = "deck" + std::to_string(d) + "_";
      auto worst = [](const std::vector<double>& v) {
        double w = 0;
        for (double x : v) w = std::fabs(x) > std::fabs(w) ? x : w;
        return w;
      };
      state.counters[p + "clicks"] = static_cast<double>(e.clicks);
      state.counters[p + "position_error_ms_worst"] = worst(e.all);
      state.counters[p + "position_error_ms_median"] = percentile(e.all, 0.5);
      state.counters[p + "position_error_ms_p01"] = percentile(e.all, 0.01);
      state.counters[p + "position_error_ms_p99"] = percentile(e.all, 0.99);
      state.counters[p + "position_error_ms_first10s_median"] = percentile(e.first, 0.5);
      state.counters[p + "position_error_ms_last10s_median"] = percentile(e.last, 0.5);
      state.counters[p + "steady_clicks"] = static_cast<double>(e.steady.size());
      state.counters[p + "steady_position_error_ms_worst"] = worst(e.steady);
      state.counters[p + "steady_position_error_ms_p01"] = percentile(e.steady, 0.01);
      state.counters[p + "steady_position_error_ms_p99"] = percentile(e.steady, 0.99);
      state.counters[p + "steady_position_errors_over_5ms"] = static_cast<double>(
          std::count_if(e.steady.begin(), e.steady.end(), [](double x) { return std::fabs(x) > 5.0; }));
      state.counters[p + "position_errors_over_5ms"] =
          static_cast<double>(std::count_if(e.all.begin(), e.all.end(), [](double x) { return std::fabs(x) > 5.0; }));
      state.counters[p + "heard_drift_ms"] = e.drift_ms;
    }
    for (std::size_t i = 0; i < 5; ++i) {
      std::fprintf(stderr, "value unmoved for %zu-%zu ms: %zu clicks, error median %.2f ms, p01 %.2f, p99 %.2f\n",
                   3 * i, 3 * i + 3, by_unmoved[i].size(), percentile(by_unmoved[i], 0.5),
                   percentile(by_unmoved[i], 0.01), percentile(by_unmoved[i], 0.99));
    }
    std::fprintf(stderr, "load average at the end: %s\n", load_average().c_str());
    std::fprintf(stderr, "status at the end: %llu callbacks, last of %u frames, %llu blocks, %llu master underruns\n",
                 static_cast<unsigned long long>(end.master_callbacks), end.master_callback_frames,
                 static_cast<unsigned long long>(end.rendered_blocks),
                 static_cast<unsigned long long>(end.master_underruns));
    for (const auto& [at, count] : underruns) {
      std::fprintf(stderr, "master underruns at %.3f s: %llu\n", at, static_cast<unsigned long long>(count));
    }
    for (const auto& [at, target] : raises) std::fprintf(stderr, "ring target raised at %.3f s to %u frames\n", at, target);
  }
}
BENCHMARK(BM_DjSet)
    ->Args({0, 60})
    ->Args({1, 60})
    ->Args({0, 1800})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The engine idle with both outputs open: the decks loaded and stopped, as
// a DJ leaves them between two sets, for `seconds` after two seconds of
// settling, on the sound-server host. Reports the processor time of the
// whole process (this benchmark does nothing else meanwhile), of the render
// thread and of the sound server's client threads, each as a share of one
// core, and the machine's load average. With the mixer's skipping off
// (argument 0) every sub-block runs in full, as a comparison.
//
//   audio_engine_bench --benchmark_filter='BM_Idle'
void BM_Idle(benchmark::State& state) {
  const bool skip = state.range(0) != 0;
  const double run_seconds = static_cast<double>(state.range(1));
  lorvane::testing::hide_other_sound_servers();
  lorvane::testing::PulseServer server(lorvane::testing::PulseServer::default_sinks(), true);
  server.use_in_this_process();
  voice::SharedPcm decks[2] = {click_track(0, 30.0, 2000.0), click_track(1, 30.0, 3000.0)};
  for (auto _ : state) {
    DesktopAudio system;
    Engine engine(256, system);
    const auto opened = engine.set_devices(kPaths[0].master, kPaths[0].phones);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    engine.mixer()->lock()->set_skip_silence(skip);
    while (engine.status().master_callbacks == 0) std::this_thread::sleep_for(1ms);
    for (std::size_t d = 0; d < 2; ++d) {
      send(engine, Command::Attach{d, decks[d], d + 1});
      send(engine, Command::Rate{d, kRates[d], true});
    }
    send(engine, Command::CueSend{0, 1.0f});
    std::this_thread::sleep_for(2s);
    const Status settled = engine.status();
    const double process_before = process_seconds(), render_before = threads_seconds(kRenderThreadName),
                 pulse_before = threads_seconds("lorvane-pulse");
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(run_seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const Status end = engine.status();
    state.counters["process_cpu_percent"] = 100.0 * (process_seconds() - process_before) / elapsed;
    state.counters["render_cpu_percent"] = 100.0 * (threads_seconds(kRenderThreadName) - render_before) / elapsed;
    state.counters["pulse_threads_cpu_percent"] = 100.0 * (threads_seconds("lorvane-pulse") - pulse_before) / elapsed;
    state.counters["master_callbacks_per_s"] =
        static_cast<double>(end.master_callbacks - settled.master_callbacks) / elapsed;
    state.counters["blocks_per_s"] = static_cast<double>(end.rendered_blocks - settled.rendered_blocks) / elapsed;
    state.counters["master_underruns"] = static_cast<double>(end.master_underruns - settled.master_underruns);
    state.SetLabel(std::string(skip ? "silence skipped" : "every sub-block in full") + ", load " + load_average());
    engine.release();
  }
}
BENCHMARK(BM_Idle)->Args({1, 30})->Args({0, 30})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
