#include "deck/commands/state.h"

#include <utility>

namespace lorvane::commands {

AudioState::AudioState(std::shared_ptr<audio::Engine> e)
    : engine(std::make_shared<EngineLock>(e)), disposer(e ? e->disposer() : core::Disposer{}) {}

std::uint64_t AudioState::supersede(std::size_t deck) {
  if (deck >= kDecks) return 0;
  return load_generation[deck].fetch_add(1) + 1;
}

void forget_song(AudioState& state, std::uint64_t deck) {
  if (deck >= kDecks) return;
  SharedPcm song;
  std::optional<DeckStems> stems;
  {
    auto songs = state.songs.lock();
    if (!songs.poisoned()) song = std::move((*songs)[deck]);
  }
  {
    auto all = state.stems.lock();
    if (!all.poisoned()) stems = std::exchange((*all)[deck], std::nullopt);
  }
  state.dispose(std::move(song));
  if (stems) state.dispose(std::make_shared<DeckStems>(std::move(*stems)));
}

void release(AudioState& state) {
  state.report_epoch->fetch_add(1);
  {
    auto desk = state.desk->lock();
    if (!desk.poisoned()) *desk = desk::Desk{};
  }
  for (std::size_t deck = 0; deck < kDecks; ++deck) {
    std::lock_guard staging(state.staging[deck]);
    state.supersede(deck);
  }
  forget_song(state, 0);
  forget_song(state, 1);
  std::shared_ptr<audio::Engine> outputs;
  {
    auto engine = state.engine->lock();
    if (!engine.poisoned()) outputs = *engine;
  }
  if (outputs) outputs->close_outputs();
  auto engine = state.engine->lock();
  if (!engine.poisoned() && *engine) (*engine)->release();
}

}  // namespace lorvane::commands
