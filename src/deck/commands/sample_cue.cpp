/*
 * Reads a SampleCue from JSON, as an object or an array, and throws through value_or_throw on any
 * refusal.
 */
#include "deck/commands/sample_cue.h"

#include "deck/protocol/fields.h"

namespace lorvane::deck::commands {

namespace {

Result<SampleCue> parse(const Json& value) {
  if (!value.is_object() && !value.is_array()) {
    return protocol::refusal("a cue, an object or an array", protocol::wrong_type(value));
  }
  auto fields = value.is_object() ? protocol::Fields::of_object(value, "the cue")
                                  : protocol::Fields::of_array(value, 0, "the cue");
  // The two reads run in this order, which sets an array's positions: deck first, then seconds.
  SampleCue cue{fields.integer("deck"), fields.f64("seconds")};
  if (auto done = fields.finish(); !done) return Failure{done.error()};
  return cue;
}

}  // namespace

SampleCue SampleCue::read(const Json& value) { return protocol::value_or_throw(parse(value)); }

}  // namespace lorvane::deck::commands
