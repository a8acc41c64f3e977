#include "shell/media_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace lorvane::shell {

namespace {

// Maps the page's media addresses; __MEDIA_BASE__ is the origin and the
// secret ("http://127.0.0.1:<port>/<secret>/").
constexpr const char* kMediaScript = R"JS((function () {
  'use strict';
  if (window.__lorvaneMedia) return;
  Object.defineProperty(window, '__lorvaneMedia', { value: true });
  var from = 'lorvane-api://localhost/';
  var to = '__MEDIA_BASE__';

  function map(value) {
    var text = String(value);
    return text.slice(0, from.length).toLowerCase() === from ? to + text.slice(from.length) : text;
  }
  function unmap(text) {
    return typeof text === 'string' && text.slice(0, to.length) === to ? from + text.slice(to.length) : text;
  }
  function isMedia(node) {
    return node instanceof HTMLMediaElement || node instanceof HTMLSourceElement;
  }

  [HTMLMediaElement.prototype, HTMLSourceElement.prototype].forEach(function (proto) {
    var own = Object.getOwnPropertyDescriptor(proto, 'src');
    if (!own || !own.set) return;
    Object.defineProperty(proto, 'src', {
      configurable: true,
      enumerable: own.enumerable,
      get: function () { return unmap(own.get.call(this)); },
      set: function (value) { own.set.call(this, map(value)); }
    });
    var current = Object.getOwnPropertyDescriptor(proto, 'currentSrc');
    if (current && current.get) {
      Object.defineProperty(proto, 'currentSrc', {
        configurable: true,
        enumerable: current.enumerable,
        get: function () { return unmap(current.get.call(this)); }
      });
    }
  });

  var setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    if (isMedia(this) && String(name).toLowerCase() === 'src') value = map(value);
    return setAttribute.call(this, name, value);
  };

  var NativeAudio = window.Audio;
  if (NativeAudio) {
    var Audio = function Audio(src) {
      return arguments.length && src !== undefined ? new NativeAudio(map(src)) : new NativeAudio();
    };
    Audio.prototype = NativeAudio.prototype;
    window.Audio = Audio;
  }

  // Elements from markup, innerHTML and the like.
  function fix(node) {
    if (!isMedia(node)) return;
    var src = node.getAttribute('src');
    if (src !== null && map(src) !== src) setAttribute.call(node, 'src', map(src));
  }
  new MutationObserver(function (records) {
    records.forEach(function (r) {
      if (r.type === 'attributes') return fix(r.target);
      r.addedNodes.forEach(function (node) {
        fix(node);
        if (node.querySelectorAll) Array.prototype.forEach.call(node.querySelectorAll('audio,video,source'), fix);
      });
    });
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['src'] });
})();
)JS";

// Turns an errno value into its system message through the generic category.
std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::string MediaOrigin::origin() const { return "http://" + host(); }

std::string MediaOrigin::host() const { return "127.0.0.1:" + std::to_string(port); }

std::optional<MediaOrigin> open_media_origin(std::string& error) {
  unsigned char random[16];
  std::size_t got = 0;
  // getrandom() may return fewer bytes than asked, so it is called until all 16 are filled; an
  // EINTR retries, and any other failure ends with an error.
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "no random secret: " + system_text(errno);
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  MediaOrigin media;
  static constexpr char kHex[] = "0123456789abcdef";
  // High nibble first, two characters per byte: 0xa7 gives "a7", so 16 bytes give a 32-character
  // secret.
  for (unsigned char b : random) {
    media.secret.push_back(kHex[b >> 4]);
    media.secret.push_back(kHex[b & 15]);
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "no socket: " + system_text(errno);
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname() then reads back into address.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno still holds the failure of whichever of bind, listen or getsockname failed, since it
    // is read before close().
    error = "no listener on 127.0.0.1: " + system_text(errno);
    ::close(fd);
    return std::nullopt;
  }
  // The caller takes ownership of the listening descriptor.
  media.socket = fd;
  // The port comes back in network byte order and is turned to host order.
  media.port = ntohs(address.sin_port);
  return media;
}

std::string media_script(const MediaOrigin& media) {
  std::string script = kMediaScript;
  const std::string marker = "__MEDIA_BASE__";
  script.replace(script.find(marker), marker.size(), media.origin() + "/" + media.secret + "/");
  return script;
}

std::string allow_media_from(std::string csp, std::string_view origin) {
  constexpr std::string_view kDirective = "media-src ";
  std::size_t at = csp.find(kDirective);
  // A match counts only at the start or after a space or ';', so a longer directive name that
  // merely ends in "media-src " is skipped.
  while (at != std::string::npos && at != 0 && csp[at - 1] != ' ' && csp[at - 1] != ';') {
    at = csp.find(kDirective, at + 1);
  }
  // A policy with no media-src directive comes back unchanged.
  if (at == std::string::npos) return csp;
  std::size_t end = csp.find(';', at);
  if (end == std::string::npos) end = csp.size();
  csp.insert(end, " " + std::string(origin));
  return csp;
}

}  // namespace lorvane::shell
