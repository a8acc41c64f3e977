// What the request server reads of the page's requests: the URI's path and
// query, the origin, the playback-analysis id, and the fields forwarded to
// the service. Input: a method line, a URI line, then "name: value" lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/api_proxy.h"
#include "proxy/local_analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorvane::api_proxy;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto next_line = [&rest] {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return std::string(line);
  };
  Request request;
  request.method = next_line();
  request.uri = next_line();
  while (!rest.empty()) {
    std::string line = next_line();
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      request.headers.emplace_back(line, "");
    } else {
      request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
  }

  const std::string path = uri_path(request.uri);
  if (path.empty() || path.front() != '/' || path.find('?') != std::string::npos) __builtin_trap();
  analysis_id(uri_query(request.uri));
  for (const auto& [name, value] : request.headers) origin_allowed(value);

  bool platform = false;
  for (const auto& [name, value] : forward_fields(request)) {
    if (name.find_first_of(std::string_view("\r\n\0: ", 5)) != std::string::npos) __builtin_trap();
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) __builtin_trap();
    if (name == "origin" || name == "referer" || name == "host" || name == "x-lorvane-token") __builtin_trap();
    if (name == "platform") {
      if (platform || value != "desktop") __builtin_trap();
      platform = true;
    }
  }
  if (!platform) __builtin_trap();
  return 0;
}
