#pragma once

// An AudioState over a real engine with no device open: commands wait on
// the engine's ring until a test applies them to the mixer itself.

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/engine.h"
#include "deck/protocol/message.h"
#include "deck/commands/state.h"
#include "core/json.h"

namespace lorvane::deck_test {

using deck::commands::AudioState;
using deck::protocol::Message;
using deck::commands::SharedPcm;

// A one-second stereo song of `frames` frames at 44100 Hz, all at `level`.
inline SharedPcm song(std::size_t frames = 44100, std::int16_t level = 1000) {
  auto pcm = std::make_shared<audio::decode::Pcm>();
  pcm->samples.assign(frames * 2, level);
  pcm->rate = 44100;
  pcm->scale = 1.0f / 32767.0f;
  return pcm;
}

inline Message msg(const Json& json) { return Message::read(json); }

inline std::vector<Message> msgs(const Json& list) {
  std::vector<Message> out;
  for (const auto& j : list) out.push_back(Message::read(j));
  return out;
}

struct Rig {
  Rig() = default;
  // Around an engine of the test's own (its disposer already set).
  explicit Rig(std::shared_ptr<audio::Engine> e) : engine(std::move(e)), state(engine) {}

  std::shared_ptr<audio::Engine> engine = audio::Engine::create(256);
  AudioState state{engine};

  // Applies every queued command, as the render thread would at a block.
  void apply() { engine->mixer()->lock()->apply(); }
  const audio::mixer::Channel& channel(std::size_t deck) { return engine->mixer()->lock()->channel(deck); }
};

}  // namespace lorvane::deck_test
