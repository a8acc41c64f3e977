// The sample cue reader: JSON text from the page, read as one cue and as the
// list that sampler_play takes.

#include <cstddef>
#include <cstdint>

#include "core/args.h"
#include "core/json.h"
#include "deck/commands/sample_cue.h"

using namespace lorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json value = Json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  try {
    (void)deck::commands::SampleCue::read(value);
  } catch (const core::TypeMismatch&) {
  }
  try {
    (void)core::ArgReader<std::vector<deck::commands::SampleCue>>::read(value);
  } catch (const core::TypeMismatch&) {
  }
  return 0;
}
