#pragma once

#include <cstdint>

#include "core/args.h"
#include "core/json.h"

namespace lorvane::deck::commands {

// Where a waiting sampler sound starts: when `deck` reaches `seconds`.
//
// JSON: {"deck": 1, "seconds": 12.5} (other keys ignored) or [1, 12.5].
struct SampleCue {
  std::uint64_t deck;
  double seconds;

  // Throws core::TypeMismatch for anything else, a missing key, a value of
  // the wrong type or an array of another length.
  static SampleCue read(const Json& value);

  bool operator==(const SampleCue&) const = default;
};

}  // namespace lorvane::deck::commands

namespace lorvane::core {

template <>
struct ArgReader<deck::commands::SampleCue> {
  static deck::commands::SampleCue read(const Json& v) { return deck::commands::SampleCue::read(v); }
};

}  // namespace lorvane::core
