// The launcher's half of the page's media origin: a socket on the loopback
// only, a fresh secret, and a policy that gains that origin for media alone.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "shell/media_origin.h"

namespace lorvane::shell {
namespace {

// Opens two origins one after the other and reads each socket's bound address back with
// getsockname. The address and port must match what the struct reports, the secret must be 32
// lowercase hex digits, and the media script must carry the quoted origin, secret and trailing
// slash.
TEST(MediaOrigin, ListensOnTheLoopbackOnlyWithAFreshSecretEachTime) {
  std::string error;
  auto a = open_media_origin(error);
  auto b = open_media_origin(error);
  ASSERT_TRUE(a && b) << error;
  for (const auto* m : {&*a, &*b}) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(m->socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // getsockname fills the address in network byte order, so ntohl and ntohs turn it to host
    // order before it is compared with INADDR_LOOPBACK and with the stored port.
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(address.sin_port), m->port);
    EXPECT_NE(m->port, 0);
    EXPECT_TRUE(std::regex_match(m->secret, std::regex("[0-9a-f]{32}"))) << m->secret;
    const std::string script = media_script(*m);
    EXPECT_NE(script.find("'" + m->origin() + "/" + m->secret + "/'"), std::string::npos);
  }
  // Both sockets are still open here, so two live listeners are compared.
  EXPECT_NE(a->secret, b->secret);
  EXPECT_NE(a->port, b->port);
  ::close(a->socket);
  ::close(b->socket);
}

// The origin is appended to the end of the media-src value, before its semicolon, and every other
// directive is kept as it was. A name that only ends in media-src (x-media-src) is not matched,
// and a policy without media-src comes back unchanged, with no directive added.
TEST(MediaOrigin, ThePolicyAllowsTheOriginForMediaAndNothingElse) {
  const std::string origin = "http://127.0.0.1:41234";
  struct Case {
    std::string policy, expected;
  };
  for (const auto& c : std::vector<Case>{
           {"default-src 'self'; img-src 'self' blob: lorvane-api:; media-src 'self' blob: lorvane-api:; "
            "connect-src 'self' lorvane-api:; frame-ancestors 'none'",
            "default-src 'self'; img-src 'self' blob: lorvane-api:; media-src 'self' blob: lorvane-api: " + origin +
                "; connect-src 'self' lorvane-api:; frame-ancestors 'none'"},
           {"default-src 'self'; media-src 'self'", "default-src 'self'; media-src 'self' " + origin},
           {"media-src blob:; img-src 'self'", "media-src blob: " + origin + "; img-src 'self'"},
           {"default-src 'self'; x-media-src a", "default-src 'self'; x-media-src a"},
           {"default-src 'self'", "default-src 'self'"},
       }) {
    EXPECT_EQ(allow_media_from(c.policy, origin), c.expected) << c.policy;
  }
}

}  // namespace
}  // namespace lorvane::shell
