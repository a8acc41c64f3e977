#pragma once

#include <string>

#include "core/origin.h"
#include "support/fake_http.h"

namespace lorvane::test {

// The fake service on 127.0.0.1, whose origins() an application is given as
// its service's. With host "localhost" its subdomains (a.localhost) reach it
// too, which the redirect rules count as the service's own.
struct Service {
  explicit Service(const std::string& host = "127.0.0.1") : host_(host) {}
  std::string url(const std::string& host, const std::string& path) const { return server.origin(host) + path; }
  // The build's origins with this service's in place of the service's.
  core::Origins origins() const { return with_service(server.origin(host_)); }
  // The same with any loopback origin as the service's.
  static core::Origins with_service(const std::string& origin) {
    core::Origins o = core::Origins::built_in();
    o.service = *core::parse_loopback_origin(origin);
    return o;
  }

  FakeHttp server;

 private:
  std::string host_;
};

}  // namespace lorvane::test
