// The page's thread never waits for a device and never frees a song: opening
// devices holds no lock that the page's commands need, and what deck control
// and the engine let go of goes to the disposer, off the calling thread.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <memory>
#include <thread>

#include "core/dispose.h"
#include "core/runtime.h"
#include "deck/commands/audio_json.h"
#include "deck/commands/device_commands.h"
#include "deck/commands/message_path.h"
#include "deck_rig.h"
#include "support/test_host.h"
#include "support/threads.h"
#include "support/wait.h"

namespace lorvane::deck::commands {
namespace {

using namespace std::chrono_literals;
using deck_test::msg;
using lorvane::test::wait_for;
using testing::TestHost;
using testing::TestSystem;

// How long the page's commands may take while a device opens: they answer
// at once, so this only bounds a busy machine's scheduling.
constexpr auto kPrompt = 50ms;

template <class F>
std::chrono::milliseconds time_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// While `audio_set_devices` spends 2 s opening a device on a task thread,
// the status, deck messages and sampler commands answer at once on the
// page's thread; what they queued plays once the device is open.
TEST(PageThread, CommandsAnswerWhileADeviceTakesTwoSecondsToOpen) {
  auto host = std::make_shared<TestHost>("test");
  auto slow = host->add({.name = "slow", .channels = 4, .sample_rate = 44100, .open_delay = 2000ms});
  host->set_default("slow");
  TestSystem system({host});
  AudioState state(audio::Engine::create(256, system));

  auto opening = std::async(std::launch::async, [&] { return audio_set_devices(state, "test:slow", "test:slow"); });
  ASSERT_TRUE(wait_for(5s, [&] { return slow->opening(); }));

  std::vector<std::pair<const char*, std::function<lorvane::Status()>>> commands = {
      {"audio_status",
       [&]() -> lorvane::Status {
         auto status = audio_status(state);
         if (!status) return Failure{status.error()};
         return {};
       }},
      {"audio_send", [&] { return audio_send(state, msg({{"type", "volume"}, {"value", 0.5}})); }},
      {"sampler_play", [&] { return sampler_play(state, 1, 0.0f, std::nullopt, std::nullopt, std::nullopt); }},
      {"sampler_stop", [&] { return sampler_stop(state, 1); }},
      {"sampler_gain", [&] { return sampler_gain(state, 1, 0.5f); }},
      {"sampler_volume", [&] { return sampler_volume(state, 0.7f); }},
  };
  for (auto& [name, command] : commands) {
    lorvane::Status answer;
    const auto took = time_of([&] { answer = command(); });
    EXPECT_TRUE(answer.ok()) << name;
    EXPECT_LT(took, kPrompt) << name;
  }
  EXPECT_TRUE(slow->opening()) << "the device opened before the commands were timed";
  const auto status = audio_status(state);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(to_json(*status)["master_callbacks"], 0);

  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(opening.get().ok());
  auto engine = *state.engine->lock();
  EXPECT_TRUE(engine->is_open());
  EXPECT_EQ(engine->device_rate(), 44100u);
  // The volume sent meanwhile reaches the mixer with the new render thread.
  ASSERT_TRUE(wait_for(5s, [&] { return engine->timing()->rendered_blocks.load() >= 2; }));
  release(state);
}

// A page load while a device takes long to open: the release returns while
// the device is still opening, and the outputs close on the engine's control
// thread once it is open. A device the new page asks for after the release
// opens after that close, so the new page keeps it.
TEST(PageThread, AReleaseNeverWaitsForADeviceBeingOpened) {
  auto host = std::make_shared<TestHost>("test");
  auto slow = host->add({.name = "slow", .open_delay = 3000ms});
  auto next = host->add({.name = "next"});
  host->set_default("next");
  TestSystem system({host});
  AudioState state(audio::Engine::create(256, system));

  auto opening = std::async(std::launch::async, [&] { return audio_set_devices(state, "test:slow", ""); });
  ASSERT_TRUE(wait_for(5s, [&] { return slow->opening(); }));
  release(state);
  EXPECT_TRUE(slow->opening()) << "the release waited for the device";

  auto reopening = std::async(std::launch::async, [&] { return audio_set_devices(state, "test:next", ""); });
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(opening.get().ok());
  ASSERT_EQ(reopening.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reopening.get().ok());
  state.settle();
  ASSERT_FALSE(slow->ports().empty());
  for (const auto& port : slow->ports()) EXPECT_FALSE(port->open()) << "the released device was not closed";
  ASSERT_NE(next->port(), nullptr);
  EXPECT_TRUE(next->port()->open());
  EXPECT_TRUE((*state.engine->lock())->is_open());

  // At quit the control thread ends; a release then closes on the caller's
  // thread. (Threads the control thread started carry its name until they
  // end: the closing ends them.)
  state.stop();
  release(state);
  EXPECT_FALSE(next->port()->open());
  EXPECT_FALSE((*state.engine->lock())->is_open());
  EXPECT_TRUE(lorvane::test::no_threads_named("lorvane-control"));
}

// A song whose freeing is recorded: the thread that dropped its last
// reference.
struct Freed {
  std::mutex mutex;
  std::optional<std::thread::id> on;
  bool done() {
    std::lock_guard lock(mutex);
    return on.has_value();
  }
};

SharedPcm recorded_song(const std::shared_ptr<Freed>& freed) {
  auto plain = deck_test::song();
  return SharedPcm(new audio::decode::Pcm(*plain), [freed](const audio::decode::Pcm* p) {
    {
      std::lock_guard lock(freed->mutex);
      freed->on = std::this_thread::get_id();
    }
    delete p;
  });
}

// Every road by which a song is let go on the page's thread hands it to the
// blocking pool instead: the trash the next message drains, the song an
// unload forgets, the staged song a newer load replaces, a command the full
// ring refuses, and everything a page load releases.
TEST(PageThread, ReleasedSongsAreFreedOnTheBlockingPool) {
  auto runtime = std::make_shared<core::Runtime>(1, 1);
  struct Case {
    const char* name;
    std::function<void(deck_test::Rig&, SharedPcm)> let_go;  // runs on the page's thread; the song's last reference goes
  };
  const Case cases[] = {
      {"trash drained by a message",
       [](deck_test::Rig& rig, SharedPcm song) {
         rig.engine->stage_song(0, std::move(song));
         ASSERT_TRUE(audio_send(rig.state, msg({{"type", "attach"}, {"deck", 0}, {"seq", 1}})).ok());
         rig.apply();
         ASSERT_TRUE(audio_send(rig.state, msg({{"type", "unload"}, {"deck", 0}})).ok());
         rig.apply();  // the voice hands the song back on the trash ring
         ASSERT_TRUE(audio_send(rig.state, msg({{"type", "volume"}, {"value", 0.5}})).ok());
       }},
      {"forgotten by an unload",
       [](deck_test::Rig& rig, SharedPcm song) {
         rig.state.songs.lock()->at(1) = std::move(song);
         ASSERT_TRUE(audio_send(rig.state, msg({{"type", "unload"}, {"deck", 1}})).ok());
       }},
      {"staged song replaced",
       [](deck_test::Rig& rig, SharedPcm song) {
         auto engine = rig.state.engine->lock();
         (*engine)->stage_song(0, std::move(song));
         (*engine)->stage_song(0, deck_test::song());
       }},
      {"refused by a full ring",
       [](deck_test::Rig& rig, SharedPcm song) {
         for (std::size_t i = 0; i < audio::mixer::kCommandRingSize; ++i) {
           ASSERT_TRUE(sampler_volume(rig.state, 0.5f).ok());
         }
         rig.engine->stage_song(0, std::move(song));
         // The attach's song goes back to the slot; the release frees both.
         EXPECT_FALSE(audio_send(rig.state, msg({{"type", "attach"}, {"deck", 0}, {"seq", 1}})).ok());
         auto refused = rig.engine->take_staged_song(0);
         EXPECT_FALSE(rig.engine->send(audio::mixer::Command::Attach{0, std::move(refused), 2}).ok());
       }},
      {"released at a page load",
       [](deck_test::Rig& rig, SharedPcm song) {
         rig.engine->stage_song(1, song);
         ASSERT_TRUE(rig.engine->send(audio::mixer::Command::Attach{0, std::move(song), 1}).ok());
         rig.apply();
         release(rig.state);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto freed = std::make_shared<Freed>();
    {
      auto engine = audio::Engine::create(256);
      engine->set_disposer(core::blocking_disposer(runtime));
      deck_test::Rig rig(engine);
      c.let_go(rig, recorded_song(freed));
      ASSERT_TRUE(wait_for(5s, [&] { return freed->done(); }));
    }
    std::lock_guard lock(freed->mutex);
    EXPECT_NE(*freed->on, std::this_thread::get_id());
  }
  runtime->shutdown();
}

}  // namespace
}  // namespace lorvane::deck::commands
