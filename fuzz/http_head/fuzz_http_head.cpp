// The readers of HTTP answers from the service: the head, line by line, with
// its status and fields; content lengths; the status inside a fetch's error
// text; a request URI's path; and the audio type sniffed from a body's first
// bytes. Input: the raw bytes of an answer's head (lines split at "\n").

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proxy/api_proxy/ranges.h"
#include "proxy/http/head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorvane::proxy;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  http::HeadReader head;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    head.line(line);
    http::parse_status_line(line);
    http::parse_header_line(line);
  }
  if (head.complete()) {
    if (head.status() < 100 || head.status() > 999) __builtin_trap();
    for (const auto& [name, value] : head.headers()) {
      if (name.empty()) __builtin_trap();
    }
    if (auto length = http::find_header(head.headers(), "content-length")) http::parse_content_length(*length);
  }
  http::parse_u64(text);
  if (auto status = http::status_of_error(text); status && *status > 65535) __builtin_trap();
  api_proxy::path_with_query(text);
  api_proxy::audio_type(std::span<const std::uint8_t>(data, size));
  return 0;
}
