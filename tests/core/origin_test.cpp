/*
 * Checks the origin rules: which texts parse as loopback origins and in what normalized form,
 * which paths may be joined onto an origin, which hosts an origin covers, and that environment
 * variables replace the built-in origins only with loopback ones.
 */
#include <gtest/gtest.h>

#include "core/origin.h"

namespace lorvane::core {
namespace {

TEST(OriginTest, OnlyLoopbackTestOriginsAreAccepted) {
  struct Case {
    const char* text;
    const char* origin;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"https://127.8.9.10", "https://127.8.9.10"},
      {"http://localhost:1/", "http://localhost:1"},
      {"http://api.LOCALHOST:99", "http://api.localhost:99"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://10.0.0.1:80", nullptr},
      {"http://example.com", nullptr},
      {"http://127.0.0.1.example.com", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"http://127.0.0.1:8080/api", nullptr},
      {"http://user@127.0.0.1", nullptr},
      {"http://127.0.0.1:", nullptr},
      {"http://127.0.0.1:99999", nullptr},
      {"http://localhost.evil", nullptr},
      {"", nullptr},
  };
  // Accepted cases compare normalized text: "api.LOCALHOST" comes back lowercased, and
  // "localhost:1/" comes back without its slash.
  for (const auto& c : cases) {
    auto parsed = parse_loopback_origin(c.text);
    if (c.origin) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->text, c.origin) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

TEST(OriginTest, JoinsOnlyPathsAndCoversSubdomains) {
  auto o = *parse_loopback_origin("http://127.0.0.1:9");
  EXPECT_EQ(o.join("/api/x?a=1"), "http://127.0.0.1:9/api/x?a=1");
  // Only a path beginning with one slash joins: "@evil.com" or "//evil.com" after the port would
  // make the URL name another host, and CR/LF is refused.
  EXPECT_FALSE(o.join("@evil.com/api"));
  EXPECT_FALSE(o.join("//evil.com/api"));
  EXPECT_FALSE(o.join("api/x"));
  EXPECT_FALSE(o.join("/a\r\nb"));

  // Made by hand, as its host is not loopback; covers_host takes the host itself or a dotted
  // subdomain of it.
  Origin d{"https", "lorvane.app", "https://lorvane.app"};
  EXPECT_TRUE(d.covers_host("lorvane.app"));
  EXPECT_TRUE(d.covers_host("cdn.lorvane.app"));
  EXPECT_FALSE(d.covers_host("evillorvane.app"));
  EXPECT_FALSE(d.covers_host("lorvane.app.evil"));
  EXPECT_FALSE(d.covers_host(".lorvane.app"));
}

TEST(OriginTest, EnvironmentReplacesOnlyWithLoopback) {
  setenv("LORVANE_SERVICE_ORIGIN", "http://127.0.0.1:5555", 1);
  setenv("LORVANE_MODEL_ORIGIN", "https://models.example.com", 1);
  // Read between setenv and unsetenv so that later calls see no override.
  const Origins read = Origins::from_environment();
  unsetenv("LORVANE_SERVICE_ORIGIN");
  unsetenv("LORVANE_MODEL_ORIGIN");
  EXPECT_EQ(read.service.text, "http://127.0.0.1:5555");
  EXPECT_EQ(read.models.text, Origins::built_in().models.text);
  EXPECT_EQ(read.models.scheme, "https");
  EXPECT_NE(read.models.host, "models.example.com");
  EXPECT_EQ(Origins::from_environment().service.text, Origins::built_in().service.text);
  EXPECT_EQ(Origins::built_in().service.scheme, "https");
}

}  // namespace
}  // namespace lorvane::core
