// The loopback origin of the page's media, asked over plain HTTP: who is
// refused, and that the songs of the song cache and the finished downloads'
// files come back byte for byte, whole, from a range, or as heads.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "downloads_rig.h"
#include "proxy/media_cache/media_cache.h"
#include "proxy/media_server/media_server.h"
#include "support/parked.h"
#include "support/wait.h"

namespace lorvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

// Its queue holds every connection a test opens at once.
int listening_socket(std::uint16_t& port) {
  // Bound with a zeroed port, so the kernel picks a free loopback port; getsockname reads that
  // choice back into address. Any failed step throws before a port is reported.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The steps run in order: bind, then listen with a backlog of 256, then getsockname. A failure
  // at any step skips the rest and throws.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 256) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no listening socket");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// One parsed answer. Fields keep the names as sent and their order, and lookups are
// case-sensitive.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::string field(const std::string& name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    // A fixed marker for an absent field, so a test can check for absence by comparing strings, as
    // with content-range on a whole 200.
    return "<none>";
  }
};

// One connection to the server: raw requests out, answers in.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    // With a 20 second receive limit, a server that never answers makes recv fail instead of
    // hanging the test. read then returns status 0, and closed returns false.
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { ::close(fd_); }
  int fd() const { return fd_; }

  // MSG_NOSIGNAL turns writing to a peer that has closed into an error instead of SIGPIPE. A short
  // send fails the test, but the ASSERT only returns from this method.
  void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

  // The next answer; its body by content-length (none for a HEAD).
  Answer read(bool head_only = false) {
    Answer a;
    std::size_t end;
    // If the connection ends before the blank line arrives, the Answer is returned still holding
    // status 0 and no fields.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return a;
    }
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    // Takes the three characters after a nine-character "HTTP/1.1 " prefix. For example, "HTTP/1.1
    // 206 Partial Content" gives 206.
    a.status = std::stoi(head.substr(9, 3));
    std::size_t length = 0;
    // Walks the header lines that follow the status line. Each is split at its first colon, and
    // the value is taken to start two characters later, past one space.
    while (line_end != std::string::npos) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      const auto colon = line.find(':');
      a.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      // Only a lowercase content-length sets the body length. If it appears twice, the last one
      // wins.
      if (a.fields.back().first == "content-length") length = std::stoul(a.fields.back().second);
      line_end = next;
    }
    // An answer to HEAD carries no body, even though its content-length describes the full
    // resource.
    if (head_only) return a;
    // Reads until the whole body is buffered or the connection ends. Bytes past the body stay in
    // buffer_ for the next answer on a kept-alive connection.
    while (buffer_.size() < length) {
      if (!fill()) break;
    }
    // substr stops at what actually arrived, so a body cut short shows up as a shorter string, not
    // as an error.
    a.body = buffer_.substr(0, length);
    buffer_.erase(0, a.body.size());
    return a;
  }

  // True once the server has closed the connection.
  // Closed by the server: an end, or a reset when it closed with bytes of
  // ours unread.
  bool closed() {
    char c;
    // Buffered bytes mean the server still has answer data pending, so the connection counts as
    // open. Otherwise this waits for one byte, up to the receive limit, and drops it if one comes.
    if (!buffer_.empty()) return false;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  // One recv of up to 64 KiB. It returns false on end of stream, on an error, or when the receive
  // limit runs out.
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buffer_;
};

// The download rig's app and service, with the media origin serving them.
struct Fixture {
  downloads_test::Rig rig;
  std::uint16_t port = 0;
  std::unique_ptr<proxy::media_server::Server> server;
  // The fixture's own address is part of the song paths, e.g. "/api/mp3/<address>-song". These are
  // the paths the tests route on the service.
  std::string prefix = "/api/mp3/" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-";

  Fixture() {
    const int fd = listening_socket(port);
    server = std::make_unique<proxy::media_server::Server>(
        rig.t.app, fd, proxy::media_server::Access{"127.0.0.1:" + std::to_string(port), kSecret});
  }
  ~Fixture() {
    // Teardown order: stop the server, abort the app's in-flight HTTP, destroy the server, then
    // forget every key the song cache still lists for this app.
    if (server) server->close();
    proxy::http::abort_in_flight(*rig.t.app);
    server.reset();
    for (const auto& key : proxy::media_cache::keys(*rig.t.app)) proxy::media_cache::forget(*rig.t.app, key);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  Answer ask(const std::string& method, const std::string& target, const std::string& fields) {
    Client c(port);
    // Each call uses a fresh connection that asks to be closed. The caller's fields must each end
    // in CRLF.
    c.send(method + " " + target + " HTTP/1.1\r\n" + fields + "connection: close\r\n\r\n");
    return c.read(method == "HEAD");
  }
  Answer get(const std::string& target, const std::string& range = "") {
    // The host is always ours. A range field is added only when one is given.
    return ask("GET", target, "host: " + host() + "\r\n" + (range.empty() ? "" : "range: " + range + "\r\n"));
  }
};

TEST(MediaOrigin, RefusesOtherHostsMethodsAndPaths) {
  Fixture f;
  auto song = std::make_shared<const std::string>(test::pattern_bytes(1000));
  f.rig.serve("s", song);
  // Routes for the API and picture paths, so any refused request that got forwarded would show up
  // in requests().
  f.rig.service.server.route("/api/tracks", test::json(200, R"({"items":[]})"));
  f.rig.service.server.route("/api/local-art/x", test::json(200, "{}"));
  const std::string ours = "host: " + f.host() + "\r\n";
  const std::string secret = std::string("/") + kSecret;

  struct Case {
    const char* what;
    std::string method, target, fields;
    int status;
  };
  // Secret or path mismatches give 404, host mismatches 403, and other methods 405. Each host case
  // carries the right secret, and each path case carries our host.
  const std::vector<Case> cases = {
      {"no secret", "GET", "/api/mp3/s", ours, 404},
      {"another secret", "GET", "/fedcba9876543210fedcba9876543210/api/mp3/s", ours, 404},
      {"the secret as a prefix only", "GET", secret + "x/api/mp3/s", ours, 404},
      {"another host", "GET", secret + "/api/mp3/s", "host: media.example:" + std::to_string(f.port) + "\r\n", 403},
      {"localhost by name", "GET", secret + "/api/mp3/s", "host: localhost:" + std::to_string(f.port) + "\r\n", 403},
      {"another port", "GET", secret + "/api/mp3/s", "host: 127.0.0.1:1\r\n", 403},
      {"no host", "GET", secret + "/api/mp3/s", "", 403},
      {"two hosts", "GET", secret + "/api/mp3/s", ours + "host: media.example\r\n", 403},
      {"an api path", "GET", secret + "/api/tracks", ours, 404},
      {"a picture", "GET", secret + "/api/local-art/x", ours, 404},
      {"the song folder itself", "GET", secret + "/api/mp3/", ours, 404},
      {"out of the song folder", "GET", secret + "/api/mp3/../tracks", ours, 404},
      {"out of it, escaped", "GET", secret + "/api/mp3/%2E%2e/tracks", ours, 404},
      {"a post", "POST", secret + "/api/mp3/s", ours + "content-length: 0\r\n", 405},
      {"a delete", "DELETE", secret + "/api/mp3/s", ours, 405},
  };
  for (const auto& c : cases) {
    const Answer a = f.ask(c.method, c.target, c.fields);
    EXPECT_EQ(a.status, c.status) << c.what;
  }
  // Nothing refused reached the service, or the song cache.
  EXPECT_TRUE(f.rig.service.server.requests().empty());
  EXPECT_TRUE(proxy::media_cache::keys(*f.rig.t.app).empty());

  // Malformed heads end the connection with 400.
  for (const std::string bad : {"GET\r\n\r\n", "GET nothing HTTP/1.1\r\n\r\n", "GET / HTTP/2\r\n\r\n",
                                "GET / HTTP/1.1\r\nno colon\r\n\r\n",
                                "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\x10Range: bytes=0-\r\n\r\n"}) {
    Client c(f.port);
    c.send(bad);
    EXPECT_EQ(c.read().status, 400) << bad;
    // The server must answer 400 and then end the connection, not wait for more.
    EXPECT_TRUE(c.closed()) << bad;
  }
}

TEST(MediaOrigin, SongsOfTheSongCacheWholeFromARangeAndAsHeads) {
  Fixture f;
  // Larger than one answer of the song cache.
  auto bytes = test::pattern_bytes(5'000'000);
  // The first twelve bytes are overwritten, and the content-type checks below expect audio/wav.
  bytes.replace(0, 12, std::string("RIFF\x10\0\0\0WAVE", 12));
  auto song = std::make_shared<const std::string>(bytes);
  const std::string path = f.prefix + "song";
  f.rig.service.server.route(path, test::song(song));
  // The target carries a query string. The answers below still match the song byte for byte.
  const std::string target = std::string("/") + kSecret + path + "?q=1";

  const Answer whole = f.get(target);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.field("content-length"), "5000000");
  EXPECT_EQ(whole.field("content-type"), "audio/wav");
  EXPECT_EQ(whole.field("accept-ranges"), "bytes");
  EXPECT_EQ(whole.field("content-range"), "<none>");
  EXPECT_TRUE(whole.body == bytes) << whole.body.size();

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::size_t from, count;
  };
  // Open-ended ranges run to the last byte. For example, 5000000 − 4999990 gives a 10-byte body
  // ending at byte 4999999.
  const std::vector<Case> cases = {
      {"bytes=100-199", 206, "bytes 100-199/5000000", 100, 100},
      {"bytes=4999990-", 206, "bytes 4999990-4999999/5000000", 4999990, 10},
      // To the end, past the first answer of the cache.
      {"bytes=300000-", 206, "bytes 300000-4999999/5000000", 300000, 4700000},
  };
  for (const auto& c : cases) {
    const Answer a = f.get(target, c.range);
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.field("content-range"), c.content_range) << c.range;
    EXPECT_EQ(a.field("content-length"), std::to_string(c.count)) << c.range;
    EXPECT_TRUE(a.body == bytes.substr(c.from, c.count)) << c.range;
  }

  const Answer head = f.ask("HEAD", target, "host: " + f.host() + "\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.field("content-length"), "5000000");
  EXPECT_EQ(head.field("content-type"), "audio/wav");

  // Requests follow one another on one connection.
  Client c(f.port);
  // Neither request asks for a close, so the second one reaches the server only if the connection
  // was kept alive after the first.
  for (const char* range : {"bytes=0-9", "bytes=10-19"}) {
    c.send("GET " + target + " HTTP/1.1\r\nhost: " + f.host() + "\r\nrange: " + range + "\r\n\r\n");
    const Answer a = c.read();
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.field("connection"), "keep-alive");
    // range[6] is the first digit after "bytes=": '0' gives offset 0, and '1' (from "10-19") gives
    // offset 10.
    EXPECT_TRUE(a.body == bytes.substr(range[6] == '0' ? 0 : 10, 10)) << range;
  }

  // Every answer came from the song cache's one download.
  EXPECT_EQ(f.rig.service.server.count(path), 1u);
}

TEST(MediaOrigin, AnswersTheSchemesFailuresAndFinishedDownloads) {
  Fixture f;
  const std::string secret = std::string("/") + kSecret;
  // When the service answers 404, the origin passes the 404 on with a short text body.
  f.rig.service.server.route(f.prefix + "gone", [](const test::HttpRequest&, test::HttpReply& out) { out.send(404); });
  const Answer gone = f.get(secret + f.prefix + "gone");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "audio unavailable");

  // A finished download is read from its file: the service is asked once,
  // by the download.
  const std::string bytes = test::pattern_bytes(70'000);
  f.rig.serve("dl", std::make_shared<const std::string>(bytes));
  ASSERT_TRUE(f.rig.add({"dl"}).ok());
  // Waits until the rig reports the download Completed, so the reads below come from its file.
  ASSERT_TRUE(f.rig.wait_status("dl", proxy::downloads::ItemStatus::Completed));
  const Answer whole = f.get(secret + "/api/mp3/dl");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == bytes);
  const Answer part = f.get(secret + "/api/mp3/dl", "bytes=69990-69999");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.field("content-range"), "bytes 69990-69999/70000");
  EXPECT_EQ(part.body, bytes.substr(69990));
  // The one request counted is the download's own. Neither read reached the service.
  EXPECT_EQ(f.rig.service.server.count("/api/mp3/dl"), 1u);
}

TEST(MediaOrigin, ARangePastTheEndIs416WithTheLength) {
  Fixture f;
  const std::string bytes = test::pattern_bytes(65'266);
  const std::string path = f.prefix + "short";
  f.rig.service.server.route(path, test::song(std::make_shared<const std::string>(bytes)));
  const std::string target = std::string("/") + kSecret + path;
  ASSERT_TRUE(f.get(target).body == bytes);

  // A range is refused when its first byte is at or past the length. Here that includes 65266,
  // which equals the length of 65266 bytes.
  for (const char* range : {"bytes=70000-", "bytes=70000-70010", "bytes=65266-"}) {
    const Answer a = f.get(target, range);
    EXPECT_EQ(a.status, 416) << range;
    EXPECT_EQ(a.field("content-range"), "bytes */65266") << range;
    EXPECT_EQ(a.field("content-length"), "0") << range;
  }
  // 65265 is the last byte, so this range gives a one-byte 206.
  const Answer last = f.get(target, "bytes=65265-");
  EXPECT_EQ(last.status, 206);
  EXPECT_EQ(last.field("content-range"), "bytes 65265-65265/65266");

  // The scheme itself answers such a range with its empty 206.
  proxy::api_proxy::Request request{"GET", "lorvane-api://localhost" + path, {{"range", "bytes=70000-"}}, {}};
  const proxy::api_proxy::Response scheme = proxy::api_proxy::handle(f.rig.t.app, request);
  EXPECT_EQ(scheme.status, 206);
  // The end is one below the start, 69999 for 70000, so no bytes are sent. The origin turns this
  // into the 416 above.
  EXPECT_EQ(proxy::http::find_header(scheme.headers, "content-range"), "bytes 70000-69999/65266");
}

std::size_t thread_count() {
  std::size_t count = 0;
  // Each entry under /proc/self/task is one thread of this process.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(MediaOrigin, ConnectionsThatSendNothingHoldAtMostTheBoundOfThreads) {
  Fixture f;
  const std::string bytes = test::pattern_bytes(10'000);
  const std::string path = f.prefix + "song";
  f.rig.service.server.route(path, test::song(std::make_shared<const std::string>(bytes)));
  const std::string target = std::string("/") + kSecret + path;
  ASSERT_TRUE(f.get(target).body == bytes);
  const std::size_t before = thread_count();

  // Connections without a secret, or a byte.
  std::vector<std::unique_ptr<Client>> silent;
  // 200 connections, within the listen backlog of 256, that never send a byte.
  for (int i = 0; i < 200; ++i) silent.push_back(std::make_unique<Client>(f.port));
  // Accepted in order: by its answer, every silent one was taken in.
  const Answer a = f.get(target);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == bytes);
  // A connection's thread that has just ended may stay listed for a moment
  // while the kernel takes it down; the bound holds once it has gone.
  const std::size_t bound = before + proxy::media_server::Limits{}.connections;
  EXPECT_TRUE(test::wait_for(2s, [&] { return thread_count() <= bound; }))
      << thread_count() << " threads, at most " << bound;
  // The longest waiting made room for the later ones.
  EXPECT_TRUE(silent.front()->closed());
}

TEST(MediaOrigin, AHeadThatComesSlowlyIsClosed) {
  downloads_test::Rig rig;
  std::uint16_t port = 0;
  const int fd = listening_socket(port);
  proxy::media_server::Limits limits;
  // The head must arrive whole within 300ms, no matter how often single bytes come.
  limits.head = 300ms;
  proxy::media_server::Server server(
      rig.t.app, fd, proxy::media_server::Access{"127.0.0.1:" + std::to_string(port), kSecret}, {}, limits);

  // A byte at a time, each well within the time the server waits for one.
  Client slow(port);
  // The head has no blank line, so it never completes. Its bytes repeat through i % head.size().
  const std::string head = "GET /" + std::string(kSecret) + "/api/mp3/x HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  bool closed = false;
  // Up to 100 bytes with a 50ms poll after each, about 5 seconds in all, far past the 300ms limit.
  for (std::size_t i = 0; i < 100 && !closed; ++i) {
    if (::send(slow.fd(), &head[i % head.size()], 1, MSG_NOSIGNAL) != 1) {
      closed = errno == EPIPE || errno == ECONNRESET;  // the server closed it meanwhile
      break;
    }
    pollfd p{slow.fd(), POLLIN, 0};
    // Readable after the poll and closed() true means the server ended or reset the connection.
    closed = ::poll(&p, 1, 50) == 1 && slow.closed();
  }
  EXPECT_TRUE(closed);

  // A head sent at once is answered.
  Client quick(port);
  // A full head sent at once gets an answer within the limit. Here it is 404, because the path is
  // not a song path.
  quick.send("GET /" + std::string(kSecret) + "/api/tracks HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
             "\r\n\r\n");
  EXPECT_EQ(quick.read().status, 404);
  server.close();
}

TEST(MediaOrigin, ClosingEndsConnectionsThatWaitForARequest) {
  Fixture f;
  // Thread ids from before the connection, so the connection's new thread can be told apart.
  const std::set<pid_t> before = test::thread_ids();
  Client idle(f.port);
  idle.send("GET /");  // half a request head
  // The connection's thread, new since, sleeps waiting for the rest.
  ASSERT_TRUE(test::wait_for(20s, [&] {
    for (pid_t tid : test::thread_ids()) {
      if (before.contains(tid)) continue;
      if (test::stays_in_call(tid, SYS_poll) || test::stays_in_call(tid, SYS_ppoll)) return true;
    }
    return false;
  }));
  // Closing and destroying the server, timed together, must end that blocked wait in under 5
  // seconds.
  const auto start = std::chrono::steady_clock::now();
  f.server->close();
  f.server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The half-sent connection must be ended by the server, not left open.
  EXPECT_TRUE(idle.closed());
}

}  // namespace
}  // namespace lorvane
