// The page's call reader: the text of one call as the bridge receives it,
// read into a command name and its arguments (or the failure text), then
// written back and read again, which must give the same call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "shell/dispatcher.h"

using namespace lorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = shell::read_call(text);
  if (!call) {
    if (call.error().empty()) __builtin_trap();
    return 0;
  }
  if (!call->args.is_object()) __builtin_trap();
  const std::string again = Json{{"cmd", call->name}, {"args", call->args}}.dump();
  auto reread = shell::read_call(again);
  if (!reread || reread->name != call->name || reread->args != call->args) __builtin_trap();
  return 0;
}
