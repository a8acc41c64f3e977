#pragma once

#include <array>
#include <cstdint>

#include "deck/commands/state.h"
#include "core/channel.h"
#include "core/json.h"
#include "core/result.h"

// Meter reports: deck positions and levels pushed to the page about every
// 33 ms while they change.
//
// Threads: audio_subscribe on any control thread; each report runs on a thread
// of AudioState::reports and reads only the engine's meters.

namespace lorvane::deck::commands {

struct DeckReport {
  double position = 0.0;  // seconds, as the mixer last wrote it
  std::uint64_t seq = 0;
  std::uint64_t ended_seq = 0;
  float peak = 0.0f;      // after the channel fader, since the previous tick
  float pre_peak = 0.0f;  // before the channel fader, since the previous tick

  // Floats compare as floats: a NaN always differs.
  bool operator==(const DeckReport&) const = default;
};

struct Report {
  std::array<DeckReport, 2> decks;
  float master_peak = 0.0f;

  bool operator==(const Report&) const = default;
};

// {"decks":[{"position","seq","ended_seq","peak","pre_peak"},...],"master_peak"},
// floats as their shortest text (0.1f as 0.1).
Json to_json(const Report& report);

// When no report thread can be started: the state has stopped, or the
// system has no thread to give.
inline constexpr const char* kReportsStopped = "meter reports: no thread to send them";

// Starts a report thread (one of state.reports) that sends on `on_report`
// until the next subscription, the next release, the state's stop, or a
// failed send. The first report goes out after one tick whatever it holds;
// later ones only when a value changed. Errors: the poisoned-lock text, when
// the engine's lock is; kReportsStopped.
lorvane::Status audio_subscribe(AudioState& state, core::Channel on_report);

}  // namespace lorvane::deck::commands
