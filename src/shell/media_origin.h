#pragma once

// The loopback origin that carries the page's songs to the web view's media
// engine (the server is proxy/media_server/media_server.h, in the program module). The
// launcher opens its socket and makes the run's secret before the page
// loads, so that the first page already gets the script that maps media
// addresses to it, and a content-security policy that lets media load from
// it; the module serves the socket once it is there (the system queues the
// connections meanwhile).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvane::shell {

struct MediaOrigin {
  int socket = -1;  // listening on 127.0.0.1:port
  std::uint16_t port = 0;
  std::string secret;  // 32 lowercase hex digits, new for every run

  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // "127.0.0.1:<port>", the Host value its requests carry
  std::string host() const;
};

// A listening socket on 127.0.0.1 at a port the system picks, and a secret
// from the system's random source; none, with the reason, when either
// cannot be had.
std::optional<MediaOrigin> open_media_origin(std::string& error);

// The script injected into every frame of the page at document start: it
// maps lorvane-api addresses on audio, video and source elements (src
// properties and attributes, markup, new Audio()) to the origin's addresses
// under the secret, and reads them back as lorvane-api addresses.
std::string media_script(const MediaOrigin& media);

// The policy with `origin` added to its media-src sources (and nothing else
// changed); unchanged when it has no media-src directive.
std::string allow_media_from(std::string csp, std::string_view origin);

}  // namespace lorvane::shell
