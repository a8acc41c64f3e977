// The reader of the download queue file: any bytes give either the whole list
// or nothing, and a list read is written, byte for byte as the JSON library
// writes its value, and read back to the same entries.
// The same bytes, read as JSON, also go through the reader of downloads_add
// records.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "proxy/downloads/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto items = proxy::downloads::read_queue(text)) {
    const std::string written = proxy::downloads::queue_text(*items);
    if (written != proxy::downloads::to_json(*items).dump(-1, ' ', false, Json::error_handler_t::replace))
      __builtin_trap();
    auto again = proxy::downloads::read_queue(written);
    if (!again || again->size() != items->size()) __builtin_trap();
    for (std::size_t i = 0; i < items->size(); ++i) {
      const auto& a = (*items)[i];
      const auto& b = (*again)[i];
      if (a.id != b.id || a.source != b.source || a.status != b.status || a.has_art != b.has_art ||
          a.error != b.error)
        __builtin_trap();
      if (proxy::downloads::queue_text(*again) != written) __builtin_trap();
    }
  }
  const Json value = parse_json(text);
  if (!value.is_discarded()) {
    if (value.is_array())
      for (const auto& element : value) proxy::downloads::read_new_item(element);
    proxy::downloads::read_new_item(value);
  }
  return 0;
}
