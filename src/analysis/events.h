#pragma once

// What the analysis queue, its worker and the analysis pipeline share: the
// queue entry and the "analysis" progress event. The pause flag and its
// "analysis-paused" event belong to the analysis service (analysis/queue.h).

#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/json.h"
#include "core/result.h"

namespace lorvane::analysis {

// One entry of the analysis queue.
struct Item {
  std::string id;      // the track id the result is stored under
  std::string source;  // a song source string

  // From a JSON object with the text members "id" and "source" (others are
  // ignored). A missing or non-text member is an error.
  static Result<Item> from_json(const Json& value);
};

// Statuses of the "analysis" event.
inline constexpr std::string_view WAITING = "waiting";
inline constexpr std::string_view WORKING = "working";
inline constexpr std::string_view DONE = "done";
inline constexpr std::string_view FAILED = "failed";

// The payload of the event "analysis".
struct Event {
  std::string id;
  std::string status;
  float progress = 0.0f;
  std::optional<std::string> message;

  // {"id", "status", "progress", "message"} in this order; message null when none.
  Json to_json() const;
};

// Emits one "analysis" event; a failed emission is ignored. Any thread.
void tell(const core::AppHandle& app, std::string_view id, std::string_view status,
          std::optional<std::string> message, float progress);

}  // namespace lorvane::analysis
