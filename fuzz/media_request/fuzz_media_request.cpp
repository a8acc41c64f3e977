// What the media origin reads of a request from the loopback: its head, and
// the checks of Host, method and secret before anything is looked up.
// Input: the bytes of a request head.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "proxy/media_server/media_server.h"

// Parses the bytes as a request head and, when one is read, checks its shape: a method, a target
// of printable ASCII starting with a slash, and header names and values without line breaks. It
// then admits the head against a fixed host and secret. An admitted path requires GET or HEAD,
// exactly one matching host header and a target under the secret's folder; a refusal must be 403,
// 404 or 405. Any broken rule traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorvane::proxy::media_server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto head = parse_head(text);
  if (!head) return 0;
  if (head->method.empty() || !head->target.starts_with('/')) __builtin_trap();
  for (char c : head->target) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) __builtin_trap();
  }
  for (const auto& [name, value] : head->headers) {
    // The explicit length of 5 keeps the NUL in the set, where a plain C string would end before
    // it.
    if (name.empty() || name.find_first_of(std::string_view("\r\n\0: ", 5)) != std::string::npos) __builtin_trap();
    if (value.find_first_of(std::string_view("\r\n", 2)) != std::string::npos) __builtin_trap();
  }

  const Access access{"127.0.0.1:40000", "0123456789abcdef0123456789abcdef"};
  const auto admitted = admit(access, *head);
  if (const auto* path = std::get_if<std::string>(&admitted)) {
    if (!path->starts_with('/')) __builtin_trap();
    if (head->method != "GET" && head->method != "HEAD") __builtin_trap();
    // Counting rather than finding means two Host headers fail the check even when both match.
    int hosts = 0;
    for (const auto& [name, value] : head->headers) {
      if (name != "host") continue;
      ++hosts;
      if (value != access.host) __builtin_trap();
    }
    if (hosts != 1) __builtin_trap();
    if (!head->target.starts_with("/" + access.secret + "/")) __builtin_trap();
  } else {
    const auto status = std::get<lorvane::proxy::api_proxy::Response>(admitted).status;
    if (status != 403 && status != 404 && status != 405) __builtin_trap();
  }
  return 0;
}
