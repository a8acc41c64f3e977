// The lorvane-api request server: each step of handle() in its order, the
// forwarding to a fake service on 127.0.0.1 (what the service receives and
// what the page gets back), the local analysis answers and the merge.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "library/analysis_result.h"
#include "library/library.h"
#include "library/registry.h"
#include "library/tags.h"
#include "proxy/api_proxy/api_proxy.h"
#include "proxy/api_proxy/local_analysis/local_analysis.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"
#include "proxy/http/client.h"
#include "proxy/media_cache/media_cache.h"
#include "service.h"
#include "support/audio_fixtures.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace lorvane {
namespace {
// Helpers named apart from those of the files compiled with this one.
namespace api_requests {

using namespace std::chrono_literals;
using proxy::api_proxy::Request;
using proxy::api_proxy::Response;
namespace fs = std::filesystem;
namespace local_analysis = proxy::api_proxy::local_analysis;

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string header(const Response& r, const std::string& name) {
  return proxy::http::find_header(r.headers, name).value_or("<none>");
}

// The id is "local:" followed by 20 hex digits; substr(6) below takes just the digits.
const std::string kLocalId = "local:0123456789abcdef0123";

// A saved analysis as track analysis writes it.
Json saved_result(const std::string& id, std::optional<double> bpm) {
  // Every field except the id and bpm is fixed, so two results differ only in those two.
  library::AnalysisResult r;
  r.features.audio_hash = id;
  r.features.bpm = bpm;
  r.features.energy = 0.5;
  r.features.key_pitch_class = 9;
  r.features.key_mode = "minor";
  r.duration_ms = 1000;
  r.audio_end_ms = 990;
  r.beats_ms = {10, 510};
  r.downbeats_ms = {10};
  r.hot_cues = {{10, "A"}};
  return r.to_json();
}

// A test app with an open library and the fake service as the service.
struct Rig {
  // With the fake service's origin as the service's, or another.
  explicit Rig(std::optional<core::Origins> origins = std::nullopt) : t{origins ? *origins : service.origins()} {
    // The library is opened on the test app and handed to it as managed state; a failure to open
    // throws the error text, so the test stops at once.
    auto opened = library::Library::open(t.app);
    if (!opened) throw std::runtime_error(opened.error());
    t.app->manage(*opened);
  }
  Response call(const std::string& method, const std::string& path, proxy::http::Headers headers = {},
                const std::string& body = {}) {
    return proxy::api_proxy::handle(t.app,
                                    Request{method, "lorvane-api://localhost" + path, std::move(headers), bytes(body)});
  }
  // This counts the requests the fake service has seen, so a test can show that an answer was made
  // locally.
  std::size_t received() const { return service.server.requests().size(); }

  // service is declared before t and so is built first, which the constructor needs because t's
  // initializer reads service.origins().
  test::Service service;
  test::TestApp t;
};

// Every answer, local, forwarded or refused with a 404, is expected to carry these four headers.
void expect_cors(const Response& r, const std::string& origin, const std::string& allow_headers) {
  EXPECT_EQ(header(r, "access-control-allow-origin"), origin);
  EXPECT_EQ(header(r, "access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(header(r, "access-control-allow-headers"), allow_headers);
  EXPECT_EQ(header(r, "access-control-expose-headers"), "content-length, content-range, accept-ranges");
}

// Each allowed origin is echoed back, the requested headers are echoed in allow-headers, and the
// answer has exactly the four CORS headers. The refused origins are near misses: another port,
// https, a trailing slash, "null" and an empty origin each get 403 with no headers at all.
TEST(ApiServer, OriginCheckAndPreflight) {
  Rig rig;
  for (const char* origin : {"lorvane://localhost", "http://lorvane.localhost", "http://localhost:1420"}) {
    Response r = rig.call("OPTIONS", "/api/me", {{"Origin", origin}, {"access-control-request-headers", "x-lorvane-token"}});
    EXPECT_EQ(r.status, 204) << origin;
    EXPECT_TRUE(r.body.empty());
    expect_cors(r, origin, "x-lorvane-token");
    EXPECT_EQ(r.headers.size(), 4u);
  }
  for (const char* origin : {"http://localhost:1421", "https://localhost:1420", "lorvane://localhost/", "null",
                             "http://evil.example", ""}) {
    Response r = rig.call("OPTIONS", "/api/me", {{"origin", origin}});
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(text(r.body), "origin not allowed");
    EXPECT_TRUE(r.headers.empty()) << origin;
  }
  // A foreign origin is refused before anything else, even a local answer.
  EXPECT_EQ(rig.call("GET", "/api/local-art/x", {{"origin", "http://a.localhost"}}).status, 403);
  // A refused local-art request still never reaches the service.
  EXPECT_EQ(rig.received(), 0u);

  // Without an origin: served, with "*".
  Response r = rig.call("OPTIONS", "/api/me");
  // With no Origin header the answer uses "*" and the default allow-headers list.
  EXPECT_EQ(r.status, 204);
  expect_cors(r, "*", "authorization, content-type");
}

TEST(ApiServer, PathsOutsideTheApiAreNotForwarded) {
  Rig rig;
  // The prefix must be exactly "/api/" in lower case: "/api", "/apix/me" and "/API/me" all get
  // 404.
  for (const char* path : {"/", "", "/index.html", "/api", "/apix/me", "/API/me"}) {
    Response r = rig.call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(text(r.body), "not an api path");
    EXPECT_EQ(header(r, "content-type"), "<none>");
    expect_cors(r, "*", "authorization, content-type");
  }
  EXPECT_EQ(rig.received(), 0u);
}

// A saved analysis is answered locally as {"tracks":{id: result}}. The id is found with its colon
// percent-encoded in upper or lower case or written plainly, the first id wins, and other keys in
// the query are ignored.
TEST(ApiServer, PlaybackAnalysisFromTheLibraryOrTheService) {
  Rig rig;
  rig.service.server.route("/api/playback/analysis", test::json(200, R"({"from":"service"})"));
  library::save_analysis(rig.t.app, kLocalId, saved_result(kLocalId, 128), library::kAnalysisVersion);
  const std::string digits = kLocalId.substr(6);
  const std::string want = R"({"tracks":{")" + kLocalId + R"(":)" + saved_result(kLocalId, 128).dump() + "}}";

  // The three queries give the same id, and the first of them puts another key before id.
  for (const std::string& query : {"x=1&id=local%3A" + digits, "id=local%3a" + digits + "&id=other", "id=" + kLocalId}) {
    Response r = rig.call("GET", "/api/playback/analysis?" + query, {{"origin", "lorvane://localhost"}});
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(text(r.body), want) << query;
    expect_cors(r, "lorvane://localhost", "authorization, content-type");
  }
  EXPECT_EQ(rig.received(), 0u);

  // No "id=" part, or nothing saved: the service answers.
  for (const std::string& query : {"xid=" + kLocalId, "id=local%3A" + std::string(20, '9'), std::string()}) {
    Response r = rig.call("POST", "/api/playback/analysis?" + query);
    EXPECT_EQ(text(r.body), R"({"from":"service"})") << query;
  }
  EXPECT_EQ(rig.received(), 3u);
  // The forwarded target keeps the query exactly as the page sent it.
  EXPECT_EQ(rig.service.server.requests()[0].target, "/api/playback/analysis?xid=" + kLocalId);
}

// Only %3A and %3a are decoded to a colon; %25, %20 and "+" are kept as they are. An empty id
// gives "" rather than no id, and the first of two ids wins.
TEST(ApiServer, AnalysisIdOfAQuery) {
  struct Case {
    std::string query;
    std::optional<std::string> id;
  } cases[] = {
      {"id=a", "a"},
      {"a=1&id=local%3Ax%3ay", "local:x:y"},
      {"id=%253A+b%20", "%253A+b%20"},
      {"xid=a", std::nullopt},
      {"&&id=", ""},
      {"", std::nullopt},
      {"a=1&id=first&id=second", "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_analysis::analysis_id(c.query), c.id) << c.query;
}

// ffmpeg writes a short Matroska file with the PNG attached, and the track row ties the file to
// its local id; the picture is then read from that file for each of the three methods.
TEST(ApiServer, CoverArtOfLocalTracksAndDownloadsIsNeverForwarded) {
  Rig rig;
  const fs::path dir = rig.t.app->paths().data;
  const fs::path cover = dir / "cover.png";
  testing::write_bytes(cover, bytes("png bytes"));
  const fs::path song = dir / "song.mka";
  ASSERT_EQ(testing::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "sine=d=0.1", "-attach", cover.string(), "-metadata:s:t", "mimetype=image/png",
                                  song.string()}),
            0);
  const std::string id = library::local_id(song);
  {
    auto db = rig.t.app->state<library::Library>()->lock();
    // The track row names folder 1, so that folder row is inserted first.
    db->execute("INSERT INTO folders (id, path, name, added_at) VALUES (1, '/m', 'm', 1)");
    db->execute("INSERT INTO local_tracks VALUES (?1, 1, ?2, 't', '', '', NULL, 1, 1)", {id, song.string()});
  }
  // The upper-case %3A form is the one read as a local track's key.
  const std::string key = "local%3A" + id.substr(6);
  for (const char* method : {"GET", "POST", "HEAD"}) {
    Response r = rig.call(method, "/api/local-art/" + key);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(text(r.body), "png bytes");
    EXPECT_EQ(header(r, "content-type"), "image/png");
    expect_cors(r, "*", "authorization, content-type");
  }
  // Lower-case "%3a" stays as it is: a download's key, and none is there.
  for (const std::string& k : {"local%3a" + id.substr(6), std::string("12345"), std::string()}) {
    // A miss is a 404 "no picture" with no content type, and it is not forwarded either.
    Response r = rig.call("GET", "/api/local-art/" + k);
    EXPECT_EQ(r.status, 404) << k;
    EXPECT_EQ(text(r.body), "no picture");
    EXPECT_EQ(header(r, "content-type"), "<none>");
  }
  EXPECT_EQ(rig.received(), 0u);
}

TEST(ApiServer, SongRangesComeFromTheCacheAndPlainGetsAreForwarded) {
  Rig rig;
  // The rig's address makes the path differ from one rig to the next, so a cache entry left by
  // another test cannot answer this one; forget() at the end removes this one.
  const std::string path = "/api/mp3/server-" + std::to_string(reinterpret_cast<std::uintptr_t>(&rig));
  auto song = std::make_shared<const std::string>(test::pattern_bytes(300'000));
  rig.service.server.route(path, test::song(song));

  // A ranged GET is served from the media cache, which first fills from the service: bytes 100–199
  // of 300000.
  Response r = rig.call("GET", path, {{"Range", "bytes=100-199"}, {"origin", "lorvane://localhost"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(text(r.body), song->substr(100, 100));
  EXPECT_EQ(header(r, "content-range"), "bytes 100-199/300000");
  expect_cors(r, "lorvane://localhost", "authorization, content-type");

  // Without a range, or not a GET: the service answers.
  r = rig.call("GET", path);
  // A plain GET is forwarded and passed back whole, with the service's length.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 300'000u);
  EXPECT_EQ(header(r, "content-length"), "300000");
  // A HEAD is forwarded with its range, and the service's 206 comes back with no body.
  r = rig.call("HEAD", path, {{"range", "bytes=0-1"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body.empty());
  auto got = rig.service.server.requests();
  ASSERT_EQ(got.size(), 3u);  // the cache's fill, the plain GET, the HEAD
  // The request at index 1 is the plain GET, which the service sees with platform set to desktop.
  EXPECT_EQ(got[1].header("platform"), "desktop");
  EXPECT_EQ(got[2].method, "HEAD");
  proxy::media_cache::forget(*rig.t.app, path);
}

TEST(ApiServer, OnlyAGetOfAFinishedDownloadIsServedFromItsFile) {
  Rig rig;
  auto list = std::make_shared<proxy::downloads::Service>();
  rig.t.app->manage(list);
  {
    // The item is added under the download service's inner lock, and its file is <id>.mp3 in the
    // downloads folder of the data path.
    auto inner = list->inner.lock();
    proxy::downloads::Item done;
    done.id = "fin";
    done.source = "/api/mp3/fin";
    done.status = proxy::downloads::ItemStatus::Completed;
    inner->items.push_back(done);
  }
  const fs::path dir = rig.t.app->paths().data / "downloads";
  fs::create_directories(dir);
  testing::write_bytes(dir / "fin.mp3", bytes("ID3 from the file"));
  rig.service.server.route("/api/mp3/fin", [](const test::HttpRequest& request, test::HttpReply& out) {
    out.send(200, {{"content-type", "audio/mpeg"}}, request.method == "HEAD" ? "" : "from the service");
  });

  // A GET, with or without a range, is served from the file: bytes 4–7 of "ID3 from the file" are
  // "from". POST, HEAD and PUT go to the service, which ignores the range and answers 200 with its
  // whole body.
  struct Case {
    const char* method;
    proxy::http::Headers headers;
    int status;
    std::string body;
    bool forwarded;
  } cases[] = {
      {"GET", {}, 200, "ID3 from the file", false},
      {"GET", {{"range", "bytes=4-7"}}, 206, "from", false},
      {"POST", {}, 200, "from the service", true},
      {"POST", {{"range", "bytes=4-7"}}, 200, "from the service", true},
      {"HEAD", {}, 200, "", true},
      {"PUT", {}, 200, "from the service", true},
  };
  for (const auto& c : cases) {
    const std::size_t before = rig.received();
    Response r = rig.call(c.method, "/api/mp3/fin", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method;
    EXPECT_EQ(text(r.body), c.body) << c.method;
    ASSERT_EQ(rig.received(), before + (c.forwarded ? 1 : 0)) << c.method;
    if (c.forwarded) {
      EXPECT_EQ(rig.service.server.requests().back().method, c.method);
    }
    expect_cors(r, "*", "authorization, content-type");
  }
}

// The page's headers are filtered before forwarding: origin, referer, the token, accept-encoding
// and hop-by-hop headers are dropped, and so is x-hop because connection names it. A value with CR
// LF or NUL and a name with a space are dropped. The cookie is replaced by token=<token>, platform
// is forced to desktop, host becomes the service's own, and content-length is recomputed.
TEST(ApiServer, ForwardedRequestCarriesPlatformAndTokenAndNothingPrivateOfThePage) {
  Rig rig;
  rig.service.server.route("/api/*", test::json(201, R"({"ok":true})"));
  Response r = rig.call("PATCH", "/api/likes/7?x=%3A1&y",
                        {{"Origin", "lorvane://localhost"},
                         {"Cookie", "session=page"},
                         {"referer", "lorvane://localhost/index.html"},
                         {"host", "evil.example"},
                         {"platform", "web"},
                         {"X-Lorvane-Token", "tok.en-1"},
                         {"content-type", "application/json"},
                         {"x-multi", "one"},
                         {"accept-encoding", "gzip, br"},
                         {"connection", "keep-alive, x-hop"},
                         {"x-hop", "hop"},
                         {"keep-alive", "5"},
                         {"te", "trailers"},
                         {"upgrade", "h2c"},
                         {"transfer-encoding", "chunked"},
                         {"content-length", "999"},
                         {"expect", "100-continue"},
                         {"x-bad", "a\r\nx-injected: 1"},
                         {"x-nul", std::string("a\0b", 3)},
                         {"bad name", "v"},
                         {"x-multi", "two"}},
                        R"({"like":true})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(text(r.body), R"({"ok":true})");
  ASSERT_EQ(rig.received(), 1u);
  const test::HttpRequest got = rig.service.server.requests()[0];
  EXPECT_EQ(got.method, "PATCH");
  // The target, query included, reaches the service byte for byte.
  EXPECT_EQ(got.target, "/api/likes/7?x=%3A1&y");
  EXPECT_EQ(got.body, R"({"like":true})");

  std::vector<std::string> names;
  for (const auto& [name, value] : got.headers) names.push_back(name);
  for (const char* absent : {"origin", "referer", "x-lorvane-token", "accept-encoding", "x-hop", "keep-alive", "te",
                             "upgrade", "transfer-encoding", "expect", "x-bad", "x-injected", "x-nul", "bad name",
                             "connection"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "cookie"), 1);
  EXPECT_EQ(got.header("cookie"), "token=tok.en-1");
  EXPECT_EQ(std::count(names.begin(), names.end(), "platform"), 1);
  EXPECT_EQ(got.header("platform"), "desktop");
  EXPECT_EQ(got.header("host"), "127.0.0.1:" + std::to_string(rig.service.server.port()));
  // The page's 999 is replaced by the real length of {"like":true}, 13 bytes.
  EXPECT_EQ(got.header("content-length"), "13");
  EXPECT_EQ(got.header("content-type"), "application/json");
  std::vector<std::string> multi;
  for (const auto& [name, value] : got.headers) {
    if (name == "x-multi") multi.push_back(value);
  }
  // Repeated headers both pass, in their order.
  EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
}

// The page's own cookie is never forwarded. A token becomes "token=<token>" when its bytes allow
// it, tab and space included, and even when it is empty. A DEL byte or non-ASCII bytes, or no
// token at all, mean no cookie header is sent.
TEST(ApiServer, TokenCookieOnlyForAUsableToken) {
  Rig rig;
  rig.service.server.route("/api/*", test::json(200, "{}"));
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> cookie;
  } cases[] = {
      {"abc", "token=abc"},
      {"", "token="},
      {"a\tb", "token=a\tb"},
      {"a b", "token=a b"},
      {"a\x7f", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    proxy::http::Headers headers = {{"cookie", "page=1"}};
    if (c.token) headers.emplace_back("x-lorvane-token", *c.token);
    rig.call("GET", "/api/me", headers);
    EXPECT_EQ(rig.service.server.requests().back().header("cookie"), c.cookie) << c.token.value_or("<none>");
  }
}

// Of the service's headers only content-type, content-range, accept-ranges and cache-control pass;
// content-length is set from the body (4 for "abcd") and the CORS headers follow. set-cookie,
// etag, location and x-other are dropped.
TEST(ApiServer, ServiceAnswerPassesWithFiveOfItsHeaders) {
  Rig rig;
  rig.service.server.route("/api/full", [](const test::HttpRequest&, test::HttpReply& out) {
    out.send(206,
             {{"content-type", "audio/mpeg"},
              {"content-range", "bytes 0-3/10"},
              {"accept-ranges", "bytes"},
              {"cache-control", "no-store"},
              {"set-cookie", "token=leak"},
              {"etag", "\"1\""},
              {"location", "/elsewhere"},
              {"x-other", "1"}},
             "abcd");
  });
  rig.service.server.route("/api/same", test::json(304, ""));
  rig.service.server.route("/api/broken", [](const test::HttpRequest&, test::HttpReply& out) {
    out.send(500, {{"content-type", "text/plain"}}, "it broke");
  });
  Response r = rig.call("GET", "/api/full");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(text(r.body), "abcd");
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "content-length", "content-range", "accept-ranges",
                                             "cache-control", "access-control-allow-origin",
                                             "access-control-allow-methods", "access-control-allow-headers",
                                             "access-control-expose-headers"}));
  EXPECT_EQ(header(r, "content-length"), "4");
  EXPECT_EQ(header(r, "cache-control"), "no-store");

  // A 304 and a 500 pass with their status and body.
  r = rig.call("GET", "/api/same");
  EXPECT_EQ(r.status, 304);
  EXPECT_TRUE(r.body.empty());
  r = rig.call("GET", "/api/broken");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(text(r.body), "it broke");
}

// A FakeHttp scoped to this block gives a port that is closed once it ends.
TEST(ApiServer, UnreachableServiceIs502AndTheLogLineHoldsNoToken) {
  std::uint16_t port = 0;
  {
    // A port that nothing listens on any more.
    test::FakeHttp gone;
    port = gone.port();
  }
  Rig rig(test::Service::with_service("http://127.0.0.1:" + std::to_string(port)));
  ::testing::internal::CaptureStderr();
  // The token appears in both the query and the header, so the log line must hide it in both
  // places.
  Response r = rig.call("GET", "/api/me?secret=s3cr3t-t0ken", {{"x-lorvane-token", "s3cr3t-t0ken"}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 502);
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(header(r, "content-type"), "<none>");
  expect_cors(r, "*", "authorization, content-type");
  // The log line starts with "[proxy] ", the path and query with the token's value replaced by
  // [token], and ends in a newline.
  EXPECT_EQ(log.rfind("[proxy] /api/me?secret=[token]: ", 0), 0u) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_EQ(log.back(), '\n');
}

// Only 3 of the 100 announced bytes arrive; this gives a 502 like an unreachable service, but with
// no log line.
TEST(ApiServer, BodyThatBreaksOffIs502WithoutALogLine) {
  Rig rig;
  rig.service.server.route("/api/cut", [](const test::HttpRequest&, test::HttpReply& out) {
    out.head(200, {{"content-length", "100"}, {"content-type", "application/json"}});
    out.write("[1,");
    out.drop();
  });
  ::testing::internal::CaptureStderr();
  Response r = rig.call("GET", "/api/cut");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 502);
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(log.find("[proxy]"), std::string::npos) << log;
}

// Forwarded requests end when the service falls silent, before its head or
// inside its body, while an answer that keeps arriving is never cut however
// long it takes.
TEST(ApiServer, ASilentServiceIs502AfterTheStallLimitAndASlowSteadyAnswerPasses) {
  Rig rig;
  auto& client = proxy::http::client(*rig.t.app);
  const auto connect = client.api_connect_limit();
  const auto stall = client.api_stall_limit();
  // The connect limit is 2 s and the stall limit 500 ms; the old limits are saved above and
  // restored at the end.
  client.set_api_limits(2s, 500ms);
  rig.service.server.route("/api/silent", [](const test::HttpRequest&, test::HttpReply& out) { out.stall(); });
  rig.service.server.route("/api/half", [](const test::HttpRequest&, test::HttpReply& out) {
    out.head(200, {{"content-length", "100"}});
    out.write("[1,");
    out.stall();
  });
  // 1.2 s in all, a piece every 100 ms.
  rig.service.server.route("/api/steady", [](const test::HttpRequest&, test::HttpReply& out) {
    out.head(200, {{"content-length", "12"}});
    for (int i = 0; i < 12; ++i) {
      // pause() or write() returns false once the client has gone, and the handler then ends.
      if (!out.pause(100ms) || !out.write("x")) return;
    }
  });
  ::testing::internal::CaptureStderr();
  for (const char* path : {"/api/silent", "/api/half"}) {
    // The call runs on its own thread so a wait that never ends fails after 10 s; abort_in_flight
    // then releases the call so get() can return.
    auto call = std::async(std::launch::async, [&] { return rig.call("GET", path); });
    const bool ended = call.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << path << " still waits on the silent service";
    if (!ended) proxy::http::abort_in_flight(*rig.t.app);
    Response r = call.get();
    EXPECT_EQ(r.status, 502) << path;
    // The 502 body names the stall limit in milliseconds.
    EXPECT_EQ(text(r.body), "the server sent nothing for 500 ms") << path;
    expect_cors(r, "*", "authorization, content-type");
  }
  Response steady = rig.call("GET", "/api/steady");
  ::testing::internal::GetCapturedStderr();
  client.set_api_limits(connect, stall);
  EXPECT_EQ(steady.status, 200);
  EXPECT_EQ(text(steady.body), std::string(12, 'x'));
}

// A listener on 127.0.0.1 that never accepts, with its queue of waiting
// connections full: a further connection attempt gets no answer at all.
struct FullListener {
  // Binding to port 0 gives a free port, which getsockname reads back. The listener never accepts
  // and has a backlog of 0, and the four non-blocking connects fill its queue; their results are
  // not checked, since a non-blocking connect only starts the handshake.
  FullListener() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 0) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no listener");
    }
    port = ntohs(address.sin_port);
    for (int& c : queued) {
      c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // Until both fillers have been through the handshake.
    std::this_thread::sleep_for(200ms);
  }
  ~FullListener() {
    for (int c : queued) ::close(c);
    ::close(listener);
  }
  int listener = -1;
  // The filler sockets, closed with the listener in the destructor.
  int queued[4] = {-1, -1, -1, -1};
  std::uint16_t port = 0;
};

// The stall limit is set to 60 s so that only the 300 ms connect limit can end the call.
TEST(ApiServer, AServiceThatNeverTakesTheConnectionIs502AfterTheConnectionLimit) {
  FullListener full;
  Rig rig(test::Service::with_service("http://127.0.0.1:" + std::to_string(full.port)));
  auto& client = proxy::http::client(*rig.t.app);
  const auto connect = client.api_connect_limit();
  const auto stall = client.api_stall_limit();
  client.set_api_limits(300ms, 60s);
  ::testing::internal::CaptureStderr();
  auto call = std::async(std::launch::async, [&] { return rig.call("GET", "/api/me"); });
  const bool ended = call.wait_for(10s) == std::future_status::ready;
  if (!ended) proxy::http::abort_in_flight(*rig.t.app);
  Response r = call.get();
  const std::string log = ::testing::internal::GetCapturedStderr();
  client.set_api_limits(connect, stall);
  EXPECT_TRUE(ended) << "still waiting for the connection";
  EXPECT_EQ(r.status, 502);
  // libcurl words it "Timeout was reached" or "Connection timeout after N ms".
  const std::string said = text(r.body);
  EXPECT_TRUE(said.find("Timeout was reached") != std::string::npos ||
              said.find("Connection timeout after") != std::string::npos)
      << said;
  EXPECT_NE(log.find("[proxy] /api/me: "), std::string::npos) << log;
}

// The merge, through the service: what the page gets for a list of tracks.
TEST(ApiServer, ServiceAnswersGainLocalFeatures) {
  // Both analyses are saved, so the ids s1 and s2 have local features. Saved features replace the
  // service's audioFeatures when it is missing or its bpm is 0, so "two" keeps bpm 120.5. Nested
  // objects are filled too, an id with nothing saved is left alone, and the output is compact with
  // sorted keys. content-length is dropped because the body changes.
  Rig rig;
  library::save_analysis(rig.t.app, "s1", saved_result("s1", 124.5), 2);
  library::save_analysis(rig.t.app, "s2", saved_result("s2", 99), 2);
  const std::string f1 = saved_result("s1", 124.5)["features"].dump();
  const std::string f2 = saved_result("s2", 99)["features"].dump();
  rig.service.server.route("/api/list", test::json(200, R"({ "tracks": [
      {"id": "s1", "trackName": "one", "audioFeatures": {"bpm": 0, "z": 1}},
      {"trackName": "two", "id": "s2", "audioFeatures": {"bpm": 120.5}},
      {"id": "s2", "trackName": "three"},
      {"id": "s1", "other": {"id": "s2"}},
      {"id": "nobody", "trackName": "four", "audioFeatures": null}
    ], "b": 1, "a": [1.5, "x"] })"));
  Response r = rig.call("GET", "/api/list");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "content-length"), "<none>");
  EXPECT_EQ(header(r, "content-type"), "application/json");
  EXPECT_EQ(text(r.body), R"({"a":[1.5,"x"],"b":1,"tracks":[)"
                          R"({"audioFeatures":)" + f1 + R"(,"id":"s1","trackName":"one"},)"
                          R"({"audioFeatures":{"bpm":120.5},"id":"s2","trackName":"two"},)"
                          R"({"audioFeatures":)" + f2 + R"(,"id":"s2","trackName":"three"},)"
                          R"({"audioFeatures":)" + f1 + R"(,"id":"s1","other":{"audioFeatures":)" + f2 +
                              R"(,"id":"s2"}},)"
                          R"({"audioFeatures":null,"id":"nobody","trackName":"four"}]})");
}

// Each case is left untouched: headers, content-length included, and body bytes. That covers a
// type other than exactly lower-case application/json (even with a control byte), a status other
// than 200, a very large body, text that does not parse, too deep a nesting, rows without
// trackName or audioFeatures, and ids with nothing saved.
TEST(ApiServer, AnswersThatAreNotMergedPassUnchanged) {
  Rig rig;
  library::save_analysis(rig.t.app, "s1", saved_result("s1", 124.5), 2);
  const std::string listed = R"({"tracks": [{"id": "s1", "trackName": "one"}]})";
  std::string big = R"({"tracks": [{"id": "s1", "trackName": "one"}], "pad": ")" + std::string(9 << 20, 'x') + "\"}";
  std::string deep = R"({"id": "s1", "trackName": "x", "d": )" + std::string(2000, '[') + std::string(2000, ']') + "}";
  struct Case {
    const char* name;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {"plain text", 200, "text/plain", listed},
      {"not found", 404, "application/json", listed},
      {"upper-case type", 200, "application/JSON", listed},
      {"type with a control byte", 200, "application/json\x01", listed},
      {"too big", 200, "application/json", big},
      {"not json", 200, "application/json", "{\"id\": \"s1\", \"trackName\": "},
      {"no ids", 200, "application/json", R"({"tracks": [{"id": "s1"}]})"},
      {"ids without features", 200, "application/json", R"([{"id": "s9", "trackName": "x"}])"},
      {"too deep", 200, "application/json", deep},
  };
  for (const auto& c : cases) {
    Response answer{static_cast<std::uint16_t>(c.status),
                    {{"content-type", c.type}, {"content-length", std::to_string(c.body.size())}},
                    bytes(c.body)};
    Response out = local_analysis::with_local_analysis(rig.t.app, answer);
    EXPECT_EQ(out.status, answer.status) << c.name;
    EXPECT_EQ(out.headers, answer.headers) << c.name;
    EXPECT_TRUE(out.body == answer.body) << c.name;
  }
  // Reached the merge, even with nothing to change: compact, sorted, no length.
  Response answer{200, {{"Content-Length", "60"}, {"content-type", "application/json; charset=utf-8"}},
                  bytes(R"({"z": 1, "tracks": [{"id": "s1", "trackName": "x", "audioFeatures": {"bpm": 7}}]})")};
  Response out = local_analysis::with_local_analysis(rig.t.app, answer);
  EXPECT_EQ(text(out.body), R"({"tracks":[{"audioFeatures":{"bpm":7},"id":"s1","trackName":"x"}],"z":1})");
  EXPECT_EQ(out.headers, (proxy::http::Headers{{"content-type", "application/json; charset=utf-8"}}));
}

TEST(LocalAnalysisMerge, RowsAndFill) {
  using local_analysis::Value;
  // rows() appends to the ids already in the vector, in document order and nested rows included.
  // It takes objects that have a string id and a trackName or audioFeatures key, so "c" and the
  // numeric id 5 are left out.
  Value v = Value::parse(R"([
      {"id": "a", "trackName": "t", "in": [{"id": "b", "audioFeatures": 1}]},
      {"id": "c"},
      {"id": 5, "trackName": "t"},
      {"id": "a", "audioFeatures": {"bpm": -3}},
      {"id": "d", "audioFeatures": {"bpm": "120"}},
      {"id": "d", "audioFeatures": {"bpm": 1e-9}}
    ])");
  std::vector<std::string> ids{"first"};
  ASSERT_TRUE(local_analysis::rows(v, ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "a", "b", "a", "d", "d"}));

  // fill() replaces audioFeatures when it is missing or its bpm is not a positive number: -3 and
  // the string "120" are replaced, 1e-9 is kept. It fills "c" even though rows() skipped it, and
  // it leaves "b"'s value 1 because nothing is saved for b.
  local_analysis::FeatureMap features{{"a", {{"bpm", 1}}}, {"c", {{"bpm", 3}}}, {"d", {{"bpm", 4}}}};
  local_analysis::fill(v, features);
  EXPECT_EQ(v.dump(), R"([{"audioFeatures":{"bpm":1},"id":"a","in":[{"audioFeatures":1,"id":"b"}],"trackName":"t"},)"
                      R"({"audioFeatures":{"bpm":3},"id":"c"},{"id":5,"trackName":"t"},)"
                      R"({"audioFeatures":{"bpm":1},"id":"a"},{"audioFeatures":{"bpm":4},"id":"d"},)"
                      R"({"audioFeatures":{"bpm":1e-09},"id":"d"}])");
}

TEST(LocalAnalysisMerge, FeaturesThatNameTheirOwnTrackAreSetOnce) {
  using local_analysis::Value;
  // Features just inserted are not searched again, so the id "a" inside them is not filled a
  // second time.
  Value v = Value::parse(R"([{"id": "a", "trackName": "t"}])");
  local_analysis::FeatureMap features{{"a", Value::parse(R"({"again": {"id": "a"}})")}};
  local_analysis::fill(v, features);
  EXPECT_EQ(v.dump(), R"([{"audioFeatures":{"again":{"id":"a"}},"id":"a","trackName":"t"}])");
}

TEST(LocalAnalysisMerge, DeepValuesAreRefusedWithoutRecursion) {
  using local_analysis::Value;
  // At 200000 levels, rows() refuses by returning false, and fill() must simply return.
  const std::size_t depth = 200'000;
  Value v = Value::parse(std::string(depth, '[') + std::string(depth, ']'));
  std::vector<std::string> ids;
  EXPECT_FALSE(local_analysis::rows(v, ids));
  local_analysis::fill(v, {{"a", 1}});
}

// Keys come out sorted, and optionals that are not set come out as null. A pitch class without a
// mode gives null for both, and analysisVersion 2 and sourceGeneration 0 are filled in.
TEST(AnalysisResultRecord, SortedJsonForm) {
  library::AnalysisResult r;
  r.features.audio_hash = "local:00000000000000000001";
  r.features.bpm = 128.25;
  r.features.key_pitch_class = 3;  // without a mode: both null
  r.features.integrated_lufs = -9.5;
  r.duration_ms = 5000;
  r.audio_start_ms = 12;
  r.audio_end_ms = 4900;
  r.beats_ms = {12, 480};
  r.downbeats_ms = {12};
  r.vocal_regions = {{100, 900}};
  r.hot_cues = {{12, "A"}, {480, "B"}};
  EXPECT_EQ(r.to_json().dump(),
            R"({"audioEndMs":4900,"audioStartMs":12,"beatsMs":[12,480],"downbeatsMs":[12],"durationMs":5000,)"
            R"("features":{"analysisVersion":2,"audioHash":"local:00000000000000000001","bpm":128.25,)"
            R"("energy":null,"integratedLufs":-9.5,"keyMode":null,"keyPitchClass":null,"sourceGeneration":0,)"
            R"("truePeakDbtp":null},"hotCues":[{"label":"A","ms":12},{"label":"B","ms":480}],)"
            R"("tempoRegions":null,"transitionWindows":null,"vocalRegions":[{"endMs":900,"startMs":100}]})");
  // Its text survives the library's store and read unchanged.
  test::TestApp t;
  auto opened = library::Library::open(t.app);
  ASSERT_TRUE(opened);
  t.app->manage(*opened);
  library::save_analysis(t.app, "x", r.to_json(), library::kAnalysisVersion);
  // The stored text is read back and compared as text, so any reordering or reformatting by the
  // store would show up.
  EXPECT_EQ(library::analysis_of(t.app, "x")->dump(), r.to_json().dump());
}

}  // namespace api_requests
}  // namespace
}  // namespace lorvane
