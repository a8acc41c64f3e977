#include "deck/commands/sample_cue.h"

#include "deck/protocol/fields.h"

namespace lorvane::deck::commands {

SampleCue SampleCue::read(const Json& value) {
  if (!value.is_object() && !value.is_array()) {
    protocol::detail::refuse("a cue, an object or an array", protocol::detail::wrong_type(value));
  }
  auto fields = value.is_object() ? protocol::detail::Fields::of_object(value, "the cue")
                                  : protocol::detail::Fields::of_array(value, 0, "the cue");
  SampleCue cue{fields.integer("deck"), fields.f64("seconds")};
  fields.finish();
  return cue;
}

}  // namespace lorvane::deck::commands
