#pragma once

#include <optional>
#include <string>
#include <string_view>

// The web origins the program talks to: the service (its API and songs), the
// model host and the update file host. Each is fixed at build time; for tests
// only, an environment variable replaces it, and only with a loopback
// address:
//   LORVANE_SERVICE_ORIGIN, LORVANE_MODEL_ORIGIN, LORVANE_UPDATE_ORIGIN
// such as "http://127.0.0.1:8123". Any other value is ignored with a log line.
// Nothing here touches TLS checking.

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

// Each answers a copy, so that a reload by a test never changes an origin
// under a caller on another thread.
// The service's web origin: "https://" + the build's service domain, or the
// loopback test origin of LORVANE_SERVICE_ORIGIN.
Origin service_origin();
// The model host's origin (LORVANE_MODEL_ORIGIN for tests).
Origin model_origin();
// The update file host's origin (LORVANE_UPDATE_ORIGIN for tests).
Origin update_origin();

// Reads the three origins again from the environment; for tests that change
// the variables inside one process.
void reload_origins();

}  // namespace lorvane::core
