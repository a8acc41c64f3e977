/*
 * Page commands that talk to the audio engine directly. Each locks state.engine and answers the
 * poisoned-lock failure when that lock is poisoned. Otherwise it forwards to the engine: the
 * status is read, sampler commands go through send, and device changes go to state.open_devices.
 */
#include "deck/commands/device_commands.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "audio/mixer/command.h"

namespace lorvane::deck::commands {

namespace {

using audio::mixer::Command;

// The engine lock is held only for this one send.
lorvane::Status send(AudioState& state, Command command) {
  auto engine = state.engine->lock();
  if (engine.poisoned()) return Failure{kPoisonedLock};
  return (*engine)->send(std::move(command));
}

}  // namespace

lorvane::Result<audio::Status> audio_status(AudioState& state) {
  auto engine = state.engine->lock();
  if (engine.poisoned()) return Failure{kPoisonedLock};
  return (*engine)->status();
}

lorvane::Status audio_set_devices(AudioState& state, const std::string& master, const std::string& headset) {
  // A copy of the engine pointer, so the lock can be dropped at the closing brace below, before
  // the slow device opening.
  std::shared_ptr<audio::Engine> engine;
  {
    auto locked = state.engine->lock();
    if (locked.poisoned()) return Failure{kPoisonedLock};
    engine = *locked;
  }
  // An empty name becomes nullopt, which asks for the default device.
  auto id = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional<std::string>(text); };
  // On the control thread, in order with the closing of earlier releases.
  return state.open_devices(std::move(engine), id(master), id(headset));
}

lorvane::Status sampler_load(AudioState& state, std::uint32_t id, std::uint32_t rate, std::vector<float> samples) {
  auto engine = state.engine->lock();
  if (engine.poisoned()) return Failure{kPoisonedLock};
  auto sound = std::make_shared<audio::decode::Track>();
  sound->samples = std::move(samples);
  sound->rate = rate;
  return (*engine)->send(Command::SamplerLoad{id, std::move(sound)});
}

lorvane::Status sampler_play(AudioState& state, std::uint32_t id, float delay, std::optional<float> period,
                             std::optional<std::uint64_t> deck, std::optional<SampleCue> cue) {
  Command::SamplerPlay play{id, delay, period, std::nullopt, std::nullopt};
  // Out-of-range decks stay none instead of failing the command; deck 2, for example, sends no
  // route.
  if (deck && *deck < kDecks) play.route = *deck;
  if (cue && cue->deck < kDecks) play.cue = Command::SamplerCue{cue->deck, cue->seconds};
  return send(state, std::move(play));
}

lorvane::Status sampler_stop(AudioState& state, std::uint32_t id) { return send(state, Command::SamplerStop{id}); }

lorvane::Status sampler_gain(AudioState& state, std::uint32_t id, float value) {
  // A gain of 1.5 is sent as 1.0, and -0.2 as 0.
  return send(state, Command::SamplerGain{id, std::clamp(value, 0.0f, 1.0f)});
}

lorvane::Status sampler_volume(AudioState& state, float value) {
  return send(state, Command::SamplerVolume{value});
}

}  // namespace lorvane::deck::commands
