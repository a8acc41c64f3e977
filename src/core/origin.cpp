/*
 * Builds the program's three origins from the build's domains, and lets an environment variable
 * replace one only with an origin that parse_loopback_origin accepts. That parser strips the
 * scheme and one trailing slash, splits host from port (a bracketed IPv6 host keeps its brackets),
 * checks the port's digits and range, then lowercases the host and requires it to be loopback.
 * join and covers_host then work only on the stored text and host.
 */
#include "core/origin.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#ifndef LORVANE_SERVICE_DOMAIN_TEXT
// The build may define these macros; these texts are used when it does not.
#define LORVANE_SERVICE_DOMAIN_TEXT "lorvane.app"
#endif
#ifndef LORVANE_MODEL_HOST_TEXT
#define LORVANE_MODEL_HOST_TEXT "models.lorvane.app"
#endif
#ifndef LORVANE_UPDATE_HOST_TEXT
#define LORVANE_UPDATE_HOST_TEXT "files.lorvane.app"
#endif

namespace lorvane::core {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  // The size test keeps a bare ".localhost", exactly the 10-byte suffix, from counting.
  if (host.size() > 10 && host.ends_with(".localhost")) return true;
  // Only this spelling of IPv6 loopback is accepted; "[0:0:0:0:0:0:0:1]" is refused, since AF_INET
  // parsing fails on it too.
  if (host == "[::1]") return true;
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) == 1) {
    // inet_pton accepts only the dotted quad; the first byte says loopback.
    return (ntohl(addr.s_addr) >> 24) == 127;
  }
  return false;
}

Origin https_origin(std::string_view host) {
  Origin o;
  o.scheme = "https";
  o.host = lower(host);
  o.text = "https://" + o.host;
  return o;
}

Origin from_env(const char* variable, std::string_view built_in) {
  const char* value = std::getenv(variable);
  // An empty variable counts as unset and silently gives the built-in origin.
  if (value && *value) {
    if (auto test = parse_loopback_origin(value)) return *test;
    std::fprintf(stderr, "[origin] %s ignored: only a loopback origin may replace the built-in one\n", variable);
  }
  return https_origin(built_in);
}

}  // namespace

std::optional<std::string> Origin::join(std::string_view path) const {
  // Example: "/api/songs" joins; "api/songs" and "//host/x" give none.
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return std::nullopt;
  for (char c : path) {
    // Spaces, control bytes and DEL anywhere in the path give none.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return text + std::string(path);
}

bool Origin::covers_host(std::string_view other) const {
  if (other == host) return true;
  // Example: host "example.com" covers "a.example.com" but not "badexample.com", whose byte before
  // the suffix is not a dot.
  return other.size() > host.size() + 1 && other.ends_with(host) && other[other.size() - host.size() - 1] == '.';
}

std::optional<Origin> parse_loopback_origin(std::string_view text) {
  Origin o;
  std::string_view rest;
  if (text.starts_with("http://")) {
    o.scheme = "http";
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    o.scheme = "https";
    rest = text.substr(8);
  } else {
    return std::nullopt;
  }
  if (rest.ends_with("/")) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  std::string_view host = rest, port;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The host keeps its brackets so that "[::1]" matches is_loopback_host.
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  // At most five digits keeps atoi within range; "99999" passes the digit check and fails the
  // 65535 one.
  if (port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (!port.empty() && std::atoi(std::string(port).c_str()) > 65535) return std::nullopt;
  for (char c : host) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '[' || c == ']' ||
                    c == ':';
    if (!ok) return std::nullopt;
  }
  o.host = lower(host);
  if (!is_loopback_host(o.host)) return std::nullopt;
  // The port text is kept as written, so "080" stays "080".
  o.text = o.scheme + "://" + o.host + (port.empty() ? "" : ":" + std::string(port));
  return o;
}

Origins Origins::built_in() {
  return {https_origin(LORVANE_SERVICE_DOMAIN_TEXT), https_origin(LORVANE_MODEL_HOST_TEXT),
          https_origin(LORVANE_UPDATE_HOST_TEXT)};
}

Origins Origins::from_environment() {
  return {from_env("LORVANE_SERVICE_ORIGIN", LORVANE_SERVICE_DOMAIN_TEXT),
          from_env("LORVANE_MODEL_ORIGIN", LORVANE_MODEL_HOST_TEXT),
          from_env("LORVANE_UPDATE_ORIGIN", LORVANE_UPDATE_HOST_TEXT)};
}

}  // namespace lorvane::core
