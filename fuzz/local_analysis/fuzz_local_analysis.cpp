// The merge of local analysis into the service's JSON answers: the body is
// parsed, its track ids collected, local features filled in (for every other
// id, with features that name the same id again) and the value written back.
// Input: the raw bytes of a service answer's body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "proxy/api_proxy/local_analysis/local_analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorvane::proxy::api_proxy::local_analysis;
  Value value = lorvane::parse_json<Value>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value.is_discarded()) return 0;
  std::vector<std::string> ids;
  if (!rows(value, ids)) return 0;
  FeatureMap features;
  for (std::size_t i = 0; i < ids.size(); i += 2) {
    features[ids[i]] = Value{{"bpm", 120.5}, {"nested", {{"id", ids[i]}}}};
  }
  fill(value, features);
  const std::string text = value.dump();
  // What was written reads back as the same value.
  if (Value::parse(text) != value) __builtin_trap();

  // The playback-analysis query of the same bytes.
  analysis_id(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
