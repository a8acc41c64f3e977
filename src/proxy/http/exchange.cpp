// One request and its redirects: each hop is a transfer of the client, and a
// redirect is followed only where the client's redirect policy allows.

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "proxy/http/transfer.h"

namespace lorvane::proxy::http {

namespace {

struct Address {
  std::string url, scheme, host, port;
};

// Where a location leads from `base` (relative locations resolved); none when
// it is no address.
std::optional<Address> resolve(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Address> out;
  const unsigned flags = CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), flags) == CURLUE_OK) {
    char *url = nullptr, *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &url, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      out = Address{url, lower(scheme), lower(host), port ? port : ""};
    }
    curl_free(url);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

void drop_fields(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& field) {
    const std::string key = lower(field.first);
    return std::find(names.begin(), names.end(), key) != names.end();
  });
}

// Where a redirect answer leads under the policy: the next request, or none
// when the answer itself is the response.
std::optional<Request> redirected(const RedirectPolicy& policy, const Request& request, std::size_t chain,
                                  std::uint16_t status, const Headers& headers) {
  if (status < 300 || status > 399 || chain >= policy.max_chain) return std::nullopt;
  auto location = find_header(headers, "location");
  if (!location || location->empty()) return std::nullopt;
  auto from = resolve(request.url, request.url);
  auto next = resolve(request.url, *location);
  if (!next || !from) return std::nullopt;
  const core::Origin origin = policy.origin ? policy.origin() : core::Origin{};
  if (next->scheme != origin.scheme || !origin.covers_host(next->host)) return std::nullopt;

  Request out = request;
  if (next->host != from->host || next->port != from->port) {
    drop_fields(out.headers, {"cookie", "cookie2", "authorization", "proxy-authorization"});
  }
  const bool to_get = (status == 303 && request.method != "HEAD") ||
                      ((status == 301 || status == 302) && request.method != "GET" && request.method != "HEAD");
  if (to_get) {
    out.method = "GET";
    out.body.clear();
    drop_fields(out.headers, {"content-type", "content-encoding", "content-language", "content-location"});
  }
  out.url = next->url;
  return out;
}

// One request and its redirects, on the client's thread: each hop is a
// transfer; the answer that is no redirect to follow goes to `answered`.
struct Exchange : std::enable_shared_from_this<Exchange> {
  std::shared_ptr<Client::Shared> shared;
  RedirectPolicy policy;
  Request request;
  std::size_t chain = 1;
  std::uint64_t aborts = 0;
  Client::Answered answered;
  std::shared_ptr<Transfer> current;

  void fail(const std::string& error, const std::string& detail) {
    auto done = std::move(answered);
    answered = nullptr;
    if (done) done(Failure{error}, detail);
  }

  // Starts the next hop (client's thread).
  void hop() {
    auto t = std::make_shared<Transfer>();
    t->shared = shared;
    t->request = request;
    t->stall_limit = request.stall_limit;
    t->aborts = aborts;
    if (!t->prepare()) return fail("out of memory for the request", "out of memory for the request");
    current = t;
    t->notify = [self = shared_from_this()] { self->changed(); };
    shared->add(t);
  }

  void changed() {
    auto t = current;
    if (!t) return;
    std::uint16_t status = 0;
    Headers headers;
    {
      std::lock_guard lock(t->mutex);
      if (!t->head_ready && !t->finished) return;
      if (!t->head_ready) {
        const std::string error = t->error.value_or("no answer");
        const std::string detail = t->error_detail.empty() ? error : t->error_detail;
        t->notify = nullptr;
        current.reset();
        return fail(error, detail);
      }
      status = t->head.status();
      headers = t->head.take_headers();
    }
    t->notify = nullptr;
    current.reset();
    if (auto next = redirected(policy, request, chain, status, headers)) {
      // The redirect answer's transfer ends here.
      t->abandon();
      ++chain;
      request = std::move(*next);
      return hop();
    }
    auto done = std::move(answered);
    answered = nullptr;
    if (done) done(Response(status, std::move(headers), request.url, std::move(t)), std::string());
  }
};

}  // namespace

void Client::start(Request request, Answered answered) {
  auto exchange = std::make_shared<Exchange>();
  exchange->shared = shared_;
  exchange->policy = policy_;
  exchange->request = std::move(request);
  exchange->answered = std::move(answered);
  exchange->aborts = shared_->aborts.load();
  if (on_own_thread()) return exchange->hop();
  if (!shared_->post([exchange] { exchange->hop(); })) {
    exchange->fail("the transfer was stopped", "the client has stopped");
  }
}

}  // namespace lorvane::proxy::http
