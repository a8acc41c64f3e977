// Loading a 5-minute MP3 onto a deck from a local file: time to the answer
// against decoding the same file alone (goal: within 1.15×), and the memory a
// loaded deck holds afterwards.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <stdexcept>

#include "audio/decode/decode.h"
#include "deck/commands/loading.h"
#include "deck/commands/state.h"
#include "support/alloc_guard.h"
#include "support/audio_fixtures.h"
#include "support/test_app.h"

namespace {

using namespace lorvane;
using Clock = std::chrono::steady_clock;

const std::filesystem::path& mp3_file() {
  static const auto path = testing::ffmpeg_fixture(
      "bench_5min_320k.mp3",
      {"-f", "lavfi", "-i",
       "aevalsrc=exprs=0.2*(random(0)-0.5)+0.3*sin(2*PI*220*t)*sin(2*PI*0.5*t)|"
       "0.2*(random(1)-0.5)+0.3*sin(2*PI*330*t)*sin(2*PI*0.25*t):s=44100:d=300",
       "-c:a", "libmp3lame", "-b:a", "320k"});
  return path;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Deck {
  test::TestApp t;
  commands::AudioState state{audio::Engine::create(256)};

  double load_once() {
    const auto start = Clock::now();
    auto loaded = commands::deck_load(t.app, state, 0, mp3_file().string(), core::Channel(t.app, 1, 1));
    const double s = seconds_since(start);
    if (!loaded || !loaded->has_value()) throw std::runtime_error(loaded ? "superseded" : loaded.error());
    benchmark::DoNotOptimize(loaded->value().peaks.low.data());
    return s;
  }
};

double decode_once() {
  auto bytes = testing::read_bytes(mp3_file());
  const auto start = Clock::now();
  auto decoded = audio::decode::decode(std::move(bytes));
  const double s = seconds_since(start);
  if (!decoded.is_ok()) throw std::runtime_error(decoded.error());
  benchmark::DoNotOptimize(decoded.track().samples.data());
  return s;
}

// deck_load (reading the file, decoding, peaks, deck audio, staging) and the
// decoder alone, alternating.
void BM_DeckLoadVersusDecode(benchmark::State& state) {
  mp3_file();
  Deck deck;
  double load = 0, decode = 0;
  for (auto _ : state) {
    const double a = deck.load_once();
    const double b = decode_once();
    load += a;
    decode += b;
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["deck_load_ms"] = load / n * 1e3;
  state.counters["decode_ms"] = decode / n * 1e3;
  state.counters["ratio"] = load / decode;
}
BENCHMARK(BM_DeckLoadVersusDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// What one loaded deck keeps (the staged deck audio, shared with the deck's
// decoded song) against the peak while it loads; per minute of audio.
void BM_DeckLoadMemory(benchmark::State& state) {
  mp3_file();
  for (auto _ : state) {
    Deck deck;
    malloc_trim(0);
    const std::size_t before = heap_in_use();
    testing::start_heap_measure();
    deck.load_once();
    const std::size_t peak = testing::stop_heap_measure();
    malloc_trim(0);
    const double held = static_cast<double>(heap_in_use()) - static_cast<double>(before);
    const auto song = deck.state.songs.lock()->at(0);
    const double minutes = static_cast<double>(song->frames()) / song->rate / 60.0;
    state.counters["held_MB"] = held / 1e6;
    state.counters["held_MB_per_min"] = held / 1e6 / minutes;
    state.counters["pcm_MB"] = static_cast<double>(song->samples.size() * sizeof(std::int16_t)) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  }
}
BENCHMARK(BM_DeckLoadMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
