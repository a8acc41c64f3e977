#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine.h"
#include "deck/commands/sample_cue.h"
#include "deck/commands/state.h"
#include "core/result.h"

// The page's commands that reach the engine without passing the desk: the
// output devices, the engine's status, releasing everything and the
// sampler. Each locks the engine only for its own call; a poisoned engine
// lock answers the poisoned-lock text. Opening devices, which may take
// seconds, holds the engine lock only to find the engine: the status, deck
// messages and sampler commands answer meanwhile (their commands wait on the
// ring for the new render thread).
//
// Threads: any control thread; audio_set_devices not on the page's thread.

namespace lorvane::deck::commands {

lorvane::Result<audio::Status> audio_status(AudioState& state);

// Empty texts mean no choice: the engine opens its default device. A task's
// call: it waits for the devices, which open on the engine's control thread
// after every device change asked for before.
lorvane::Status audio_set_devices(AudioState& state, const std::string& master, const std::string& headset);

// Queues a sampler sound made of `samples` (interleaved stereo) at `rate`.
lorvane::Status sampler_load(AudioState& state, std::uint32_t id, std::uint32_t rate, std::vector<float> samples);

// A route deck or cue deck other than 0 and 1 is sent as none.
lorvane::Status sampler_play(AudioState& state, std::uint32_t id, float delay, std::optional<float> period,
                             std::optional<std::uint64_t> deck, std::optional<SampleCue> cue);
lorvane::Status sampler_stop(AudioState& state, std::uint32_t id);
// `value` clamped to 0..1.
lorvane::Status sampler_gain(AudioState& state, std::uint32_t id, float value);
lorvane::Status sampler_volume(AudioState& state, float value);

}  // namespace lorvane::deck::commands
