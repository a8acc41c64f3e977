// What the page's thread pays for stems_use with forget on a ten-minute
// song's stems (four stems and their mix, 16-bit stereo at 44100 Hz, about
// 530 MB, every page touched as decoded audio is): freeing them on the spot,
// or handing them to the runtime's blocking pool as the program does.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/dispose.h"
#include "core/runtime.h"
#include "deck/commands/state.h"
#include "stems/stems.h"

namespace lorvane {
namespace {

constexpr std::size_t kSeconds = 600;

deck::commands::SharedPcm ten_minutes() {
  auto pcm = std::make_shared<audio::decode::Pcm>();
  pcm->samples.assign(kSeconds * 44100 * 2, 1);
  pcm->rate = 44100;
  pcm->scale = 1.0f / 32767.0f;
  return pcm;
}

void BM_StemsUseForget(benchmark::State& state) {
  const bool handed_off = state.range(0) != 0;
  auto runtime = std::make_shared<core::Runtime>(1, 2);
  deck::commands::AudioState audio(audio::Engine::create(256));
  audio.disposer = handed_off ? core::blocking_disposer(runtime) : core::Disposer{};
  (*audio.songs.lock())[0] = ten_minutes();
  for (auto _ : state) {
    state.PauseTiming();
    (*audio.stems.lock())[0] =
        deck::commands::DeckStems{ten_minutes(), {ten_minutes(), ten_minutes(), ten_minutes(), ten_minutes()}};
    state.ResumeTiming();
    if (!stems::stems_use(audio, 0, false, true)) state.SkipWithError("stems_use failed");
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pool frees them meanwhile
    state.ResumeTiming();
  }
  runtime->shutdown();
}
BENCHMARK(BM_StemsUseForget)
    ->ArgNames({"handed_off"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace lorvane

BENCHMARK_MAIN();
