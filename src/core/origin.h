#pragma once

#include <optional>
#include <string>
#include <string_view>

// The web origins the program talks to: the service (its API and songs), the
// model host and the update file host. Each is fixed at build time; for tests
// only, an environment variable read once at the program's start replaces it,
// and only with a loopback address:
//   LORVANE_SERVICE_ORIGIN, LORVANE_MODEL_ORIGIN, LORVANE_UPDATE_ORIGIN
// such as "http://127.0.0.1:8123". Any other value is ignored with a log line.
// The application holds its origins (core::App::origins()); tests in the
// same process give theirs to the application they make. Nothing here
// touches TLS checking.

namespace lorvane::core {

struct Origin {
  std::string scheme;  // "https", or "http" for a loopback test origin
  std::string host;    // the domain (or loopback host), no port, lower case
  std::string text;    // scheme://host[:port], no trailing slash

  // The origin followed by a request path, which must begin with "/" (so that
  // no "@host" or "//host" can change where the request goes). None otherwise.
  std::optional<std::string> join(std::string_view path) const;

  // True when `host` is this origin's host or a subdomain of it ("." + host
  // at its end); byte-exact on the host text.
  bool covers_host(std::string_view host) const;
};

// A test origin: http or https, a loopback host (127.0.0.0/8, [::1],
// localhost, *.localhost), an optional port and nothing else. None when the
// text is anything else.
std::optional<Origin> parse_loopback_origin(std::string_view text);

// The three origins of an application.
struct Origins {
  Origin service;  // the service's API and songs
  Origin models;   // the model host
  Origin updates;  // the update file host

  // The build's own: "https://" + each built-in domain.
  static Origins built_in();
  // The built-in ones, each replaced by the loopback test origin of its
  // environment variable when one is set (see the top).
  static Origins from_environment();
};

}  // namespace lorvane::core
