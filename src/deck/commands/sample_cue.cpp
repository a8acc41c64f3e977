#include "deck/commands/sample_cue.h"

#include "deck/commands/fields.h"

namespace lorvane::commands {

SampleCue SampleCue::read(const Json& value) {
  if (!value.is_object() && !value.is_array()) {
    detail::refuse("a cue, an object or an array", "invalid type: " + detail::shown(value));
  }
  auto fields =
      value.is_object() ? detail::Fields::of_object(value, "the cue") : detail::Fields::of_array(value, 0, "the cue");
  SampleCue cue{fields.integer("deck"), fields.f64("seconds")};
  fields.finish();
  return cue;
}

}  // namespace lorvane::commands
