#pragma once

// The server behind the lorvane-api scheme. The smallest form until the
// request server exists.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/app.h"

namespace lorvane::api_proxy {

struct Request {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

struct Response {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Answers one request of the lorvane-api scheme, failures included.
inline Response handle(const core::AppHandle&, const Request&) {
  const std::string text = "not available yet";
  return Response{501,
                  {{"access-control-allow-origin", "*"}},
                  std::vector<std::uint8_t>(text.begin(), text.end())};
}

}  // namespace lorvane::api_proxy
