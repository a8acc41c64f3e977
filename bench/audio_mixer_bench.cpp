// Offline rendering of a busy mix on one core: two decks playing with key
// lock at rate 1.08 (songs at 44100 Hz on a 48000 Hz mixer), a reverb on one
// deck and an echo on the other, 16 repeating sampler voices, the limiter on.
// Reports the multiple of real time in the steady state (goal: at least
// 12×) and, over 100,000 blocks of 256 frames from a fresh mix that include
// seeks of both decks in the same block every 1000 blocks, the multiple of
// real time, the 99.9th percentile block (goal: under 2.5 ms, half the
// block) and the worst block, each by the wall clock and by the thread's own
// CPU time.
//
// On a shared machine the worst block measures the machine, not the mix: it
// is a block during which the system ran something else on this core. The
// CPU-time figures leave that out; the wall-clock 99.9th percentile keeps
// whatever share of it reaches one block in a thousand. Run it pinned to one
// core (taskset -c N).
//
// BM_IdleMixerBlock times a block of the two decks loaded and stopped.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "audio/decode/decode.h"
#include "audio/mixer/mixer.h"
#include "audio/rt/ring.h"
#include "support/alloc_guard.h"
#include "support/audio_fixtures.h"

namespace {

using namespace lorvane::audio;
using mixer::Command;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 256;
constexpr double kSongSeconds = 60.0;
constexpr std::size_t kBlocks = 100000;
constexpr std::size_t kSeekEvery = 1000;

// Runs the benchmark thread on one core, as the render thread would.
void pin_to_one_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A minute of music-like audio: chords, a beat and noise, at 44100 Hz.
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

mixer::SharedTrack hit(double hz, double seconds) {
  auto t = std::make_shared<decode::Track>();
  t->rate = 44100;
  const auto frames = static_cast<std::size_t>(seconds * t->rate);
  for (std::size_t n = 0; n < frames; ++n) {
    const double x = static_cast<double>(n) / t->rate;
    const auto v = static_cast<float>(0.4 * std::sin(2 * M_PI * hz * x) * std::exp(-8 * x));
    t->samples.push_back(v);
    t->samples.push_back(v);
  }
  return t;
}

// The mixer wired to its rings, with the engine's side of both.
struct Desk {
  Desk() : Desk(rt::make_ring<Command>(mixer::kCommandRingSize), rt::make_ring<mixer::Trash>(mixer::kTrashRingSize)) {}

  void send(Command c) {
    if (!commands.push(std::move(c))) throw std::runtime_error("audio command queue full");
  }
  // What the engine's send does first: free what came back.
  void drain() {
    while (trash.pop()) {
    }
  }

  // Both decks playing with key lock, their effects, 16 sampler voices.
  void set_up() {
    send(Command::Attach{0, song("bench_mix_a.wav", 220.0), 1});
    send(Command::Attach{1, song("bench_mix_b.wav", 196.0), 1});
    for (std::size_t deck = 0; deck < 2; ++deck) {
      send(Command::Rate{deck, 1.08, true});
      send(Command::Mix{deck, 1.0f, 1.5f, -2.0f, 2.0f, 16000.0f, 30.0f, 0.7225f});
      send(Command::Play{deck, 2});
    }
    send(Command::SetFx{0, fx::Fx::create("reverb", kRate)});
    send(Command::SetFx{1, fx::Fx::create("echo", kRate)});
    send(Command::FxParams{0, 0.7f, 0.5f, 0.5f});
    send(Command::FxParams{1, 0.7f, 0.5f, 0.5f});
    for (std::uint32_t id = 1; id <= 4; ++id) send(Command::SamplerLoad{id, hit(100.0 * id, 0.3)});
    for (std::uint32_t v = 0; v < mixer::Mixer::kSamplerVoices; ++v) {
      const std::optional<std::size_t> route = v % 3 == 2 ? std::nullopt : std::optional<std::size_t>(v % 3);
      send(Command::SamplerPlay{1 + v % 4, 0.01f * static_cast<float>(v), 0.25f + 0.02f * static_cast<float>(v), route,
                                std::nullopt});
    }
    render();
    if (mixer->busy_sampler_voices() != mixer::Mixer::kSamplerVoices) throw std::runtime_error("sampler voices");
  }

  void render() { mixer->render(master, cue); }

  rt::RingProducer<Command> commands;
  rt::RingConsumer<mixer::Trash> trash;
  std::unique_ptr<mixer::Mixer> mixer;
  std::vector<float> master = std::vector<float>(2 * kBlock);
  std::vector<float> cue = std::vector<float>(2 * kBlock);

 private:
  Desk(std::pair<rt::RingProducer<Command>, rt::RingConsumer<Command>> c,
       std::pair<rt::RingProducer<mixer::Trash>, rt::RingConsumer<mixer::Trash>> t)
      : commands(std::move(c.first)),
        trash(std::move(t.second)),
        mixer(std::make_unique<mixer::Mixer>(kRate, std::move(c.second), std::move(t.first),
                                             std::make_shared<mixer::Meters>())) {}
};

// Both decks back near the start before their songs run out.
bool keep_playing(Desk& desk) {
  if (desk.mixer->channel(0).voice.position() <= 50.0 * 44100) return false;
  desk.send(Command::Seek{0, 1.0, 3});
  desk.send(Command::Seek{1, 1.0, 3});
  return true;
}

// Blocks before the steady state. The first 2000 take both stretchers past
// their start-up; until about block 9600 the render thread still meets pages
// of Rubber Band's output buffers (several megabytes a channel, sized for the
// stretch envelope) for the first time, about one page fault a block. The
// 100,000-block run below includes that first pass.
constexpr int kSteadyAfter = 12000;

// One mix for every run of BM_MixerBlock, set up and warmed once.
Desk& steady_desk() {
  static const std::unique_ptr<Desk> desk = [] {
    auto d = std::make_unique<Desk>();
    d->set_up();
    for (int i = 0; i < kSteadyAfter; ++i) {
      d->render();
      d->drain();
      keep_playing(*d);
    }
    return d;
  }();
  return *desk;
}

// Steady state: the time of one 256-frame block.
void BM_MixerBlock(benchmark::State& state) {
  pin_to_one_core();
  Desk& desk = steady_desk();
  for (auto _ : state) {
    desk.render();
    benchmark::DoNotOptimize(desk.master.data());
    if (desk.mixer->channel(0).voice.position() > 50.0 * 44100) {
      state.PauseTiming();
      keep_playing(desk);
      state.ResumeTiming();
    }
  }
  const double block_seconds = static_cast<double>(kBlock) / kRate;
  state.counters["realtime_x"] =
      benchmark::Counter(block_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixerBlock)->Unit(benchmark::kMicrosecond);

// Both decks loaded and stopped, the mix at its defaults: the time of one
// 256-frame block of silence, with the mixer skipping the rung-out decks
// (argument 1) and running every sub-block in full (0).
void BM_IdleMixerBlock(benchmark::State& state) {
  pin_to_one_core();
  Desk desk;
  desk.mixer->set_skip_silence(state.range(0) != 0);
  desk.send(Command::Attach{0, song("bench_mix_a.wav", 220.0), 1});
  desk.send(Command::Attach{1, song("bench_mix_b.wav", 196.0), 1});
  for (std::size_t deck = 0; deck < 2; ++deck) desk.send(Command::Rate{deck, 1.08, true});
  for (int i = 0; i < 100; ++i) desk.render();
  for (auto _ : state) {
    desk.render();
    benchmark::DoNotOptimize(desk.master.data());
  }
  const double block_seconds = static_cast<double>(kBlock) / kRate;
  state.counters["realtime_x"] =
      benchmark::Counter(block_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) != 0 ? "silence skipped" : "every sub-block in full");
}
BENCHMARK(BM_IdleMixerBlock)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// 100,000 blocks with both decks seeking in the same block every 1000 blocks:
// the multiple of real time over the whole run and the worst single block.
void BM_HundredThousandBlocksWithSeeks(benchmark::State& state) {
  pin_to_one_core();
  for (auto _ : state) {
    Desk desk;
    desk.set_up();
    double total = 0.0, total_cpu = 0.0, worst = 0.0, worst_seek = 0.0, worst_cpu = 0.0;
    std::vector<double> times, cpu_times, seek_times;
    times.reserve(kBlocks);
    cpu_times.reserve(kBlocks);
    seek_times.reserve(kBlocks / kSeekEvery);
    std::size_t allocations = 0;
    std::uint64_t seq = 10;
    for (std::size_t b = 0; b < kBlocks; ++b) {
      const bool seek = b % kSeekEvery == kSeekEvery / 2;
      if (seek) {
        // Positions spread over the songs, both decks in the same block.
        const double t0 = static_cast<double>((b / kSeekEvery * 7) % 45), t1 = static_cast<double>((b / kSeekEvery * 11) % 45);
        desk.send(Command::Seek{0, t0, ++seq});
        desk.send(Command::Seek{1, t1, ++seq});
      }
      lorvane::testing::AllocationGuard guard;
      const double cpu_start = thread_cpu_seconds();
      const auto start = Clock::now();
      desk.render();
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      const double took_cpu = thread_cpu_seconds() - cpu_start;
      allocations += guard.allocations() + guard.frees();
      total += took;
      total_cpu += took_cpu;
      worst = std::max(worst, took);
      worst_cpu = std::max(worst_cpu, took_cpu);
      times.push_back(took);
      cpu_times.push_back(took_cpu);
      if (seek) {
        worst_seek = std::max(worst_seek, took);
        seek_times.push_back(took);
      }
      desk.drain();
      if (!desk.mixer->channel(0).voice.playing() || !desk.mixer->channel(1).voice.playing()) {
        throw std::runtime_error("a deck stopped");
      }
    }
    const double audio = static_cast<double>(kBlocks * kBlock) / kRate;
    auto quantile = [](std::vector<double> v, double q) {
      std::sort(v.begin(), v.end());
      return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
    };
    state.SetIterationTime(total);
    state.counters["realtime_x"] = audio / total;
    state.counters["realtime_x_cpu"] = audio / total_cpu;
    state.counters["mean_block_us"] = total / kBlocks * 1e3 * 1e3;
    state.counters["p999_block_ms"] = quantile(times, 0.999) * 1e3;
    state.counters["p999_block_cpu_ms"] = quantile(cpu_times, 0.999) * 1e3;
    // The worst block measures the machine (see the top of this file).
    state.counters["worst_block_ms"] = worst * 1e3;
    state.counters["worst_block_cpu_ms"] = worst_cpu * 1e3;
    state.counters["median_seek_block_ms"] = quantile(seek_times, 0.5) * 1e3;
    state.counters["worst_seek_block_ms"] = worst_seek * 1e3;
    state.counters["render_allocations"] = static_cast<double>(allocations);
    state.SetLabel("worst block on a shared machine measures the machine");
  }
}
BENCHMARK(BM_HundredThousandBlocksWithSeeks)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
