#include "proxy/api_proxy/api_proxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <variant>

#include "core/origin.h"
#include "library/art.h"
#include "proxy/api_proxy/local_analysis/local_analysis.h"
#include "proxy/api_proxy/ranges.h"
#include "proxy/api_proxy/request_pool.h"
#include "proxy/downloads/finished.h"
#include "proxy/http/client.h"
#include "proxy/http/head.h"

namespace lorvane::proxy::api_proxy {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kAnalysisPath = "/api/playback/analysis";
constexpr std::string_view kArtPrefix = "/api/local-art/";
constexpr std::string_view kTokenField = "x-lorvane-token";

// The page of the program's own scheme, the http form of it, and the
// interface's development server.
constexpr std::string_view kOrigins[] = {"lorvane://localhost", "http://lorvane.localhost", "http://localhost:1420"};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Response plain(std::uint16_t status, std::string_view body) { return Response{status, {}, bytes_of(body)}; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Visible ASCII as header values use it: the printable characters and the
// space, or tabs.
bool visible_or_tab(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

// A valid header value: no control character but tab, no DEL.
bool header_value(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool breaks_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A field name: one or more token characters.
bool token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The request's fields with their names in lower case.
Fields lower_names(const Fields& fields) {
  Fields out;
  out.reserve(fields.size());
  for (const auto& [name, value] : fields) out.emplace_back(lower(name), value);
  return out;
}

const std::string* field(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

void put(Fields& fields, std::string name, std::string value) {
  std::erase_if(fields, [&](const auto& f) { return lower(f.first) == name; });
  fields.emplace_back(std::move(name), std::move(value));
}

// Fields a proxy never passes on, besides those the Connection field names.
bool hop_by_hop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
      "te",         "trailer",    "transfer-encoding", "upgrade"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The names listed in Connection fields, lower case.
std::vector<std::string> connection_names(const Fields& fields) {
  std::vector<std::string> out;
  for (const auto& [name, value] : fields) {
    if (name != "connection") continue;
    std::size_t from = 0;
    while (from <= value.size()) {
      auto comma = value.find(',', from);
      if (comma == std::string::npos) comma = value.size();
      std::string_view item(value.data() + from, comma - from);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.push_back(lower(item));
      from = comma + 1;
    }
  }
  return out;
}

Fields forward_fields_of(const Fields& fields) {
  static constexpr std::string_view kWithheld[] = {"origin", "cookie", "referer", "platform", "x-lorvane-token",
                                                   "host",   "content-length", "expect", "accept-encoding"};
  const auto listed = connection_names(fields);
  Fields out;
  for (const auto& [name, value] : fields) {
    if (!token(name) || breaks_line(value)) continue;
    if (std::find(std::begin(kWithheld), std::end(kWithheld), name) != std::end(kWithheld)) continue;
    if (hop_by_hop(name) || std::find(listed.begin(), listed.end(), name) != listed.end()) continue;
    out.emplace_back(name, value);
  }
  out.emplace_back("platform", "desktop");
  if (const std::string* t = field(fields, kTokenField); t && visible_or_tab(*t)) {
    out.emplace_back("cookie", "token=" + *t);
  }
  return out;
}

// The service's request for a forward, or the answer when the path is none
// of the API's.
std::variant<http::Request, Response> forward_request(core::App& app, const Request& request, const Fields& fields) {
  const std::string path = path_with_query(request.uri);
  if (path.size() < 5 || !path.starts_with("/api/")) return plain(404, "not an api path");
  auto url = app.origins().service.join(path);
  if (!url) return plain(404, "not an api path");

  http::Request out;
  out.method = request.method;
  out.url = std::move(*url);
  out.headers = forward_fields_of(fields);
  out.body = request.body;

  http::Client& shared = http::client(app);
  out.connect_limit = shared.api_connect_limit();
  out.stall_limit = shared.api_stall_limit();
  return out;
}

// A forward that got no answer: the log line, and 502 with the client's text.
Response no_answer(const Request& request, const Fields& fields, const std::string& error, const std::string& detail) {
  std::string line = "[proxy] " + path_with_query(request.uri) + ": " + detail;
  // The token is the user's secret: never in a log line.
  if (const std::string* t = field(fields, kTokenField)) http::replace_all(line, *t, "[token]");
  std::fprintf(stderr, "%s\n", line.c_str());
  return plain(502, error);
}

// The service's status and five of its headers.
Response answer_head(const http::Response& answer) {
  Response result{answer.status(), {}, {}};
  for (const char* name : {"content-type", "content-length", "content-range", "accept-ranges", "cache-control"}) {
    if (auto value = answer.header(name)) result.headers.emplace_back(name, std::move(*value));
  }
  return result;
}

Response forward_lowered(core::App& app, const Request& request, const Fields& fields) {
  auto out = forward_request(app, request, fields);
  if (auto* now = std::get_if<Response>(&out)) return std::move(*now);

  std::string detail;
  auto answer = http::client(app).send(std::move(std::get<http::Request>(out)), &detail);
  if (!answer) return no_answer(request, fields, answer.error(), detail);
  auto body = answer->read_all();
  if (!body) return plain(502, body.error());
  Response result = answer_head(*answer);
  result.body = std::move(*body);
  return result;
}

// Steps 3 to 5 of a request whose origin passed, other than OPTIONS: what is
// answered from the disk; none for what the song cache or the service answer.
std::optional<Response> local_answer(const core::AppHandle& app, const Request& request, const Fields& fields) {
  const std::string path = uri_path(request.uri);
  if (path == kAnalysisPath) {
    if (auto saved = local_analysis::saved_analysis(app, uri_query(request.uri))) return std::move(*saved);
  }

  if (path.starts_with(kArtPrefix)) {
    std::string key = path.substr(kArtPrefix.size());
    http::replace_all(key, "%3A", ":");
    auto art = key.starts_with("local:") ? library::local_art(app, key) : proxy::downloads::local_art(app, key);
    if (!art) return plain(404, "no picture");
    Response out{200, {}, std::move(art->bytes)};
    if (header_value(art->mime)) out.headers.emplace_back("content-type", art->mime);
    return out;
  }

  if (request.method == "GET") {
    if (auto file = proxy::downloads::local_file(app, path)) {
      std::optional<std::string> range;
      if (const std::string* r = field(fields, "range"); r && visible_or_tab(*r)) range = *r;
      return serve_file(*file, range);
    }
  }
  return std::nullopt;
}

// Steps 3 to 7 of a request whose origin passed, other than OPTIONS.
Response answer_of(const core::AppHandle& app, const Request& request, const Fields& fields) {
  if (auto local = local_answer(app, request, fields)) return std::move(*local);
  if (auto cached = from_media_cache(app, request)) return std::move(*cached);
  return local_analysis::with_local_analysis(app, forward_lowered(*app, request, fields));
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  return std::find(std::begin(kOrigins), std::end(kOrigins), origin) != std::end(kOrigins);
}

std::string uri_path(std::string_view uri) {
  std::string path = path_with_query(uri);
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  return path.empty() ? "/" : path;
}

std::string uri_query(std::string_view uri) {
  const std::string path = path_with_query(uri);
  auto q = path.find('?');
  return q == std::string::npos ? std::string() : path.substr(q + 1);
}

Fields forward_fields(const Request& request) { return forward_fields_of(lower_names(request.headers)); }

Response forward(core::App& app, const Request& request) {
  const Fields fields = lower_names(request.headers);
  return forward_lowered(app, request, fields);
}

namespace {

// Step 8: the CORS fields of every answer.
Response with_cors(Response answer, const Fields& fields) {
  const std::string* origin = field(fields, "origin");
  put(answer.headers, "access-control-allow-origin", origin ? *origin : "*");
  put(answer.headers, "access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  const std::string* asked = field(fields, "access-control-request-headers");
  put(answer.headers, "access-control-allow-headers", asked ? *asked : "authorization, content-type");
  put(answer.headers, "access-control-expose-headers", "content-length, content-range, accept-ranges");
  return answer;
}

// Steps 1 and 2, which need neither the network nor the disk.
std::optional<Response> at_once(const Request& request, const Fields& fields) {
  const std::string* origin = field(fields, "origin");
  if (origin && !origin_allowed(*origin)) return plain(403, "origin not allowed");
  if (request.method == "OPTIONS") return with_cors(Response{204, {}, {}}, fields);
  return std::nullopt;
}

}  // namespace

std::optional<Response> answer_at_once(const Request& request) {
  try {
    return at_once(request, lower_names(request.headers));
  } catch (...) {
    return plain(500, "internal error");
  }
}

Response handle(const core::AppHandle& app, const Request& raw) {
  try {
    const Fields fields = lower_names(raw.headers);
    if (auto now = at_once(raw, fields)) return std::move(*now);

    Response answer;
    try {
      answer = answer_of(app, raw, fields);
    } catch (const std::exception& e) {
      // A service that cannot be set up ("http client", "media cache").
      answer = plain(502, e.what());
    }
    return with_cors(std::move(answer), fields);
  } catch (...) {
    return plain(500, "internal error");
  }
}

BodyStream::~BodyStream() {
  if (fd_ >= 0) ::close(fd_);
}

int BodyStream::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

using Reply = std::function<void(Response)>;

// A forwarded answer's body on its way to the page, on the client's thread:
// the bytes go into a pipe as they arrive; when the page reads slower than
// the service sends, the transfer waits for the pipe (and the service for
// the transfer).
struct Streaming : std::enable_shared_from_this<Streaming> {
  http::Client* client = nullptr;  // the transfer's, which outlives it
  std::optional<http::Response> answer;
  int fd = -1;  // the write end, non-blocking
  Bytes pending;
  std::size_t written = 0;
  bool waiting_for_pipe = false;

  ~Streaming() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void end() {
    close();
    // The answer goes last: its transfer holds this streaming.
    auto last = std::move(answer);
    answer.reset();
  }

  void pump() {
    if (fd < 0 || waiting_for_pipe) return;
    for (;;) {
      while (written < pending.size()) {
        const ssize_t n = ::write(fd, pending.data() + written, pending.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          waiting_for_pipe = true;
          client->when_writable(fd, [self = shared_from_this()] {
            self->waiting_for_pipe = false;
            self->pump();
          });
          return;
        } else {
          return end();  // the page closed its end
        }
      }
      pending.clear();
      written = 0;
      if (!answer) return end();
      auto piece = answer->take();
      if (!piece.bytes.empty()) {
        pending = std::move(piece.bytes);
        continue;
      }
      // At the end, or when the transfer broke off: the page sees the body end.
      if (piece.ended) return end();
      return;
    }
  }
};

// A forward's answer on the client's thread: gathered whole up to
// kWholeAnswer (JSON answers of the service always, for the merge), else
// handed to the page as a stream.
struct Gathering {
  core::AppHandle app;
  Reply reply;
  std::optional<http::Response> answer;
  Response result;
  bool merge = false;

  void end(std::optional<Response> last) {
    auto keep = std::move(answer);
    answer.reset();
    if (!last) return;
    auto call = std::move(reply);
    reply = nullptr;
    if (call) call(std::move(*last));
  }

  void more() {
    if (!answer) return;
    for (;;) {
      auto piece = answer->take();
      if (!piece.bytes.empty()) {
        try {
          result.body.insert(result.body.end(), piece.bytes.begin(), piece.bytes.end());
        } catch (const std::bad_alloc&) {
          return end(plain(502, "not enough memory for the answer"));
        }
        if (!merge && result.body.size() > kWholeAnswer) return stream();
        continue;
      }
      if (!piece.ended) return;
      if (piece.error) return end(plain(502, *piece.error));
      if (!merge) return end(std::move(result));
      // The merge reads the library: on a request thread, never this one.
      auto pool = app->state<RequestPool>();
      auto job = std::make_shared<std::function<void()>>(
          [app = app, reply = std::move(reply), result = std::move(result)]() mutable {
            reply(local_analysis::with_local_analysis(app, std::move(result)));
          });
      reply = nullptr;
      auto keep = std::move(answer);
      answer.reset();
      if (!pool || !pool->post([job] { (*job)(); })) (*job)();
      return;
    }
  }

  // Hands the head to the page with a pipe for the body.
  void stream() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return end(plain(502, "no pipe for the answer"));
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kWholeAnswer));  // fewer wake-ups; the default size serves too
    auto streaming = std::make_shared<Streaming>();
    streaming->client = &http::client(*app);
    streaming->fd = ends[1];
    streaming->pending = std::move(result.body);
    streaming->answer = std::move(answer);
    answer.reset();
    Response head = std::move(result);
    head.body.clear();
    head.stream = std::make_shared<BodyStream>(ends[0]);
    auto call = std::move(reply);
    reply = nullptr;
    streaming->answer->watch([streaming] { streaming->pump(); });
    if (call) call(std::move(head));
    streaming->pump();
  }
};

// Step 7 without waiting: the forward as a transfer of the service client.
void forward_then(const core::AppHandle& app, const Request& request, const Fields& fields, Reply reply) {
  std::variant<http::Request, Response> out;
  try {
    out = forward_request(*app, request, fields);
  } catch (const std::exception& e) {
    return reply(plain(502, e.what()));
  }
  if (auto* now = std::get_if<Response>(&out)) return reply(std::move(*now));
  http::client(*app).start(std::move(std::get<http::Request>(out)),
                       [app, request, fields, reply](Result<http::Response> answer, const std::string& detail) {
    if (!answer) return reply(no_answer(request, fields, answer.error(), detail));
    auto gathering = std::make_shared<Gathering>();
    gathering->app = app;
    gathering->reply = reply;
    gathering->result = answer_head(*answer);
    if (answer->status() >= 200 && answer->status() <= 299) {
      auto type = answer->header("content-type");
      gathering->merge = type && type->find("json") != std::string::npos;
    }
    gathering->answer.emplace(std::move(*answer));
    gathering->answer->watch([gathering] { gathering->more(); });
    gathering->more();
  });
}

// Steps 3 to 7 of serve(), on a request thread: the disk here, the network
// as transfers.
void answer_later(const core::AppHandle& app, const Request& request, Reply done) {
  const Fields fields = lower_names(request.headers);
  auto reply = [fields, done](Response answer) { done(with_cors(std::move(answer), fields)); };
  try {
    if (auto local = local_answer(app, request, fields)) return reply(std::move(*local));
    auto cached = [app, request, fields, reply](std::optional<Response> answer) {
      if (answer) return reply(std::move(*answer));
      forward_then(app, request, fields, reply);
    };
    if (from_media_cache_then(app, request, {}, cached)) return;
    forward_then(app, request, fields, reply);
  } catch (const std::exception& e) {
    // A service that cannot be set up ("http client", "media cache").
    reply(plain(502, e.what()));
  }
}

}  // namespace

void serve(const core::AppHandle& app, Request request, std::function<void(Response)> done) {
  if (auto now = answer_at_once(request)) return done(std::move(*now));
  auto pool = app->state<RequestPool>();
  auto job = [app, request = std::move(request), done]() mutable {
    try {
      answer_later(app, request, done);
    } catch (...) {
      done(plain(500, "internal error"));
    }
  };
  if (!pool || !pool->post(std::move(job))) done(plain(503, "the application is stopping"));
}

}  // namespace lorvane::proxy::api_proxy
