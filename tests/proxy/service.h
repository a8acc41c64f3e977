#pragma once

#include <cstdlib>
#include <string>

#include "core/origin.h"
#include "support/fake_http.h"

namespace lorvane::test {

// The fake service on 127.0.0.1, installed as the service's origin for as
// long as it lives. With host "localhost" its subdomains (a.localhost) reach
// it too, which the redirect rules count as the service's own.
struct Service {
  explicit Service(const std::string& host = "127.0.0.1") {
    ::setenv("LORVANE_SERVICE_ORIGIN", server.origin(host).c_str(), 1);
    core::reload_origins();
  }
  ~Service() {
    ::unsetenv("LORVANE_SERVICE_ORIGIN");
    core::reload_origins();
  }
  std::string url(const std::string& host, const std::string& path) const { return server.origin(host) + path; }

  FakeHttp server;
};

}  // namespace lorvane::test
