/*
 * Runs AudioState's control thread and tears down deck state. Device changes go to control_ as
 * messages, which the on() overloads handle one after another. open_devices and settle wait on a
 * promise that the message carries. Once control_ has stopped, a message is handled on the
 * caller's thread instead.
 */
#include "deck/commands/state.h"

#include <pthread.h>

#include <cstdio>
#include <future>
#include <utility>

namespace lorvane::deck::commands {

AudioState::AudioState(std::shared_ptr<audio::Engine> e)
    : engine(std::make_shared<EngineLock>(e)),
      disposer(e ? e->disposer() : core::Disposer{}),
      control_("engine control", [this](ControlMessage& m) { std::visit([this](auto& k) { on(k); }, m); },
               [](const std::string& text) { std::fprintf(stderr, "[audio] %s\n", text.c_str()); }) {
  control_.post(Start{});
}

AudioState::~AudioState() { stop(); }

void AudioState::control(ControlMessage message) {
  // post fails once control_ has stopped; the message is then handled here, on the caller's
  // thread.
  if (control_.post(message)) return;
  std::visit([this](auto& k) { on(k); }, message);
}

lorvane::Status AudioState::open_devices(std::shared_ptr<audio::Engine> engine, std::optional<std::string> master,
                                         std::optional<std::string> headset) {
  auto answer = std::make_shared<std::promise<lorvane::Status>>();
  auto opened = answer->get_future();
  control(OpenDevices{std::move(engine), std::move(master), std::move(headset), std::move(answer)});
  return opened.get();
}

void AudioState::close_outputs(std::shared_ptr<audio::Engine> engine) { control(CloseOutputs{std::move(engine)}); }

void AudioState::settle() {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  control(Settle{std::move(done)});
  // Messages run in order, so once Settle's promise is set, every change queued before it is done.
  ran.wait();
}

void AudioState::on(Start) { pthread_setname_np(pthread_self(), "lorvane-control"); }

void AudioState::on(OpenDevices& open) {
  try {
    open.answer->set_value(open.engine->set_devices(std::move(open.master), std::move(open.headset)));
  } catch (...) {
    open.answer->set_exception(std::current_exception());
  }
}

void AudioState::on(CloseOutputs& close) { close.engine->close_outputs(); }

void AudioState::on(Settle& asked) { asked.done->set_value(); }

namespace {

// Wakes a report thread that sleeps on the engine's meters, so that it sees
// that its epoch has ended.
void wake_reports(AudioState& state) {
  auto engine = state.engine->lock();
  if (*engine) (*engine)->meters()->wake_reader();
}

}  // namespace

void AudioState::stop() {
  report_epoch->fetch_add(1);
  // This wakes a report thread parked on the meters so that it sees the new epoch, and join_all
  // does not wait on a parked thread.
  wake_reports(*this);
  reports.join_all();
  control_.stop(true);
}

std::uint64_t AudioState::supersede(std::size_t deck) {
  if (deck >= kDecks) return 0;
  // For a generation of 4, the generation becomes 5 and 5 is returned; decks past 1 answer 0 and
  // change nothing.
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
  wake_reports(state);
  {
    auto desk = state.desk->lock();
    if (!desk.poisoned()) *desk = desk::Desk{};
  }
  for (std::size_t deck = 0; deck < kDecks; ++deck) {
    // Because staging is held while superseding, a load that already checked its generation
    // finishes storing first, and any later check sees that it is stale.
    std::lock_guard staging(state.staging[deck]);
    state.supersede(deck);
  }
  forget_song(state, 0);
  forget_song(state, 1);
  std::shared_ptr<audio::Engine> outputs;
  {
    auto engine = state.engine->lock();
    if (engine.poisoned() || !*engine) return;
    outputs = *engine;
    (*engine)->clear();
  }
  // A device being opened holds the engine's outputs until it is open: the
  // close waits for it there, not here.
  state.close_outputs(std::move(outputs));
}

}  // namespace lorvane::deck::commands
