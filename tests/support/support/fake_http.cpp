/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor binds to a free port and starts an
 * accepting thread, and every accepted socket gets its own thread running serve. serve parses one
 * request, records it, and looks up the handler for its path through find, which takes the shared
 * mutex. The handler then answers through an HttpReply over the raw socket, after which serve
 * closes the connection. reap joins finished connection threads, and the destructor sets the
 * shared stopping flag that every waiting loop polls before it wakes and joins them all.
 */
#include "support/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace lorvane::test {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<std::size_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Rejects a number before it would overflow size_t: v is accepted only if v * 10 + digit still
    // fits.
    if (v > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Reads one request's head and body; none when the client closed first or
// sent no request.
std::optional<HttpRequest> read_request(int fd, const std::atomic<bool>& stopping) {
  std::string data;
  std::size_t head_end = std::string::npos;
  // Waits in 50 ms polls so that a stopping server is noticed; it answers false on a closed
  // socket, an error or a stop, and true after appending one chunk.
  auto fill = [&]() -> bool {
    for (;;) {
      if (stopping.load()) return false;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char buffer[16384];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  };
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // A head that grows past 1 MiB without its blank line is given up, so a client cannot make the
    // buffer grow without bound.
    if (data.size() > (1 << 20) || !fill()) return std::nullopt;
  }
  HttpRequest request;
  std::string_view head(data.data(), head_end);
  const auto first_end = head.find("\r\n");
  std::string_view first = head.substr(0, first_end);
  const auto a = first.find(' ');
  // The method ends at the first space and the version starts after the last one, so "GET /a?b=1
  // HTTP/1.1" gives the target "/a?b=1"; a line with one space or none is rejected.
  const auto b = first.rfind(' ');
  if (a == std::string_view::npos || b == a) return std::nullopt;
  request.method = std::string(first.substr(0, a));
  request.target = std::string(first.substr(a + 1, b - a - 1));
  const auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  std::string_view rest = first_end == std::string_view::npos ? std::string_view{} : head.substr(first_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const auto colon = line.find(':');
    // Header lines without a colon are skipped; names are lowercased and values trimmed, so
    // header() can match in any case.
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  // A missing or unreadable content-length counts as 0, so only bytes that arrived with the head
  // are kept.
  const std::size_t length = number(request.header("content-length").value_or("0")).value_or(0);
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    const std::size_t before = data.size();
    // A client that closes early leaves the body short, and the request is still returned with
    // what came.
    if (!fill()) break;
    request.body.append(data, before, std::string::npos);
  }
  // Bytes past the declared length, such as a second pipelined request, are cut off.
  if (request.body.size() > length) request.body.resize(length);
  return request;
}

struct Range {
  std::size_t first, last;  // inclusive
};

// "bytes=a-b", "bytes=a-", "bytes=-n" against a size; none when unreadable.
// `past` is set when the range lies wholly past the end.
std::optional<Range> parse_range(std::string_view value, std::size_t size, bool& past) {
  // With size 1000: "bytes=100-" gives 100..999, "bytes=-300" gives 700..999, "bytes=-5000" gives
  // 0..999, "bytes=500-2000" gives 500..999 and "bytes=1000-" sets past. "bytes=5-3", "bytes=-0"
  // and lists with commas are unreadable.
  past = false;
  value = trim(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = number(trim(value.substr(0, dash)));
  auto b = number(trim(value.substr(dash + 1)));
  if (!a) {
    if (!b || *b == 0) return std::nullopt;
    const std::size_t n = std::min(*b, size);
    if (size == 0) {
      past = true;
      return std::nullopt;
    }
    return Range{size - n, size - 1};
  }
  if (*a >= size) {
    past = true;
    return std::nullopt;
  }
  if (b && *b < *a) return std::nullopt;
  return Range{*a, b ? std::min(*b, size - 1) : size - 1};
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

const char* http_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

bool HttpReply::write(std::string_view bytes) {
  if (dropped_) return false;
  while (!bytes.empty()) {
    if (stopping_->load()) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial sends
    // loop until every byte is out.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpReply::head(int status, const HttpFields& fields) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) + "\r\n";
  for (const auto& [name, value] : fields) text += name + ": " + value + "\r\n";
  // Every head announces that the connection closes, which matches serve closing after a single
  // request.
  text += "connection: close\r\n\r\n";
  return write(text);
}

bool HttpReply::send(int status, const HttpFields& fields, std::string_view body) {
  HttpFields all = fields;
  // A content-length the caller already gave, in any case, is kept and none is added.
  const bool has_length = std::any_of(all.begin(), all.end(), [](const auto& f) { return lower(f.first) == "content-length"; });
  if (!has_length) all.emplace_back("content-length", std::to_string(body.size()));
  return head(status, all) && write(body);
}

bool HttpReply::client_gone() {
  if (dropped_) return true;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  // A zero timeout makes this a check without waiting. When data is pending but no hangup is
  // flagged, the peek below tells the two apart: a read of 0 bytes means an orderly close.
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) return true;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void HttpReply::stall() {
  while (!stopping_->load() && !client_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool HttpReply::pause(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_->load() || client_gone()) return false;
    // Sleeps in steps of at most 5 ms so that a hangup or a stop cuts the pause short.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(5),
                                                                   end - std::chrono::steady_clock::now()));
  }
  return !stopping_->load();
}

void HttpReply::drop() {
  if (dropped_) return;
  linger reset{1, 0};
  // Closing with a zero linger time sends a reset instead of an orderly end.
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // The socket is closed later by serve; dropped_ makes later writes fail and makes serve skip its
  // orderly shutdown and drain.
  dropped_ = true;
}

FakeHttp::FakeHttp() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::system_error(errno, std::system_category(), "socket");
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname then reads which one it chose.
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 256) != 0) {
    const int error = errno;
    ::close(listener_);
    throw std::system_error(error, std::system_category(), "bind");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The accepting thread starts last, once port_ and the listener are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttp::~FakeHttp() {
  // The flag goes first, so the accept loop ends within one 20 ms poll and serving threads leave
  // their loops.
  stopping_.store(true);
  // The acceptor is joined before connections are touched, so no connection is added during
  // teardown.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) {
      // A socket of an unfinished connection is shut down to wake a thread blocked on it; serve
      // closes its fd under the same mutex, so an fd seen here is still open.
      if (!c.finished.load()) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  reap(true);
  ::close(listener_);
}

std::string FakeHttp::origin(std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(port_);
}

void FakeHttp::route(const std::string& pattern, HttpHandler handler) {
  std::lock_guard lock(mutex_);
  for (auto& [p, h] : routes_) {
    // Replacing in place keeps the route's position among the others.
    if (p == pattern) {
      h = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(pattern, std::move(handler));
}

std::vector<HttpRequest> FakeHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttp::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const HttpRequest& r) { return r.path == path; }));
}

HttpHandler FakeHttp::find(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const HttpHandler* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [pattern, handler] : routes_) {
    if (pattern == path) return handler;
    if (pattern.ends_with('*')) {
      const std::string_view prefix(pattern.data(), pattern.size() - 1);
      if (path.starts_with(prefix) && (!best || prefix.size() >= best_length)) {
        best = &handler;
        best_length = prefix.size();
      }
    }
  }
  // A copy is returned so that the handler runs without the mutex held.
  return best ? *best : HttpHandler{};
}

void FakeHttp::reap(bool all) {
  std::list<Connection> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      // Splicing moves the list node itself, so the Connection that a serving thread points to
      // stays where it is until that thread is joined.
      if (all || it->finished.load()) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : done) {
    // Joining happens outside the mutex because serve takes it before it finishes.
    if (c.thread.joinable()) c.thread.join();
  }
}

void FakeHttp::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    reap(false);
    std::lock_guard lock(mutex_);
    // A std::list keeps each Connection at a fixed address as others are added or removed, which
    // the thread's reference needs.
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    open_.fetch_add(1);
    c.thread = std::thread([this, &c] { serve(&c); });
  }
}

void FakeHttp::serve(Connection* connection) {
  const int fd = connection->fd;
  bool dropped = false;
  if (auto request = read_request(fd, stopping_)) {
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before its handler runs, so it shows even while a handler stalls;
      // an unreadable request is neither recorded nor answered.
      requests_.push_back(*request);
    }
    HttpReply reply(fd, &stopping_);
    if (HttpHandler handler = find(request->path)) {
      handler(*request, reply);
    } else {
      reply.send(404, {{"content-type", "text/plain"}}, "no route");
    }
    dropped = reply.dropped_;
    // Shutting down the writing side tells the client the answer has ended, which a body without
    // content-length relies on.
    if (!dropped) ::shutdown(fd, SHUT_WR);
  }
  // Let the client read what was sent before the socket goes.
  char sink[4096];
  for (int i = 0; i < 20 && !dropped && !stopping_.load(); ++i) {
    pollfd p{fd, POLLIN, 0};
    // This drain runs for up to 20 polls of 10 ms and stops once the client closes or errs, so
    // that closing with unread input does not reset the connection before the client has read the
    // answer.
    if (::poll(&p, 1, 10) > 0 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
  std::lock_guard lock(mutex_);
  ::close(fd);
  open_.fetch_sub(1);
  connection->finished.store(true);
}

HttpHandler song(std::shared_ptr<const std::string> bytes, SongServing how) {
  return [bytes = std::move(bytes), how](const HttpRequest& request, HttpReply& out) {
    if (how.status != 0) {
      out.send(how.status, {{"content-type", "text/plain"}}, "");
      return;
    }
    const std::size_t size = bytes->size();
    std::size_t first = 0, last = size == 0 ? 0 : size - 1;
    int status = 200;
    HttpFields fields{{"content-type", how.type}, {"accept-ranges", "bytes"}};
    if (how.ranges) {
      if (auto value = request.header("range")) {
        bool past = false;
        if (auto range = parse_range(*value, size, past)) {
          first = range->first;
          last = range->last;
          status = 206;
          fields.emplace_back("content-range",
                              "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
        } else if (past) {
          out.send(416, {{"content-range", "bytes */" + std::to_string(size)}}, "");
          return;
        }
      }
    }
    // last - first + 1 bytes are sent; an empty song gives 0, because last was set to 0 without
    // any byte to cover.
    const std::size_t count = size == 0 ? 0 : last - first + 1;
    if (how.length) fields.emplace_back("content-length", std::to_string(count));
    if (!out.head(status, fields)) return;
    std::size_t sent = 0;
    // A throttled piece is a fiftieth of the rate, followed by a pause of 1000 * n / throttle ms.
    // At 1 << 20 bytes/s a piece is 20971 bytes and each pause is 19 ms. Without a throttle,
    // pieces are 256 KiB.
    const std::size_t piece = how.throttle > 0 ? std::max<std::size_t>(how.throttle / 50, 1) : 256 * 1024;
    while (sent < count) {
      std::size_t n = std::min(piece, count - sent);
      const std::size_t limit = std::min(how.stall_after, how.drop_after);
      // Pieces are trimmed so that sent never passes the stall or drop point. drop_after = 1000
      // sends 1000 bytes and then resets; drop_after = 0 resets right after the head. Points at or
      // beyond count are never reached.
      if (sent + n > limit) n = limit > sent ? limit - sent : 0;
      if (n > 0 && !out.write(std::string_view(*bytes).substr(first + sent, n))) return;
      sent += n;
      if (sent >= how.drop_after) {
        out.drop();
        return;
      }
      if (sent >= how.stall_after) {
        out.stall();
        return;
      }
      if (how.throttle > 0 && !out.pause(std::chrono::milliseconds(1000 * n / how.throttle))) return;
    }
  };
}

HttpHandler json(int status, std::string body) {
  return [status, body = std::move(body)](const HttpRequest&, HttpReply& out) {
    out.send(status, {{"content-type", "application/json"}}, body);
  };
}

HttpHandler redirect(int status, std::string location) {
  return [status, location = std::move(location)](const HttpRequest&, HttpReply& out) {
    out.send(status, {{"location", location}, {"content-type", "text/plain"}}, "moved");
  };
}

std::string pattern_bytes(std::size_t count, std::size_t offset) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = offset + i;
    // The at / 251 term breaks the 256-byte period: bytes 0 and 256 would both be 0, but byte 256
    // becomes 1. Since the value depends only on at, pattern_bytes(n, k) equals bytes k to k + n
    // of a longer pattern.
    out[i] = static_cast<char>((at * 7 + at / 251) & 0xff);
  }
  return out;
}

}  // namespace lorvane::test
