// Stems on a deck: stems_use and attach on an engine without devices.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "deck/commands/device_commands.h"
#include "deck/song/read.h"
#include "deck/commands/message_path.h"
#include "stems/stems.h"
#include "support/audio_fixtures.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace lorvane::stems {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::shared_ptr<const audio::decode::Pcm> pcm(std::size_t frames) {
  audio::decode::Track t;
  t.rate = 44100;
  t.samples.assign(2 * frames, 0.1f);
  return std::make_shared<const audio::decode::Pcm>(audio::decode::Pcm::from_track(t));
}

TEST(StemsUse, AnswersByWhatTheDeckHolds) {
  deck::commands::AudioState state(audio::Engine::create(256));
  EXPECT_EQ(stems_use(state, 2, true, false).error(), deck::commands::kNoSuchDeck);
  EXPECT_EQ(stems_use(state, 0, true, false).error(), kNoStemsLoaded);
  // Off without stems: success, whatever forget says.
  EXPECT_TRUE(stems_use(state, 0, false, false).ok());
  EXPECT_TRUE(stems_use(state, 0, false, true).ok());

  (*state.stems.lock())[0] = deck::commands::DeckStems{pcm(10), {pcm(10), pcm(10), pcm(10), pcm(10)}};
  EXPECT_TRUE(stems_use(state, 0, true, false).ok());
  // Stems but no plain song to go back to.
  EXPECT_EQ(stems_use(state, 0, false, false).error(), kNoSongOnDeck);
  (*state.songs.lock())[0] = pcm(10);
  EXPECT_TRUE(stems_use(state, 0, false, false).ok());
  EXPECT_TRUE((*state.stems.lock())[0].has_value());
  EXPECT_TRUE(stems_use(state, 0, false, true).ok());
  EXPECT_FALSE((*state.stems.lock())[0].has_value());
  EXPECT_EQ(stems_use(state, 0, true, false).error(), kNoStemsLoaded);
  // The other deck was never touched.
  EXPECT_EQ(stems_use(state, 1, true, false).error(), kNoStemsLoaded);
}

// Where a value was freed.
struct FreedOn {
  std::mutex mutex;
  std::optional<std::thread::id> thread;
  std::optional<std::thread::id> get() {
    std::lock_guard lock(mutex);
    return thread;
  }
};

// Forgetting a deck's stems frees them through the state's disposer (the
// runtime's blocking pool in the program), never on the calling thread:
// after a switch back to the plain song, and when there is no song to
// switch back to.
TEST(StemsUse, ForgottenStemsAreFreedOffTheCallingThread) {
  test::TestApp t;
  for (const bool song : {true, false}) {
    SCOPED_TRACE(song ? "with the plain song" : "without a song");
    deck::commands::AudioState state(audio::Engine::create(256));
    state.disposer = core::blocking_disposer(t.runtime);
    auto freed = std::make_shared<FreedOn>();
    audio::decode::Track track;
    track.rate = 44100;
    track.samples.assign(20, 0.1f);
    std::shared_ptr<const audio::decode::Pcm> watched(
        new audio::decode::Pcm(audio::decode::Pcm::from_track(track)), [freed](const audio::decode::Pcm* p) {
          std::lock_guard lock(freed->mutex);
          freed->thread = std::this_thread::get_id();
          delete p;
        });
    (*state.stems.lock())[0] = deck::commands::DeckStems{pcm(10), {std::move(watched), pcm(10), pcm(10), pcm(10)}};
    if (song) (*state.songs.lock())[0] = pcm(10);

    auto used = stems_use(state, 0, false, true);
    EXPECT_EQ(used.ok(), song) << (used ? "" : used.error());
    EXPECT_FALSE((*state.stems.lock())[0].has_value());
    ASSERT_TRUE(test::wait_for(5s, [&] { return freed->get().has_value(); }));
    EXPECT_NE(*freed->get(), std::this_thread::get_id());
  }
}

TEST(StemsAttach, FailsOnTheFirstUnreadableOrUndecodableStem) {
  test::TestApp t;
  auto state = std::make_shared<deck::commands::AudioState>(audio::Engine::create(256));
  t.app->manage(state);
  test::TempDir dir;
  auto missing = attach(t.app, state->engine, 0, dir.path());
  EXPECT_EQ(missing.error(), "No such file or directory");
  for (auto name : kStemNames) ASSERT_TRUE(write_wav(dir / (std::string(name) + ".wav"), {{0.1f}, {0.1f}}));
  std::ofstream(dir / "bass.wav") << "not audio";
  auto broken = attach(t.app, state->engine, 0, dir.path());
  EXPECT_FALSE(broken);
  EXPECT_FALSE((*state->stems.lock())[0].has_value());
}

}  // namespace
}  // namespace lorvane::stems
