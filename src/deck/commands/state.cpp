#include "deck/commands/state.h"

namespace lorvane::commands {

AudioState::AudioState(std::shared_ptr<audio::Engine> e) : engine(std::make_shared<EngineLock>(std::move(e))) {}

std::uint64_t AudioState::supersede(std::size_t deck) {
  if (deck >= kDecks) return 0;
  return load_generation[deck].fetch_add(1) + 1;
}

void forget_song(AudioState& state, std::uint64_t deck) {
  if (deck >= kDecks) return;
  {
    auto songs = state.songs.lock();
    if (!songs.poisoned()) (*songs)[deck].reset();
  }
  {
    auto stems = state.stems.lock();
    if (!stems.poisoned()) (*stems)[deck].reset();
  }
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
  auto engine = state.engine->lock();
  if (!engine.poisoned() && *engine) (*engine)->release();
}

}  // namespace lorvane::commands
