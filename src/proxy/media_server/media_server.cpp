/*
 * Serves songs and local media files over HTTP/1.1 on a listening socket, with one accepting
 * thread and one thread per connection. serve() reads each request head, parse_head() checks it,
 * and respond() answers it through api_proxy::handle once admit() has checked the host field and
 * the secret first path segment and stripped that segment. A song request for the whole song or
 * for a range to its end is sent as one response built from successive slices returned by handle
 * and written as they come; any other request gets handle's single answer, framed by
 * content-length. The connection list, each connection's waiting time and the stop flag are shared
 * under mutex_, and make_room() shuts the connection that has waited longest for a request once
 * the limit is reached.
 */
#include "proxy/media_server/media_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <system_error>

#include "proxy/downloads/finished.h"

namespace lorvane::proxy::media_server {

namespace {

using api_proxy::Response;

// respond() streams only targets under this prefix, and media_path() accepts them without looking
// at local files, provided something follows the prefix.
constexpr std::string_view kSongPaths = "/api/mp3/";
// The longest request head read; a longer one is refused.
constexpr std::size_t kLongestHead = 32 * 1024;

Response plain(std::uint16_t status, std::string_view body) {
  return Response{status, {{"content-type", "text/plain"}}, std::vector<std::uint8_t>(body.begin(), body.end())};
}

// Each byte goes through unsigned char, because std::tolower on a negative char value is
// undefined.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One line of the head without its line end; `rest` moves past it.
std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  // With no '\n' left, the whole rest is the line and rest becomes empty: "GET / HTTP/1.1\r\nHost:
  // a" gives "GET / HTTP/1.1" and leaves "Host: a".
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A "." or ".." segment, written plainly or with "%2e".
bool dot_segment(std::string_view path) {
  std::size_t from = 0;
  // The `<=` also checks the segment after the last slash: "/a/%2E%2e" gives "", "a" and then
  // "%2E%2e", which is lowered to "%2e%2e", becomes ".." and is refused.
  while (from <= path.size()) {
    auto slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    std::string segment = lower(path.substr(from, slash - from));
    http::replace_all(segment, "%2e", ".");
    if (segment == "." || segment == "..") return true;
    from = slash + 1;
  }
  return false;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into a failed send rather than SIGPIPE; partial sends loop
    // until every byte is written.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The status line, the fields and the body of an answer.
std::string wire_head(const Response& response, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + http::reason_phrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    // A field whose name holds CR, LF or a colon, or whose value holds CR or LF, is skipped so
    // that it cannot end a line or add a field to the head.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    out += name + ": " + value + "\r\n";
  }
  out += keep_alive ? "connection: keep-alive\r\n\r\n" : "connection: close\r\n\r\n";
  return out;
}

// Whether the connection can carry another request after this one: HTTP/1.1
// without "close", and no request body (which is never read).
bool stays_open(const Head& head) {
  // HTTP/1.0 and any other version close after one answer.
  if (head.version != "HTTP/1.1") return false;
  for (const auto& [name, value] : head.headers) {
    if (name == "connection" && lower(value).find("close") != std::string::npos) return false;
    // A request body is never read, so the next head would be parsed from its bytes; only
    // "content-length: 0" keeps the connection open.
    if (name == "transfer-encoding") return false;
    if (name == "content-length" && value != "0") return false;
  }
  return true;
}

// "bytes <first>-<last>/<total>" with a known total.
struct ContentRange {
  std::uint64_t first = 0, last = 0, total = 0;
};

std::optional<ContentRange> content_range(const Response& response) {
  auto value = http::find_header(response.headers, "content-range");
  if (!value || !value->starts_with("bytes ")) return std::nullopt;
  const std::string_view rest = std::string_view(*value).substr(6);
  const auto dash = rest.find('-');
  const auto slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = http::parse_u64(rest.substr(0, dash));
  auto last = http::parse_u64(rest.substr(dash + 1, slash - dash - 1));
  auto total = http::parse_u64(rest.substr(slash + 1));
  // "bytes 0-99/100" gives {0, 99, 100}; a first past its last, or a last at or past the total,
  // gives none.
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

// Without the fields that frame handle()'s whole answer.
void drop_framing(Response& response) {
  // Names are lowered first, because handle's fields may come in any case.
  std::erase_if(response.headers, [](const auto& field) {
    const std::string name = lower(field.first);
    return name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "keep-alive";
  });
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The answer as HTTP has it for a range that starts at or past the end: the
// song cache answers an empty 206 whose range runs backwards ("bytes
// 70000-69999/65266"), which a media engine cannot read; here it is 416 with
// the length ("bytes */65266").
Response past_the_end(Response response) {
  if (response.status != 206) return response;
  auto value = http::find_header(response.headers, "content-range");
  if (!value || !value->starts_with("bytes ")) return response;
  const std::string_view rest = std::string_view(*value).substr(6);
  const auto dash = rest.find('-');
  const auto slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return response;
  auto first = http::parse_u64(rest.substr(0, dash));
  auto last = http::parse_u64(rest.substr(dash + 1, slash - dash - 1));
  auto total = http::parse_u64(rest.substr(slash + 1));
  // content_range() would reject a range that runs backwards, so the range is parsed again here
  // and only first > last turns into 416.
  if (!first || !last || !total || *first <= *last) return response;
  Response out{416, {}, {}};
  // The 416 has no body, so the old content-type and content-range are left out and every other
  // field is kept.
  for (auto& [name, field] : response.headers) {
    const std::string key = lower(name);
    if (key != "content-range" && key != "content-type") out.headers.emplace_back(std::move(name), std::move(field));
  }
  out.headers.emplace_back("content-range", "bytes */" + std::to_string(*total));
  return out;
}

// The answer with the fields that frame it here: its body's length.
Response sized(Response response) {
  // past_the_end runs before the framing, so a 416 gets content-length 0 from its empty body.
  response = past_the_end(std::move(response));
  drop_framing(response);
  response.headers.emplace_back("content-length", std::to_string(response.body.size()));
  return response;
}

// "bytes=<start>-": the start of a range that runs to the end.
std::optional<std::uint64_t> open_range(const std::string& value) {
  // Only an open range qualifies: "bytes=1000-" gives 1000, while "bytes=0-499" does not end with
  // '-' and so gives none.
  if (!value.starts_with("bytes=") || !value.ends_with("-")) return std::nullopt;
  return http::parse_u64(std::string_view(value).substr(6, value.size() - 7));
}

}  // namespace

std::optional<Head> parse_head(std::string_view text) {
  std::string_view rest = text;
  const std::string_view request_line = next_line(rest);
  Head head;
  const auto first = request_line.find(' ');
  // The request line needs exactly two spaces, so a method, target and version with nothing left
  // over.
  const auto second = first == std::string_view::npos ? first : request_line.find(' ', first + 1);
  if (second == std::string_view::npos || request_line.find(' ', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  head.method = std::string(request_line.substr(0, first));
  head.target = std::string(request_line.substr(first + 1, second - first - 1));
  head.version = std::string(request_line.substr(second + 1));
  // The version must be exactly eight characters, "HTTP/1." plus one more.
  if (head.method.empty() || !head.target.starts_with('/') || !head.version.starts_with("HTTP/1.") ||
      head.version.size() != 8) {
    return std::nullopt;
  }
  for (char c : head.target) {
    const auto u = static_cast<unsigned char>(c);
    // Spaces, control bytes and non-ASCII bytes in the target refuse the head.
    if (u <= 0x20 || u >= 0x7f) return std::nullopt;
  }
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    // serve() passes the head without its blank line, so the loop normally ends when rest runs
    // out.
    if (line.empty()) break;
    // A line starting with a space or tab would continue the previous field (obsolete line
    // folding), which is refused.
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
    // A carriage return inside a line would end it for some readers and not
    // for others: a head holding one is malformed.
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    auto field = http::parse_header_line(line);
    if (!field) return std::nullopt;
    head.headers.push_back(std::move(*field));
  }
  return head;
}

std::variant<std::string, Response> admit(const Access& access, const Head& head) {
  int hosts = 0;
  bool ours = false;
  for (const auto& [name, value] : head.headers) {
    if (name != "host") continue;
    ++hosts;
    ours = value == access.host;
  }
  // An empty configured host refuses every request, as do a missing, repeated or different host
  // field.
  if (hosts != 1 || !ours || access.host.empty()) return plain(403, "forbidden");
  if (head.method != "GET" && head.method != "HEAD") {
    Response refused = plain(405, "method not allowed");
    refused.headers.emplace_back("allow", "GET, HEAD");
    return refused;
  }
  const std::string prefix = "/" + access.secret + "/";
  if (access.secret.empty() || !head.target.starts_with(prefix)) return plain(404, "not found");
  // With secret "k", target "/k/api/mp3/42" meets prefix "/k/" (size 3), and substr(2) keeps the
  // slash: "/api/mp3/42".
  return head.target.substr(prefix.size() - 1);
}

bool media_path(const core::AppHandle& app, std::string_view path) {
  if (dot_segment(path)) return false;
  // "/api/mp3/" alone is not a song; other paths count only when they name a local file.
  if (path.size() > kSongPaths.size() && path.starts_with(kSongPaths)) return true;
  return proxy::downloads::local_file(app, std::string(path)).has_value();
}

Response answer(const core::AppHandle& app, const Access& access, const Head& head) {
  Response out;
  try {
    auto admitted = admit(access, head);
    if (auto* refused = std::get_if<Response>(&admitted)) {
      out = std::move(*refused);
    } else if (const std::string uri = "lorvane-api://localhost" + std::get<std::string>(admitted);
               !media_path(app, api_proxy::uri_path(uri))) {
      out = plain(404, "not found");
    } else {
      api_proxy::Request request;
      // A HEAD is asked of handle as GET; its body is dropped below after sized() has counted it,
      // so HEAD reports the GET body's length.
      request.method = "GET";
      request.uri = uri;
      for (const auto& [name, value] : head.headers) {
        if (name != "host") request.headers.emplace_back(name, value);
      }
      out = api_proxy::handle(app, request);
    }
  } catch (...) {
    // A throw anywhere above still yields a framed 500, because sized() and the HEAD step run
    // after the try.
    out = plain(500, "internal error");
  }
  out = sized(std::move(out));
  if (head.method == "HEAD") out.body.clear();
  return out;
}

bool respond(const core::AppHandle& app, const Access& access, const Head& head, bool keep_alive,
             const std::function<bool(std::string_view)>& write) {
  auto whole = [&](const Response& response) {
    return write(wire_head(response, keep_alive)) && (response.body.empty() || write(text_of(response.body)));
  };
  try {
    // A media engine asks for a song without a range, or for a range to its
    // end, and reads the answer as it comes: the song's answers of handle()
    // (slices of the song cache) are sent one after the other as the one
    // answer asked for. Any other request gets handle()'s one answer.
    auto admitted = admit(access, head);
    const std::string* target = std::get_if<std::string>(&admitted);
    const auto range = http::find_header(head.headers, "range");
    // No range header counts as a range from byte 0 answered with 200; a range header that is not
    // open-ended gives none and goes to answer().
    const std::optional<std::uint64_t> from = range ? open_range(*range) : std::optional<std::uint64_t>(0);
    // A refusal from admit() also goes through answer(), which runs admit() again and returns the
    // same refusal.
    if (!target || !target->starts_with(kSongPaths) || !from) return whole(answer(app, access, head));
    const std::string uri = "lorvane-api://localhost" + *target;
    if (!media_path(app, api_proxy::uri_path(uri))) return whole(answer(app, access, head));

    api_proxy::Request request;
    request.method = "GET";
    request.uri = uri;
    for (const auto& [name, value] : head.headers) {
      if (name != "host" && name != "range") request.headers.emplace_back(name, value);
    }
    // A placeholder range field placed last, which slice() rewrites for each start; nothing may be
    // added after it.
    request.headers.emplace_back("range", "");
    auto slice = [&](std::uint64_t start) {
      request.headers.back().second = "bytes=" + std::to_string(start) + "-";
      return api_proxy::handle(app, request);
    };

    Response first = slice(*from);
    const auto got = first.status == 206 ? content_range(first) : std::nullopt;
    // The streamed path needs a 206 with a known total starting exactly at the asked byte.
    if (!got || got->first != *from) {
      // Not a slice of a known song (a failure, or an answer without its
      // length): handle()'s answer as it is.
      first = sized(std::move(first));
      if (head.method == "HEAD") first.body.clear();
      return whole(first);
    }
    const std::uint64_t total = got->total;
    Response out{static_cast<std::uint16_t>(range ? 206 : 200), first.headers, {}};
    drop_framing(out);
    std::erase_if(out.headers, [](const auto& field) { return lower(field.first) == "content-range"; });
    // The whole rest is announced up front: from 1000 of 65266 gives content-length 64266 and
    // "bytes 1000-65265/65266".
    out.headers.emplace_back("content-length", std::to_string(total - *from));
    if (range) {
      out.headers.emplace_back("content-range",
                               "bytes " + std::to_string(*from) + "-" + std::to_string(total - 1) + "/" +
                                   std::to_string(total));
    }
    if (!write(wire_head(out, keep_alive))) return false;
    // HEAD gets only the head; the first slice fetched is never written.
    if (head.method == "HEAD") return true;
    std::uint64_t at = *from;
    Response part = std::move(first);
    for (;;) {
      const auto range_of = content_range(part);
      if (part.status != 206 || !range_of || range_of->first != at || range_of->total != total || part.body.empty()) {
        // The song ended short or failed on the way: the connection ends
        // with the body cut short, which the media engine sees and resumes.
        std::fprintf(stderr, "[media] %s: %u at byte %llu of %llu\n", target->c_str(), part.status,
                     static_cast<unsigned long long>(at), static_cast<unsigned long long>(total));
        // Returning false ends the connection, because the announced length can no longer be met.
        return false;
      }
      // The count is capped at total - at, so no more than the announced length is ever written.
      const std::uint64_t count = std::min<std::uint64_t>(part.body.size(), total - at);
      if (!write(text_of(part.body).substr(0, static_cast<std::size_t>(count)))) return false;
      at += count;
      if (at >= total) return true;
      part = slice(at);
    }
  } catch (...) {
    // The head may already be out, so closing the connection is the only way left to end the
    // answer.
    return false;
  }
}

// At least one connection is always allowed, so make_room() can always admit one eventually.
Server::Server(core::AppHandle app, int socket, Access access, std::function<void()> ready, Limits limits)
    : app_(std::move(app)),
      access_(std::move(access)),
      ready_(std::move(ready)),
      limits_{std::max<std::size_t>(limits.connections, 1), limits.head, limits.idle},
      listener_(socket) {
  // The eventfd lets close() wake accept_loop's poll.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const int error = errno;
    ::close(listener_);
    throw std::system_error(error, std::generic_category(), "media server");
  }
  try {
    acceptor_ = std::thread([this] { accept_loop(); });
  } catch (...) {
    ::close(listener_);
    ::close(wake_);
    throw;
  }
}

// close() makes the acceptor return and shuts every connection; the acceptor is joined before
// reap(true) so no connection is added while all are joined, and the descriptors close only once
// no thread uses them.
Server::~Server() {
  close();
  if (acceptor_.joinable()) acceptor_.join();
  reap(true);
  ::close(listener_);
  ::close(wake_);
}

void Server::close() {
  {
    std::lock_guard lock(mutex_);
    // exchange makes every call after the first do nothing.
    if (stopping_.exchange(true)) return;
    for (auto& c : connections_) {
      // Shutdown, not close: serve's poll or recv returns, and serve closes the descriptor itself
      // under mutex_; fd is -1 once it has.
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // Wakes make_room() if it is waiting for a free place.
  ended_.notify_all();
  const std::uint64_t one = 1;
  // A write to the eventfd makes it readable, which ends accept_loop's poll.
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void Server::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "[media] the listener stopped: %s\n", std::system_category().message(errno).c_str());
      return;
    }
    // wake_ becomes readable only through close(), so either sign ends the loop.
    if (stopping_.load() || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Finished connections are joined before the lock is taken, because an exiting serve() itself
    // takes mutex_.
    reap(false);
    std::unique_lock lock(mutex_);
    // make_room() may block until a place frees; a stop during that wait closes the new socket and
    // ends the loop.
    if (stopping_.load() || !make_room(lock)) {
      ::close(fd);
      return;
    }
    // connections_ is a list that reap() splices, so the address handed to the thread stays valid
    // while other entries come and go.
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    // The connection counts as waiting from its accept, so make_room() can evict one that never
    // sends a request.
    c.waiting_since = std::chrono::steady_clock::now();
    try {
      c.thread = std::thread([this, &c] { serve(&c); });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[media] a connection was refused: %s\n", e.what());
      ::close(fd);
      // The lock is still held, so the entry just added is the back one.
      connections_.pop_back();
    }
  }
}

bool Server::make_room(std::unique_lock<std::mutex>& lock) {
  auto open = [this] {
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const Connection& c) { return !c.finished.load(); }));
  };
  // Finished entries not yet reaped do not count toward the limit.
  if (open() < limits_.connections) return true;
  // The connection that has waited longest for a request: one that has sent
  // nothing yet, a head that is slow to come, or one idle between requests.
  // Connections that are answering keep their place.
  Connection* oldest = nullptr;
  for (auto& c : connections_) {
    // Entries already replaced are skipped, so one waiting connection is not chosen twice.
    if (c.finished.load() || c.replaced || c.fd < 0 || !c.waiting_since) continue;
    if (!oldest || *c.waiting_since < *oldest->waiting_since) oldest = &c;
  }
  if (oldest) {
    oldest->replaced = true;
    ::shutdown(oldest->fd, SHUT_RDWR);
  }
  // The wait releases mutex_; with no waiting connection to shut, it lasts until any connection
  // finishes or the server stops.
  ended_.wait(lock, [&] { return stopping_.load() || open() < limits_.connections; });
  return !stopping_.load();
}

void Server::set_waiting(Connection* connection, bool waiting) {
  // Under mutex_, because make_room() reads waiting_since while choosing one to shut.
  std::lock_guard lock(mutex_);
  if (waiting) {
    connection->waiting_since = std::chrono::steady_clock::now();
  } else {
    connection->waiting_since.reset();
  }
}

void Server::serve(Connection* connection) {
  using Clock = std::chrono::steady_clock;
  const int fd = connection->fd;
  std::string pending;
  bool open = true;
  // The first head is due from the connection's start.
  std::optional<Clock::time_point> due = Clock::now() + limits_.head;
  while (open && !stopping_.load()) {
    // The next request's head: its first byte within the idle time, the
    // whole of it within the head time of that.
    std::size_t end = std::string::npos;
    std::size_t after = 0;
    for (;;) {
      // Both CRLF CRLF and bare LF LF end a head; end keeps its position and after the start of
      // the next request.
      if (auto at = pending.find("\r\n\r\n"); at != std::string::npos) {
        end = at;
        after = at + 4;
      } else if (auto bare = pending.find("\n\n"); bare != std::string::npos) {
        end = bare;
        after = bare + 2;
      }
      if (end != std::string::npos || pending.size() > kLongestHead) break;
      // Between requests due is unset, so the first byte may take the idle time; once any byte
      // arrives, the rest of the head must come within the head time.
      if (!due && !pending.empty()) due = Clock::now() + limits_.head;
      // Rounded up, so a remainder under a millisecond does not read as 0 and end the wait early.
      const auto wait = due ? std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()) : limits_.idle;
      if (wait.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      // A timeout or poll error ends the connection without an answer.
      if (ready <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos) {
      // Only an over-long head gets 431; a timeout or closed peer just ends the connection.
      if (pending.size() > kLongestHead) {
        const Response refused = sized(plain(431, "request head too long"));
        send_all(fd, wire_head(refused, false) + std::string(text_of(refused.body)));
      }
      break;
    }
    const auto head = parse_head(std::string_view(pending).substr(0, end));
    // Bytes after the head stay in pending as the start of a pipelined next request.
    pending.erase(0, after);
    if (!head) {
      const Response refused = sized(plain(400, "bad request"));
      send_all(fd, wire_head(refused, false) + std::string(text_of(refused.body)));
      break;
    }
    open = stays_open(*head);
    // While answering, the connection is not waiting, so make_room() will not shut it mid-answer.
    set_waiting(connection, false);
    if (ready_) ready_();
    // A stopping server answers with "connection: close".
    if (!respond(app_, access_, *head, open && !stopping_.load(),
                 [fd](std::string_view bytes) { return send_all(fd, bytes); })) {
      break;
    }
    set_waiting(connection, true);
    // The next head gets the idle time before its head time starts.
    due.reset();
  }
  {
    // Closing and setting -1 under mutex_ keeps close() and make_room() from shutting a descriptor
    // already closed.
    std::lock_guard lock(mutex_);
    ::close(fd);
    connection->fd = -1;
    connection->finished.store(true);
  }
  // A finished connection may free the place make_room() is waiting for.
  ended_.notify_all();
}

void Server::reap(bool all) {
  std::list<Connection> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      // splice moves entries without moving the Connection objects, so a running thread's pointer
      // stays valid.
      if (all || it->finished.load()) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : done) {
    // Threads are joined outside the lock, because a serve() that is exiting takes mutex_.
    if (c.thread.joinable()) c.thread.join();
  }
}

}  // namespace lorvane::proxy::media_server
