// The render path of a running engine on a sound server paced in real time:
// two key-locked decks, loads, seeks, loops, scratching, stems, effects and
// sampler hits, while the render thread and both device feeds are watched.
// They must not allocate, free or wait on a lock once, and the program's own
// locks, log and events would end the program if they were called there.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "audio/engine.h"
#include "audio/fx/fx.h"
#include "audio/portaudio_host.h"
#include "core/realtime.h"
#include "render_support.h"
#include "support/alloc_guard.h"
#include "support/sound_servers.h"
#include "support/wait.h"

namespace lorvane::audio {
namespace {

using namespace std::chrono_literals;
using mixer::Command;
using lorvane::test::wait_for;
using testing::RenderPathCounts;

voice::StemsBox stems_of(const voice::SharedPcm& a, const voice::SharedPcm& b, const voice::SharedPcm& c,
                         const voice::SharedPcm& d) {
  return std::make_unique<voice::Stems>(voice::Stems{a, b, c, d});
}

// Sends and checks, then lets the devices play for a while.
struct Session {
  Engine& engine;

  void send(Command command) { ASSERT_TRUE(engine.send(std::move(command)).ok()); }
  void play_for(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }
  std::uint64_t blocks() const { return engine.status().rendered_blocks; }
};

// The id of this process's thread named `name`, if there is one.
std::optional<std::string> thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return task.path().filename().string();
  }
  return std::nullopt;
}

// Page faults a thread of this process has taken that needed no disk, read
// from outside it (its tenth stat field).
long minor_faults_of(const std::string& tid) {
  std::ifstream file("/proc/self/task/" + tid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 9; ++i) rest >> field;
  long faults = -1;
  rest >> faults;
  return faults;
}

// The counters see what a marked thread does, and only that.
TEST(RenderPathCounts, CountWhatAMarkedThreadDoes) {
  if (!testing::render_path_counted()) GTEST_SKIP() << "a sanitizer build: allocations and locks are not counted";
  const RenderPathCounts before = testing::render_path_counts();
  std::mutex mutex;
  auto unmarked = std::make_unique<int>(1);
  { std::lock_guard lock(mutex); }
  std::thread([&] {
    core::RenderPathScope render_path;
    auto box = std::make_unique<int>(2);
    std::lock_guard lock(mutex);
    if (mutex.try_lock()) mutex.unlock();  // never succeeds; try-locks do not count anyway
  }).join();
  EXPECT_EQ(testing::render_path_counts() - before, (RenderPathCounts{1, 1, 1}));
}

TEST(EngineServerRenderPath, ADJSetAllocatesFreesAndLocksNothingOnTheRenderPath) {
  testing::hide_other_sound_servers();
  testing::PulseServer server;
  server.use_in_this_process();
  PortAudioSystem system;
  Engine engine(256, system);
  ASSERT_TRUE(engine.set_devices("alsa:lorvane_master", "alsa:lorvane_phones").ok());
  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().master_callbacks >= 40; }));
  const std::uint32_t rate = engine.device_rate();

  // Everything the set needs is made here, before the counting starts.
  const auto first = test::tone(440, 20.0, 44100), second = test::tone(660, 20.0, 48000);
  const auto third = test::tone(550, 10.0, 44100);
  const auto vocals = test::tone(880, 20.0, 44100, 0.1f), drums = test::tone(110, 20.0, 44100, 0.1f);
  const auto bass = test::tone(55, 20.0, 44100, 0.1f), other = test::tone(330, 20.0, 44100, 0.1f);
  const auto hit = std::make_shared<const decode::Track>(test::tone_track(2000, 0.2, 44100));
  const auto loop = std::make_shared<const decode::Track>(test::tone_track(1000, 0.5, 48000));
  auto echo = fx::Fx::create("echo", rate), reverb = fx::Fx::create("reverb", rate);
  auto flanger = fx::Fx::create("flanger", rate);

  Session s{engine};
  const RenderPathCounts before = testing::render_path_counts();
  const std::uint64_t blocks_before = s.blocks();

  // Two decks, both key-locked at other tempos, both heard on the cue.
  s.send(Command::Attach{0, first, 1});
  s.send(Command::Attach{1, second, 1});
  s.send(Command::Rate{0, 1.06, true});
  s.send(Command::Rate{1, 0.94, true});
  s.send(Command::Pitch{1, -1.0});
  s.send(Command::CueSend{0, 1.0f});
  s.send(Command::CueSend{1, 0.5f});
  s.send(Command::HeadsetMix{0.5f, 0.5f});
  s.send(Command::Play{0, 2});
  s.send(Command::Play{1, 2});
  s.play_for(400ms);

  // Seeks, a loop, a tempo ride, the strip and the effects.
  for (int i = 0; i < 8; ++i) {
    s.send(Command::Seek{static_cast<std::size_t>(i % 2), 1.0 + 0.7 * i, static_cast<std::uint64_t>(3 + i)});
    s.send(Command::Rate{0, 1.0 + 0.01 * i, true});
    s.play_for(40ms);
  }
  s.send(Command::Loop{0, true, 4.0, 4.5});
  s.send(Command::Mix{0, 1.1f, 3.0f, -2.0f, -6.0f, 15000.0f, 60.0f, 0.9f});
  s.send(Command::SetFx{0, std::move(echo)});
  s.send(Command::FxParams{0, 0.8f, 0.5f, 0.5f});
  s.send(Command::SetFx{1, std::move(reverb)});
  s.play_for(300ms);
  s.send(Command::SetFx{0, std::move(flanger)});  // the echo fades out and goes back
  s.send(Command::FxHit{1, 0.25f});
  s.send(Command::Loop{0, false, 0.0, 0.0});
  s.send(Command::Reverse{1, true});
  s.play_for(200ms);
  s.send(Command::Reverse{1, false});
  s.send(Command::ScrubStart{1, 6.0});
  for (int i = 0; i < 10; ++i) {
    s.send(Command::ScrubMove{1, 6.0 + 0.02 * i});
    s.play_for(10ms);
  }
  s.send(Command::ScrubEnd{1, 20});

  // Stems on deck 0, then back to the plain song.
  s.send(Command::AttachStems{0, first, stems_of(vocals, drums, bass, other)});
  s.send(Command::StemGains{0, {0.0f, 1.0f, 1.0f, 0.5f}});
  s.play_for(300ms);
  s.send(Command::DetachStems{0, first});

  // Sampler hits: a one-shot, a repeating loop on deck 1, one cued on deck 0.
  s.send(Command::SamplerLoad{1, hit});
  s.send(Command::SamplerLoad{2, loop});
  s.send(Command::SamplerGain{1, 0.8f});
  s.send(Command::SamplerVolume{0.7f});
  for (int i = 0; i < 6; ++i) {
    s.send(Command::SamplerPlay{1, 0.0f, std::nullopt, std::nullopt, std::nullopt});
    s.play_for(30ms);
  }
  s.send(Command::SamplerPlay{2, 0.05f, 0.25f, std::size_t{1}, std::nullopt});
  s.send(Command::SamplerPlay{1, 0.0f, std::nullopt, std::nullopt, Command::SamplerCue{0, 12.0}});
  s.play_for(300ms);
  s.send(Command::SamplerStop{2});

  // A new song replaces the one on deck 1 while it plays; then deck 0 unloads.
  s.send(Command::Attach{1, third, 30});
  s.send(Command::Play{1, 31});
  s.send(Command::Volume{0.7f});
  s.send(Command::Limiter{false});
  s.play_for(300ms);
  s.send(Command::Unload{0});
  s.send(Command::Limiter{true});
  s.play_for(200ms);

  const RenderPathCounts during = testing::render_path_counts() - before;
  const Status status = engine.status();
  engine.release();

  // The set really played: a second and more of blocks, both decks moved.
  EXPECT_GT(status.rendered_blocks - blocks_before, rate * 2 / 256);
  EXPECT_TRUE(status.playing[1]);
  EXPECT_GT(status.positions[1], 0.2);
  if (!testing::render_path_counted()) GTEST_SKIP() << "a sanitizer build: allocations and locks are not counted";
  EXPECT_EQ(during.allocations, 0u);
  EXPECT_EQ(during.frees, 0u);
  EXPECT_EQ(during.locks, 0u);
}

// A page fault on the render thread can wait on the memory-map lock that
// every thread mapping memory takes (the page's drawing among them): a deck
// playing key-locked at a moved tempo must not fault pages in as it goes.
TEST(EngineServerRenderPath, KeyLockedPlayingFaultsNoPagesInOnTheRenderThread) {
  testing::hide_other_sound_servers();
  testing::PulseServer server;
  server.use_in_this_process();
  PortAudioSystem system;
  Engine engine(256, system);
  ASSERT_TRUE(engine.set_devices("alsa:lorvane_master", std::nullopt).ok());
  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().master_callbacks >= 40; }));
  const auto render_thread = thread_named(kRenderThreadName);
  ASSERT_TRUE(render_thread);

  Session s{engine};
  s.send(Command::Attach{0, test::tone(440, 30.0, engine.device_rate()), 1});
  s.send(Command::Rate{0, 0.9687, true});
  s.send(Command::Play{0, 2});
  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().positions[0] > 0.5; }));
  const long before = minor_faults_of(*render_thread);
  const std::uint64_t blocks_before = s.blocks();
  s.play_for(8s);
  const long faults = minor_faults_of(*render_thread) - before;
  const std::uint64_t blocks = s.blocks() - blocks_before;
  const Status status = engine.status();
  engine.release();

  EXPECT_GT(blocks, 6u * engine.device_rate() / 256);
  EXPECT_TRUE(status.playing[0]);
  EXPECT_GE(before, 0);
  EXPECT_LT(faults, 16);
}

}  // namespace
}  // namespace lorvane::audio
