#pragma once

// Separation runs: the command stems_separate starts one worker thread per
// request; the worker answers from stored stems when it can, and otherwise
// fetches the model, builds the session, reads the song again, separates
// it, writes the four stem files, records them and attaches them to the
// deck. Everything it has to say goes to the page as "stems" events.
//
// Threads: the commands run on the main thread and touch only atomics and two
// per-deck slots of deck::commands::AudioState; each run has its own worker thread
// and, while the session is being built, a ticker thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analysis/models.h"
#include "core/answer.h"
#include "core/app.h"
#include "core/json.h"
#include "deck/commands/state.h"

namespace lorvane::stems {

inline constexpr const char* kModelName = "htdemucs";
inline constexpr const char* kSongGone = "the song's file is gone: load it again";

// The run number of each deck: a run goes on only while its deck's counter
// still equals its own number.
inline std::array<std::atomic<std::uint64_t>, 2> RUNS{};
// The pause request of each deck.
inline std::array<std::atomic<bool>, 2> PAUSED{};

// The payload of the event "stems"; to_json writes every key, in this order,
// with null for an absent value.
struct Event {
  std::uint64_t deck = 0;
  std::optional<std::string> track;
  std::string status;  // "downloading", "preparing", "working", "paused", "ready", "failed"
  float progress = 0.0f;
  float seconds = 0.0f;  // since the run's worker started
  std::optional<float> song_seconds;
  std::optional<std::string> message;
  std::optional<std::string> device;
};
// {"deck", "track", "model": "htdemucs", "status", "progress", "seconds",
//  "song_seconds", "message", "device"}.
Json to_json(const Event& event);

// Where a run gets its model file. The program's are the separation entry of
// the model table and the default patience; tests give their own host.
struct ModelSource {
  models::Model model = models::ALL.by_file(models::SEPARATION);
  models::Patience patience;
};

// Command `stems_separate`: starts a run for the deck's song and answers null
// at once. Errors: "no such deck", "no song on this deck", the poisoned-lock
// text, the text of folder(). The model name is not used: there is one model.
core::Answer stems_separate(const core::AppHandle& app, const std::shared_ptr<deck::commands::AudioState>& state,
                            std::uint64_t deck,
                            const std::string& model, const std::optional<std::string>& track, bool processor,
                            const ModelSource& source = {});

// Commands `stems_cancel` and `stems_pause`; other decks are ignored.
void stems_cancel(std::uint64_t deck);
void stems_pause(std::uint64_t deck, bool paused);

}  // namespace lorvane::stems
