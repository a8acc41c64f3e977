// The argument reader: a JSON object from the page, every key read as every
// argument type a command takes, required and optional.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"
#include "core/json.h"

using namespace lorvane;

namespace {

template <class T>
void read(const core::Args& args, const std::string& key) {
  try {
    (void)args.get<T>(key);
  } catch (const core::ArgError&) {
  }
  try {
    (void)args.get<std::optional<T>>(key);
  } catch (const core::ArgError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Read as the program reads the page's calls: with the depth limit.
  const Json value = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value.is_discarded()) return 0;
  const core::Args args(value, "fuzz");
  std::vector<std::string> keys{"", "missing"};
  if (value.is_object())
    for (const auto& [key, _] : value.items()) keys.push_back(key);
  for (const auto& key : keys) {
    read<std::string>(args, key);
    read<bool>(args, key);
    read<std::uint64_t>(args, key);
    read<std::uint32_t>(args, key);
    read<std::int64_t>(args, key);
    read<double>(args, key);
    read<float>(args, key);
    read<Json>(args, key);
    read<std::vector<std::uint8_t>>(args, key);
    read<std::vector<std::string>>(args, key);
    read<std::vector<std::int64_t>>(args, key);
    read<std::vector<std::vector<double>>>(args, key);
    try {
      (void)args.channel(key);
    } catch (const core::ArgError&) {
    }
  }
  return 0;
}
