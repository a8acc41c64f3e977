// Loading a 5-minute 320 kbps MP3 onto a deck from a local file (reading the
// file, decoding, overview, deck audio, staging) against decoding the same
// bytes alone in memory (goal: within 1.15×), on all cores and pinned to one
// core, and the memory a load needs against what the loaded deck keeps.
//
// The machine may be shared: the two are timed in alternating pairs (which
// comes first alternates too) and the counters are medians: of the load
// times, of the decode times, and of each pair's ratio, in wall time and
// (the *_cpu_* counters) in the CPU time of all the process's threads. "Pinned" binds the
// benchmark thread to one CPU before the app's threads exist, so every
// thread of the load runs on that CPU, as under `taskset -c N`.
//
// Four songs: "quiet" stays within full scale; "loud_half" passes it
// halfway and "loud" from the start (a plain gain of 3 on the left); "master"
// is music mastered loud the usual way: drums, bass and chords driven 6 dB
// into a lookahead limiter that holds them 1 dB below full scale, whose MP3
// decodes with overs of about +1 dB here and there, as most of a DJ's crate
// does.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/decode/decode.h"
#include "audio/decode/peaks.h"
#include "audio/decode/track.h"
#include "deck/commands/loading.h"
#include "deck/commands/state.h"
#include "support/alloc_guard.h"
#include "support/audio_fixtures.h"
#include "support/test_app.h"

namespace {

using namespace lorvane;
using Clock = std::chrono::steady_clock;

std::filesystem::path mp3(const std::string& name, const std::string& left_gain) {
  return testing::ffmpeg_fixture(
      name, {"-f", "lavfi", "-i",
             "aevalsrc=exprs=" + left_gain +
                 "*(0.2*(random(0)-0.5)+0.3*sin(2*PI*220*t)*sin(2*PI*0.5*t))|"
                 "0.2*(random(1)-0.5)+0.3*sin(2*PI*330*t)*sin(2*PI*0.25*t):s=44100:d=300",
             "-c:a", "libmp3lame", "-b:a", "320k"});
}

// The drum machine, bass line and chords of "master", 120 beats a minute
// over a four-chord loop, then the limiter.
std::string master_graph() {
  const std::string beat = "mod(t\\,0.5)";
  const std::string kick = "sin(2*PI*50*" + beat + "*(1+3*exp(-" + beat + "*30)))*exp(-" + beat + "*7)";
  const std::string snare = "(random(0)-0.5)*1.6*exp(-mod(t+0.5\\,1)*18)";
  const std::string hat = "(random(1)-0.5)*0.5*exp(-mod(t\\,0.125)*70)";
  const std::string root =
      "55*pow(2\\,if(lt(mod(t\\,8)\\,2)\\,0\\,if(lt(mod(t\\,8)\\,4)\\,-4\\,if(lt(mod(t\\,8)\\,6)\\,3\\,-2)))/12)";
  const std::string bass = "(0.45*sin(2*PI*" + root + "*t)+0.15*sin(4*PI*" + root + "*t))";
  auto tone = [&](const std::string& times) { return "sin(2*PI*" + times + "*" + root + "*t)"; };
  const std::string left = kick + "+" + snare + "+" + hat + "+" + bass + "+0.09*(" + tone("4") + "+" + tone("5") +
                           "+" + tone("6") + "+" + tone("8*1.003") + ")";
  const std::string right = kick + "+" + snare + "+0.8*" + hat + "+" + bass + "+0.09*(" + tone("4*1.002") + "+" +
                            tone("5") + "+" + tone("6*0.998") + "+" + tone("3") + ")";
  return "aevalsrc=exprs=" + left + "|" + right +
         ":s=44100:d=300,alimiter=level_in=2:limit=0.891:level=0";
}

// Peak about 0.5; full scale passed halfway; full scale passed at once; a
// loud master.
const std::filesystem::path& song(int which) {
  static const std::filesystem::path songs[] = {
      mp3("bench_5min_320k.mp3", "1"), mp3("bench_5min_320k_loud_half.mp3", "if(lt(t\\,150)\\,1\\,3)"),
      mp3("bench_5min_320k_loud.mp3", "3"),
      testing::ffmpeg_fixture("bench_5min_320k_limited_master.mp3",
                              {"-f", "lavfi", "-i", master_graph(), "-c:a", "libmp3lame", "-b:a", "320k"})};
  return songs[which];
}
const char* const kSongNames[] = {"quiet", "loud_half", "loud", "master"};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The CPU time of the whole process (every thread) so far, in seconds: on a
// shared machine it leaves out the time other programs held the CPUs.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One timing in wall time and in CPU time.
struct Timed {
  double wall, cpu;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Deck {
  test::TestApp t;
  deck::commands::AudioState state{audio::Engine::create(256)};

  Timed load_once(const std::filesystem::path& path) {
    const auto start = Clock::now();
    const double cpu = cpu_seconds();
    auto loaded = deck::commands::deck_load(t.app, state, 0, path.string(), core::Channel(t.app, 1, 1));
    const Timed took{seconds_since(start), cpu_seconds() - cpu};
    if (!loaded || !loaded->has_value()) throw std::runtime_error(loaded ? "superseded" : loaded.error());
    benchmark::DoNotOptimize(loaded->value().peaks.low.data());
    return took;
  }
};

Timed decode_once(const std::filesystem::path& path) {
  auto bytes = testing::read_bytes(path);
  const auto start = Clock::now();
  const double cpu = cpu_seconds();
  auto decoded = audio::decode::decode(std::move(bytes));
  const Timed took{seconds_since(start), cpu_seconds() - cpu};
  if (!decoded.is_ok()) throw std::runtime_error(decoded.error());
  benchmark::DoNotOptimize(decoded.track().samples.data());
  return took;
}

// Binds the calling thread (and every thread it starts afterwards) to one
// CPU for its lifetime: the last CPU it may run on.
class Pinned {
 public:
  explicit Pinned(bool pin) {
    if (!pin) return;
    sched_getaffinity(0, sizeof(before_), &before_);
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &before_)) cpu = c;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
    if (!pinned_) throw std::runtime_error("cannot pin to one CPU");
  }
  ~Pinned() {
    if (pinned_) sched_setaffinity(0, sizeof(before_), &before_);
  }

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

// Arguments: song (0 quiet, 1 loud_half, 2 loud, 3 master), pinned (0 all cores, 1 one
// core).
void BM_DeckLoadVersusDecode(benchmark::State& state) {
  const auto& path = song(static_cast<int>(state.range(0)));
  const Pinned pinned(state.range(1) != 0);
  Deck deck;  // after pinning: the app's threads inherit the one CPU
  deck.load_once(path);  // warm: page cache, first-use costs
  std::vector<double> loads, decodes, ratios, cpu_loads, cpu_decodes, cpu_ratios;
  bool load_first = true;
  for (auto _ : state) {
    Timed a, b;
    if (load_first) {
      a = deck.load_once(path);
      b = decode_once(path);
    } else {
      b = decode_once(path);
      a = deck.load_once(path);
    }
    load_first = !load_first;
    loads.push_back(a.wall);
    decodes.push_back(b.wall);
    ratios.push_back(a.wall / b.wall);
    cpu_loads.push_back(a.cpu);
    cpu_decodes.push_back(b.cpu);
    cpu_ratios.push_back(a.cpu / b.cpu);
    state.SetIterationTime(a.wall);
  }
  state.SetLabel(std::string(kSongNames[state.range(0)]) + (state.range(1) ? ", pinned to one core" : ", all cores"));
  state.counters["load_ms"] = median(loads) * 1e3;
  state.counters["decode_ms"] = median(decodes) * 1e3;
  state.counters["ratio"] = median(ratios);
  // The same in CPU time of all the process's threads: what a busy machine
  // changes least (the all-cores figure counts the helper threads' work too).
  state.counters["load_cpu_ms"] = median(cpu_loads) * 1e3;
  state.counters["decode_cpu_ms"] = median(cpu_decodes) * 1e3;
  state.counters["cpu_ratio"] = median(cpu_ratios);
}
BENCHMARK(BM_DeckLoadVersusDecode)
    ->ArgNames({"song", "pinned"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(11);

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// What one loaded deck keeps (the staged deck audio, shared with the deck's
// decoded song) against the peak heap while it loads, the file's bytes
// included; in MB and as multiples of the deck audio.
void BM_DeckLoadMemory(benchmark::State& state) {
  const auto& path = song(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Deck deck;
    malloc_trim(0);
    const std::size_t before = heap_in_use();
    testing::start_heap_measure();
    deck.load_once(path);
    const std::size_t peak = testing::stop_heap_measure();
    malloc_trim(0);
    const double held = static_cast<double>(heap_in_use()) - static_cast<double>(before);
    const auto loaded = deck.state.songs.lock()->at(0);
    const double pcm = static_cast<double>(loaded->samples.size() * sizeof(std::int16_t));
    const double minutes = static_cast<double>(loaded->frames()) / loaded->rate / 60.0;
    state.SetLabel(kSongNames[state.range(0)]);
    state.counters["held_MB"] = held / 1e6;
    state.counters["held_MB_per_min"] = held / 1e6 / minutes;
    state.counters["pcm_MB"] = pcm / 1e6;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["peak_per_pcm"] = static_cast<double>(peak) / pcm;
    // How far the song goes beyond full scale (0 within it).
    state.counters["over_dB"] = 20.0 * std::log10(loaded->scale * 32768.0);
  }
}
BENCHMARK(BM_DeckLoadMemory)->ArgName("song")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same song the plain way, for comparison: the file's bytes, the whole
// float track, then the deck audio and the overview from it.
void BM_WholeTrackMemory(benchmark::State& state) {
  const auto& path = song(0);
  for (auto _ : state) {
    malloc_trim(0);
    testing::start_heap_measure();
    double pcm_bytes = 0;
    {
      auto decoded = audio::decode::decode(testing::read_bytes(path));
      if (!decoded.is_ok()) throw std::runtime_error(decoded.error());
      const auto pcm = audio::decode::Pcm::from_track(decoded.track());
      const auto peaks = audio::decode::compute_peaks(decoded.track());
      benchmark::DoNotOptimize(peaks.low.data());
      pcm_bytes = static_cast<double>(pcm.samples.size() * sizeof(std::int16_t));
    }
    const std::size_t peak = testing::stop_heap_measure();
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["peak_per_pcm"] = static_cast<double>(peak) / pcm_bytes;
  }
}
BENCHMARK(BM_WholeTrackMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
