// What the page's thread pays for a message that drains an unloaded song of
// `MB` megabytes from the trash ring: freeing it on the spot, or handing it
// to the runtime's blocking pool.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "audio/engine.h"
#include "core/dispose.h"
#include "core/runtime.h"

namespace lorvane {
namespace {

using audio::mixer::Command;

// A song of `mb` megabytes of 16-bit stereo, every page touched, as a decoded song is.
std::shared_ptr<const audio::decode::Pcm> big_song(std::size_t mb) {
  auto pcm = std::make_shared<audio::decode::Pcm>();
  pcm->samples.assign(mb * 1024 * 1024 / sizeof(std::int16_t), 1);
  pcm->rate = 44100;
  pcm->scale = 1.0f / 32767.0f;
  return pcm;
}

void BM_SendDrainingAnUnloadedSong(benchmark::State& state) {
  const auto mb = static_cast<std::size_t>(state.range(0));
  const bool handed_off = state.range(1) != 0;
  auto runtime = std::make_shared<core::Runtime>(1, 2);
  auto engine = audio::Engine::create(256);
  if (handed_off) engine->set_disposer(core::blocking_disposer(runtime));
  for (auto _ : state) {
    state.PauseTiming();
    engine->send(Command::Attach{0, big_song(mb), 1});
    engine->send(Command::Unload{0});
    engine->mixer()->lock()->apply();  // the song is back on the trash ring
    state.ResumeTiming();
    engine->send(Command::Volume{0.8f});  // drains it: the page's thread's cost
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pool frees it meanwhile
    state.ResumeTiming();
  }
  runtime->shutdown();
}
BENCHMARK(BM_SendDrainingAnUnloadedSong)
    ->ArgNames({"MB", "handed_off"})
    ->Args({300, 0})
    ->Args({300, 1})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace lorvane

BENCHMARK_MAIN();
