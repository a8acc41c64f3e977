// The check of the program module's file before it is loaded: its first
// bytes, against file lengths shorter than, equal to and longer than them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "shell/module_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> head(data, size);
  for (std::uint64_t length : {std::uint64_t{size}, std::uint64_t{size / 2}, std::uint64_t{size} + 4096,
                               ~std::uint64_t{0}}) {
    (void)lorvane::shell::cut_short(head, length);
  }
  return 0;
}
