#pragma once

// Separation runs: a stems_separate request starts a run on a thread of the
// stems service (stems/service.h); the run answers from stored stems when it
// can, and otherwise fetches the model, builds the session, reads the song
// again, separates it, writes the four stem files, records them and attaches
// them to the deck. Everything it has to say goes to the page as "stems"
// events.

#include <cstdint>
#include <optional>
#include <string>

#include "analysis/models/models.h"
#include "core/json.h"

namespace lorvane::stems {

inline constexpr const char* kModelName = "htdemucs";
inline constexpr const char* kSongGone = "the song's file is gone: load it again";

// The payload of the event "stems"; to_json writes every key, in this order,
// with null for an absent value.
struct Event {
  std::uint64_t deck = 0;
  std::optional<std::string> track;
  std::string status;  // "downloading", "preparing", "working", "paused", "ready", "failed"
  float progress = 0.0f;
  float seconds = 0.0f;  // since the run's thread started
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
  analysis::models::Model model = analysis::models::ALL.by_file(analysis::models::SEPARATION);
  analysis::models::Patience patience;
};

// What one stems_separate request asks. The model name the page sends is not
// kept: there is one model.
struct Request {
  std::uint64_t deck = 0;
  std::optional<std::string> track;
  bool processor = false;  // separate anew on the processor, stored stems or not
  ModelSource source;
};

}  // namespace lorvane::stems
