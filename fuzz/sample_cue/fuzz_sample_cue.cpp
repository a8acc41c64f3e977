// The sample cue reader: JSON text from the page, read as one cue and as the
// list that sampler_play takes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/args.h"
#include "core/json.h"
#include "deck/commands/sample_cue.h"

using namespace lorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Read as the program reads the page's calls: with the depth limit.
  const Json value = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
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
