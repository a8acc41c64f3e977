// The reader of the service's update policy answer ("/api/app/config") and
// the comparison of the versions it names. Input: the raw answer body.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "menu/update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto block = lorvane::menu::update::read_config(body);
  if (block && block->currentVersion) {
    (void)lorvane::menu::update::is_newer(*block->currentVersion, "0.3.9");
    (void)lorvane::menu::update::is_newer("0.3.9", *block->currentVersion);
  }
  // The body itself as a version text.
  (void)lorvane::menu::update::is_newer(body, "1.2.3");
  return 0;
}
