// The lorvane-api scheme end to end: the real program under the test display
// loads a test page that fetches lorvane-api://localhost/api/... and plays a
// song through an <audio> element; the fake service records what reached it.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <tuple>

#include "core/app.h"
#include "core/json.h"
#include "library/analysis_result.h"
#include "library/library.h"
#include "library/registry.h"
#include "proxy/http/client.h"
#include "support/audio_fixtures.h"
#include "support/fake_http.h"
#include "support/process.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace lorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#define NEED_DISPLAY() \
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs the tests under Xvfb)"

// The saved analysis the page asks for and the features merged into the
// service's track list, stored where the program will find its library.
Json seed_library(const fs::path& data_home) {
  auto runtime = std::make_shared<core::Runtime>(1, 1);
  auto app = std::make_shared<core::App>(
      core::Paths{data_home / "app.lorvane.desktop", data_home / "cache", data_home / "log"}, runtime,
      std::make_shared<RecordingFrontend>());
  auto opened = library::Library::open(app);
  if (!opened) throw std::runtime_error(opened.error());
  app->manage(*opened);
  library::AnalysisResult r;
  r.features.audio_hash = "local:0123456789abcdef0123";
  r.features.bpm = 126.5;
  r.duration_ms = 3000;
  r.audio_end_ms = 3000;
  library::save_analysis(app, r.features.audio_hash, r.to_json(), library::kAnalysisVersion);
  library::save_analysis(app, "svc-1", r.to_json(), library::kAnalysisVersion);
  runtime->shutdown();
  return r.to_json();
}

TEST(ApiPage, FetchesAndAnAudioElementGoThroughTheScheme) {
  NEED_DISPLAY();
  FakeHttp service;
  service.route("/api/echo", json(200, R"({"echo":true})"));
  service.route("/api/hang", [](const HttpRequest&, HttpReply& out) { out.stall(); });
  service.route("/api/stall/*", [](const HttpRequest&, HttpReply& out) { out.stall(); });
  const std::string exported = test::pattern_bytes(3'000'000);
  service.route("/api/export", [&exported](const HttpRequest&, HttpReply& out) {
    out.send(200, {{"content-type", "application/octet-stream"}}, exported);
  });
  service.route("/api/tracks",
                json(200, R"({"items":[{"id":"svc-1","trackName":"One","audioFeatures":{"bpm":0}},)"
                          R"({"id":"svc-2","trackName":"Two"}]})"));
  const fs::path wav = lorvane::testing::ffmpeg_fixture(
      "api-page-song.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ac", "2", "-ar", "44100"});
  auto song = std::make_shared<const std::string>([&] {
    auto b = lorvane::testing::read_bytes(wav);
    return std::string(b.begin(), b.end());
  }());
  service.route("/api/mp3/song-1", test::song(song, {.type = "audio/wav"}));
  // About 6 MB: more than one answer of the song cache.
  const fs::path big = lorvane::testing::ffmpeg_fixture(
      "api-page-song-big.wav",
      {"-f", "lavfi", "-i", "sine=frequency=440:duration=4:sample_rate=192000", "-ac", "2", "-c:a", "pcm_s32le"});
  auto big_song = std::make_shared<const std::string>([&] {
    auto b = lorvane::testing::read_bytes(big);
    return std::string(b.begin(), b.end());
  }());
  service.route("/api/mp3/song-2", test::song(big_song, {.type = "audio/wav"}));
  service.route("/api/mp3/dl-1", test::song(song, {.type = "audio/wav"}));

  TempDir home;
  for (const char* sub : {"data", "cache", "state", "config", "runtime"}) fs::create_directories(home.path() / sub);
  fs::permissions(home.path() / "runtime", fs::perms::owner_all);
  const Json saved = seed_library(home.path() / "data");

  SessionBus bus;
  std::vector<std::string> env = {
      "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + home.path().string(),
      "XDG_DATA_HOME=" + (home.path() / "data").string(),
      "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
      "XDG_STATE_HOME=" + (home.path() / "state").string(),
      "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
      "XDG_RUNTIME_DIR=" + (home.path() / "runtime").string(),
      "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
      "NO_AT_BRIDGE=1",
      "LORVANE_SELFTEST=1",
      "LORVANE_SERVICE_ORIGIN=" + service.origin(),
  };
  if (const char* d = getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + d);
  if (const char* a = getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + a);
  if (const char* g = getenv("GST_DEBUG")) env.push_back(std::string("GST_DEBUG=") + g);
  pass_sanitizer_options(env);
  Process p = spawn({LORVANE_API_PAGE_PROGRAM}, env, home.path() / "out", home.path() / "err");
  auto code = p.wait(90s);
  const std::string out = slurp(p.out);
  ASSERT_TRUE(code.has_value()) << "still running; output so far:\n" << out << slurp(p.err);
  EXPECT_EQ(*code, 0) << slurp(p.err);

  Json found;
  for (const auto& line : lines_of(out)) {
    if (line.rfind("SELFTEST ", 0) == 0) found = Json::parse(line.substr(9));
  }
  ASSERT_TRUE(found.is_object()) << out << slurp(p.err);
  ASSERT_FALSE(found.contains("error")) << found.dump();

  // What the page got.
  EXPECT_EQ(found["post"]["status"], 200);
  EXPECT_EQ(found["post"]["body"], R"({"echo":true})");
  EXPECT_EQ(found["post"]["headers"]["content-type"], "application/json");
  EXPECT_EQ(found["tracks"]["body"]["items"][0]["audioFeatures"], saved["features"]);
  unsigned sum = 0;
  for (unsigned char b : exported) sum = (sum + b) % 65521;
  EXPECT_EQ(found["exported"]["status"], 200);
  EXPECT_EQ(found["exported"]["length"], exported.size());
  EXPECT_EQ(found["exported"]["sum"], sum);
  EXPECT_EQ(found["exported"]["type"], "application/octet-stream");
  EXPECT_FALSE(found["tracks"]["body"]["items"][1].contains("audioFeatures"));
  EXPECT_EQ(found["analysis"]["status"], 200);
  EXPECT_EQ(found["analysis"]["body"]["tracks"]["local:0123456789abcdef0123"], saved);
  EXPECT_EQ(found["art"]["status"], 404);
  EXPECT_EQ(found["art"]["body"], "no picture");
  EXPECT_EQ(found["outside"]["status"], 404);
  EXPECT_EQ(found["outside"]["body"], "not an api path");
  EXPECT_EQ(found["song"]["total"], song->size());
  EXPECT_EQ(found["song"]["ranges"], (song->size() + 262143) / 262144);
  EXPECT_EQ(found["song"]["type"], "audio/wav");
  EXPECT_EQ(found["audio"]["what"], "played") << found["audio"].dump() << slurp(p.err);

  // The media engine reached the song cache and the finished download's file
  // through the media origin, while the page saw its own addresses.
  for (const auto& [name, path, seek] :
       {std::tuple{"cached", "/api/mp3/song-2", 3.2}, std::tuple{"download", "/api/mp3/dl-1", 2.0}}) {
    const Json& played = found[name];
    EXPECT_EQ(played["what"], "ended") << name << ": " << played.dump() << slurp(p.err);
    EXPECT_EQ(played["src"], std::string("lorvane-api://localhost") + path) << name;
    const std::string attribute = played["attribute"].is_string() ? played["attribute"].get<std::string>() : "";
    EXPECT_TRUE(attribute.starts_with("http://127.0.0.1:")) << attribute;
    EXPECT_TRUE(attribute.ends_with(std::string("/<secret>") + path)) << attribute;
    EXPECT_NEAR(played.value("seeked", 0.0), seek, 0.1) << name;
    EXPECT_NEAR(played.value("time", 0.0), played.value("duration", -1.0), 0.05) << name;
  }
  const Json& mapped = found["mapped"];
  const std::regex media_origin(R"(http://127\.0\.0\.1:\d+/<secret>/api/mp3/.*)");
  for (const char* way : {"markup", "audio", "video"}) {
    const std::string value = mapped.value(way, "");
    EXPECT_TRUE(std::regex_match(value, media_origin)) << way << ": " << value;
  }
  EXPECT_TRUE(mapped.value("markup", "").ends_with("/<secret>/api/mp3/song-1?from=markup")) << mapped.dump();
  EXPECT_EQ(mapped["image"], "lorvane-api://localhost/api/mp3/i");
  EXPECT_EQ(mapped["blob"], "blob:lorvane://localhost/x");
  EXPECT_NEAR(found["cached"].value("duration", 0.0), 4.0, 0.01);
  EXPECT_NEAR(found["download"].value("duration", 0.0), 3.0, 0.01);
  // The list asked for right after a long addition holds all it added.
  EXPECT_EQ(found["order"], 100);
  // Every answer of a downloads command came after the list of its change.
  EXPECT_EQ(found["lists"], (Json{{"answers", 30}, {"afterTheirList", 30}, {"lastHoldsAll", true}}));
  EXPECT_EQ(found["longList"], (Json{{"event", 3000}, {"answer", 3000}, {"last", "A song of the list next-29"}}));

  // What the service received.
  bool echoed = false;
  std::size_t song_requests = 0;
  for (const auto& r : service.requests()) {
    if (r.path == "/api/echo") {
      echoed = true;
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/api/echo?x=%3A1&y");
      EXPECT_EQ(r.body, R"({"liked":true})");
      EXPECT_EQ(r.header("platform"), "desktop");
      EXPECT_EQ(r.header("cookie"), "token=tok-123");
      EXPECT_EQ(r.header("x-extra"), "yes");
      EXPECT_EQ(r.header("content-type"), "application/json");
      for (const char* absent : {"origin", "referer", "x-lorvane-token", "accept-encoding"}) {
        EXPECT_FALSE(r.header(absent)) << absent << ": " << *r.header(absent);
      }
    }
    if (r.path == "/api/mp3/song-1") {
      ++song_requests;
      // Only the song cache's fill: every range of the player was answered
      // from the cache, none was forwarded.
      EXPECT_FALSE(r.header("platform"));
    }
    EXPECT_NE(r.path, "/api/playback/analysis");
  }
  EXPECT_TRUE(echoed);
  // The requests held open all along reached the service, and everything
  // else was through before any of them ended. The service's silence ends
  // them after the API stall limit: a page that took longer (a machine busy
  // with other tests) cannot show that.
  EXPECT_EQ(service.count("/api/hang"), 20u);
  const double held_ms = found.value("heldFor", 0.0);
  if (held_ms < static_cast<double>(proxy::http::kApiStallLimit.count())) EXPECT_EQ(found["heldEnded"], 0);
  else std::printf("the page took %.0f ms, past the stall limit: the held requests have ended\n", held_ms);
  EXPECT_GE(song_requests, 1u);
  // The download's own transfer only: the player read its file.
  EXPECT_EQ(service.count("/api/mp3/dl-1"), 1u);
  // The big song came through the song cache: its fill alone, no request
  // forwarded past it.
  std::size_t big_requests = 0;
  for (const auto& r : service.requests()) {
    if (r.path != "/api/mp3/song-2") continue;
    ++big_requests;
    EXPECT_FALSE(r.header("platform")) << "forwarded past the song cache";
  }
  EXPECT_EQ(big_requests, 1u);
}

}  // namespace
}  // namespace lorvane::test
