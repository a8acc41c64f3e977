// The song cache and the byte ranges of songs: fills from a fake service, the
// waiting reader, direct ranges far ahead of the fill, and local files.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>

#include "proxy/api_proxy/ranges.h"
#include "proxy/http/client.h"
#include "proxy/media_cache/media_cache.h"
#include "service.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace lorvane {
namespace {
// Helpers named apart from those of the files compiled with this one.
namespace song_cache {

using namespace std::chrono_literals;
using proxy::api_proxy::Response;

// Copies the bytes into a string so bodies and cache data can be compared with plain string
// equality against the expected song.
std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A song whose first bytes say WAV.
std::shared_ptr<const std::string> wav_song(std::size_t size) {
  // Callers pass at least 12 bytes, so the replace overwrites the head and keeps the size. A
  // shorter song would shrink to the 12 header bytes.
  std::string bytes = test::pattern_bytes(size);
  // The length 12 is given explicitly because the literal holds NUL bytes, which would otherwise
  // end the string after "RIFF\x10". The RIFF head is what makes the sniffed type audio/wav in the
  // range tests below.
  bytes.replace(0, 12, std::string("RIFF\x10\0\0\0WAVE", 12));
  return std::make_shared<const std::string>(std::move(bytes));
}

std::string header(const Response& r, const std::string& name) {
  return proxy::http::find_header(r.headers, name).value_or("<none>");
}

// A test app, the fake service as the service's origin, and unique song paths
// (the cache lives as long as the app).
struct Fixture {
  test::Service service;
  // Declared after service because it is built from service.origins(); members are constructed in
  // declaration order.
  test::TestApp t{service.origins()};
  // The fixture's own address makes the prefix, so songs of fixtures alive at the same time never
  // share a path.
  std::string prefix = "/api/mp3/" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-";

  // The body runs before the members are destroyed, so the app and the fake service still exist
  // while every cached song is forgotten. The seven-song test shows that forgetting lets a
  // download end.
  ~Fixture() {
    for (const auto& key : proxy::media_cache::keys(*t.app)) proxy::media_cache::forget(*t.app, key);
  }

  std::string path(const std::string& name) const { return prefix + name; }
  void serve(const std::string& name, test::HttpHandler handler) { service.server.route(path(name), std::move(handler)); }

  // An empty optional means the cache declined the request, as the declined-requests test relies
  // on. A present one carries the answer; waits limits how long a read may wait for bytes.
  std::optional<Response> get(const std::string& name, const std::string& range, proxy::media_cache::Waits waits = {}) {
    proxy::api_proxy::Request request{"GET", "lorvane-api://localhost" + path(name), {{"range", range}}, {}};
    return proxy::api_proxy::from_media_cache(t.app, request, waits);
  }
  // Returns the shared Song for the path, starting a fill when none is cached; repeated calls give
  // the same object.
  std::shared_ptr<proxy::media_cache::Song> song(const std::string& name) {
    return proxy::media_cache::song(*t.app, path(name));
  }
};

TEST(SongCache, OneSongPerKeyAndOneDownload) {
  Fixture f;
  auto bytes = wav_song(100'000);
  f.serve("a", test::song(bytes));
  auto first = f.song("a");
  // A second lookup while the download runs returns the same song rather than starting another.
  EXPECT_EQ(f.song("a"), first);
  ASSERT_TRUE(test::wait_for(30s, [&] { return first->done.load(); }));
  EXPECT_EQ(f.song("a"), first);
  // Exactly one request reached the service for this path, even after three lookups.
  EXPECT_EQ(f.service.server.count(f.path("a")), 1u);
  EXPECT_EQ(first->total.load(), 100'000u);
  EXPECT_EQ(text(first->data), *bytes);
  // The fill asks for the whole song: its request carries no range header.
  EXPECT_FALSE(f.service.server.requests().back().header("range"));
}

// A song that never ends: a piece of 16 kB every 20 ms until the client goes.
void endless(const test::HttpRequest&, test::HttpReply& out) {
  // An announced length of 100 GB, so the client never reaches the end on its own.
  out.head(200, {{"content-type", "audio/mpeg"}, {"content-length", "100000000000"}});
  const std::string piece = test::pattern_bytes(16'384);
  // Stops once a write or a pause fails, which is how the handler learns the client has gone.
  while (out.write(piece) && out.pause(20ms)) {
  }
}

TEST(SongCache, RoomIsMadeAsBytesArriveAndNeverBeyondTheAnnouncedLength) {
  Fixture f;
  // A length of 1 GB announced, 300 kB sent.
  f.serve("promise", [](const test::HttpRequest&, test::HttpReply& out) {
    // The announced length is far larger than what is sent, so room reserved from the header alone
    // would show in the capacity.
    out.head(200, {{"content-length", "1000000000"}});
    out.write(test::pattern_bytes(300'000));
    out.stall();
  });
  auto bytes = wav_song(1'000'003);
  f.serve("whole", test::song(bytes));

  auto promise = f.song("promise");
  ASSERT_TRUE(test::wait_for(30s, [&] { return promise->buffered() == 300'000; }));
  {
    // A shared lock on data_mutex, since the fill may still be appending to data.
    std::shared_lock lock(promise->data_mutex);
    // At most four times the 300,000 bytes that arrived: room grows with the bytes, not with the 1
    // GB promise.
    EXPECT_LE(promise->data.capacity(), 1'200'000u);
  }
  auto whole = f.song("whole");
  ASSERT_TRUE(test::wait_for(30s, [&] { return whole->done.load(); }));
  std::shared_lock lock(whole->data_mutex);
  // An odd size of 1,000,003 makes an exact match meaningful: the finished song's buffer is
  // exactly the announced length, with no growth slack.
  EXPECT_EQ(whole->data.capacity(), bytes->size());
  // EXPECT_TRUE on the comparison reports only true or false, rather than printing a megabyte of
  // bytes on failure.
  EXPECT_TRUE(text(whole->data) == *bytes);
}

TEST(SongCache, SevenSongsKeepTheLastSixAndTheDroppedOneStopsDownloading) {
  Fixture f;
  // The wildcard routes every song under this fixture's prefix to the endless handler.
  f.service.server.route(f.prefix + "*", endless);
  for (int i = 0; i < 7; ++i) f.song(std::to_string(i));
  std::vector<std::string> expected;
  for (int i = 1; i < 7; ++i) expected.push_back(f.path(std::to_string(i)));
  // The keys list the six newest songs oldest first; song "0", the first asked for, was dropped.
  EXPECT_EQ(proxy::media_cache::keys(*f.t.app), expected);
  // Waits until the last song's download has reached the service before counting connections.
  ASSERT_TRUE(test::wait_for(3s, [&] { return f.service.server.count(f.path("6")) == 1; }));
  // The first song's download ends at its next chunk: six connections stay.
  EXPECT_TRUE(test::wait_for(30s, [&] { return f.service.server.open_connections() == 6; }));
  // Forgetting the six kept songs ends their downloads too, so no connection stays open.
  for (const auto& key : expected) proxy::media_cache::forget(*f.t.app, key);
  EXPECT_TRUE(test::wait_for(30s, [&] { return f.service.server.open_connections() == 0; }));
}

TEST(SongCache, FailedFillsRecordTheirStatusAndLeaveTheCache) {
  Fixture f;
  auto bytes = wav_song(600'000);
  // A 404 with no body at all.
  f.serve("missing", test::song(nullptr, {.status = 404}));
  // The connection is cut after 300,000 of the 600,000 bytes.
  f.serve("broken", test::song(bytes, {.drop_after = 300'000}));

  auto missing = f.song("missing");
  ASSERT_TRUE(test::wait_for(30s, [&] { return missing->status.load() != 0; }));
  EXPECT_EQ(missing->status.load(), 404);
  // A failed fill records a status but is never marked done.
  EXPECT_FALSE(missing->done.load());
  // Every range of it answers the same until it leaves the cache, which it
  // already has: the next request makes a fresh download.
  auto answer =
      proxy::api_proxy::from_media_cache(f.t.app, {"GET", f.path("missing"), {{"range", "bytes=0-"}}, {}}, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(text(answer->body), "audio unavailable");
  // Failure answers carry no headers, only the status and the text body.
  EXPECT_TRUE(answer->headers.empty());
  // Two requests: the failed song had already left the cache, so this lookup downloaded it again.
  EXPECT_EQ(f.service.server.count(f.path("missing")), 2u);

  auto broken = f.song("broken");
  ASSERT_TRUE(test::wait_for(30s, [&] { return broken->status.load() != 0; }));
  // A download cut short counts as 502, not as a finished song.
  EXPECT_EQ(broken->status.load(), 502);
  EXPECT_TRUE(proxy::media_cache::keys(*f.t.app).empty());

  // The status is read from an "audio <code> ..." message. Codes of 0 and 70000 are not taken, and
  // neither is text of another form; these all give 502.
  EXPECT_EQ(proxy::media_cache::failure_status("audio 404 Not Found"), 404);
  EXPECT_EQ(proxy::media_cache::failure_status("audio 0 Unknown"), 502);
  EXPECT_EQ(proxy::media_cache::failure_status("audio 70000 Unknown"), 502);
  EXPECT_EQ(proxy::media_cache::failure_status("Couldn't connect to server"), 502);
}

TEST(SongCache, ConnectionErrorIs502) {
  // The fake server is created and destroyed within this scope, so nothing serves at the origin it
  // leaves behind.
  std::string dead;
  {
    test::FakeHttp gone;
    dead = gone.origin();
  }
  test::TestApp t{test::Service::with_service(dead)};
  auto song = proxy::media_cache::song(*t.app, "/api/mp3/unreachable");
  EXPECT_TRUE(test::wait_for(30s, [&] { return song->status.load() != 0; }));
  EXPECT_EQ(song->status.load(), 502);
}

TEST(SongCache, WithoutALengthTotalStaysZeroUntilDone) {
  Fixture f;
  auto bytes = wav_song(700'000);
  // No content-length is sent, and the reply is throttled so the song can be seen part-way.
  f.serve("nolength", test::song(bytes, {.length = false, .throttle = 2'000'000}));
  auto song = f.song("nolength");
  ASSERT_TRUE(test::wait_for(30s, [&] { return song->buffered() > 0; }));
  // With no length announced, total stays zero while bytes arrive.
  EXPECT_EQ(song->total.load(), 0u);
  ASSERT_TRUE(test::wait_for(30s, [&] { return song->done.load(); }));
  EXPECT_EQ(text(song->data), *bytes);
  // A read past the end of a finished song of unknown length: empty.
  auto end = f.get("nolength", "bytes=700000-");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 206);
  // Once done, the total becomes the 700,000 bytes received. A start at the end gives an empty 206
  // whose last byte is start minus one: 700000-699999.
  EXPECT_EQ(header(*end, "content-range"), "bytes 700000-699999/700000");
}

TEST(SongRanges, TheFirstSliceAnswersWhatHasArrivedAndTeachesTheType) {
  Fixture f;
  auto bytes = wav_song(5'000'000);
  // The reply stalls after 300,000 of 5,000,000 bytes, so a read sees only part of the song.
  f.serve("part", test::song(bytes, {.stall_after = 300'000}));
  auto song = f.song("part");
  ASSERT_TRUE(test::wait_for(30s, [&] { return song->buffered() == 300'000; }));

  auto whole = f.get("part", "bytes=0-");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 206);
  EXPECT_EQ(whole->body.size(), 300'000u);
  EXPECT_EQ(text(whole->body), bytes->substr(0, 300'000));
  // An open range answers only the arrived bytes, 0 to 299999, against the announced total of
  // 5,000,000.
  EXPECT_EQ(header(*whole, "content-range"), "bytes 0-299999/5000000");
  EXPECT_EQ(header(*whole, "content-length"), "300000");
  EXPECT_EQ(header(*whole, "accept-ranges"), "bytes");
  // The type is sniffed from the RIFF head, not taken from the service's header.
  EXPECT_EQ(header(*whole, "content-type"), "audio/wav");

  // A closed range gives exactly its bytes, here two.
  auto two = f.get("part", "bytes=0-1");
  ASSERT_TRUE(two);
  EXPECT_EQ(text(two->body), bytes->substr(0, 2));
  EXPECT_EQ(header(*two, "content-range"), "bytes 0-1/5000000");

  // A later slice reuses the type learnt from byte 0.
  auto later = f.get("part", "bytes=1000-2000");
  ASSERT_TRUE(later);
  EXPECT_EQ(text(later->body), bytes->substr(1000, 1001));
  // Bytes 1000 to 2000 hold no head, yet the answer still carries audio/wav.
  EXPECT_EQ(header(*later, "content-type"), "audio/wav");
}

TEST(SongRanges, FarAheadAsksTheServiceNearAheadWaits) {
  Fixture f;
  auto bytes = wav_song(8'000'000);
  // The fill stalls after 1000000 bytes; direct ranges are served whole.
  auto ranged = test::song(bytes);
  auto stalling = test::song(bytes, {.stall_after = 1'000'000});
  // Ranged requests are served whole by one handler, while the fill, which sends no range, stalls
  // at 1,000,000 bytes.
  f.serve("seek", [=](const test::HttpRequest& request, test::HttpReply& out) {
    (request.header("range") ? ranged : stalling)(request, out);
  });
  auto song = f.song("seek");
  ASSERT_TRUE(test::wait_for(30s, [&] { return song->buffered() == 1'000'000; }));

  // The start is 786,433 bytes past the buffered 1,000,000, which makes it far ahead, so the cache
  // asks the service directly.
  auto far = f.get("seek", "bytes=1786433-");
  ASSERT_TRUE(far);
  const auto direct = f.service.server.requests().back();
  // The direct request covers 4,194,304 bytes: 1786433 + 4194304 - 1 = 5980736.
  EXPECT_EQ(direct.header("range"), "bytes=1786433-5980736");
  EXPECT_EQ(far->status, 206);
  EXPECT_EQ(text(far->body), bytes->substr(1786433, 4194304));
  EXPECT_EQ(header(*far, "content-range"), "bytes 1786433-5980736/8000000");
  // A direct answer carries no content-length.
  EXPECT_EQ(header(*far, "content-length"), "<none>");

  // One byte nearer: the reader waits for the fill, which is stalled.
  auto near = f.get("seek", "bytes=1786432-", {.longest = 300ms});
  ASSERT_TRUE(near);
  EXPECT_EQ(near->status, 504);
  EXPECT_EQ(text(near->body), "audio unavailable");
  // One fill and one direct request; the near read asked the service for nothing.
  EXPECT_EQ(f.service.server.count(f.path("seek")), 2u);
}

TEST(SongRanges, EndsOfAFinishedSongAndOddRangesNeverFail) {
  Fixture f;
  auto bytes = wav_song(1000);
  f.serve("short", test::song(bytes));
  auto song = f.song("short");
  ASSERT_TRUE(test::wait_for(30s, [&] { return song->done.load(); }));

  struct Case {
    std::string range;
    int status;
    // For example "10,10" means ten bytes from byte 10.
    std::string body_of;  // "first,count" of the song, or "" for empty
    std::string content_range;
  } cases[] = {
      {"bytes=1000-", 206, "", "bytes 1000-999/1000"},
      {"bytes=5000-", 206, "", "bytes 5000-4999/1000"},
      {"bytes=500-100", 206, "", "bytes 500-499/1000"},  // backwards: empty
      {"bytes=0-18446744073709551615", 206, "0,1000", "bytes 0-999/1000"},
      {"bytes=+10-+19", 206, "10,10", "bytes 10-19/1000"},
      {"bytes=990-", 206, "990,10", "bytes 990-999/1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto answer = f.get("short", c.range);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    std::string expected;
    if (!c.body_of.empty()) {
      const auto comma = c.body_of.find(',');
      // Splits "first,count" at the comma and takes that slice of the song as the expected body.
      expected = bytes->substr(std::stoul(c.body_of.substr(0, comma)), std::stoul(c.body_of.substr(comma + 1)));
    }
    EXPECT_EQ(text(answer->body), expected);
    EXPECT_EQ(header(*answer, "content-range"), c.content_range);
  }
  // A start at the very top of the range: past the end, without wrapping
  // around.
  auto top = f.get("short", "bytes=18446744073709551615-");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->status, 206);
  EXPECT_TRUE(top->body.empty());
  // The printed end is start minus one, 18446744073709551614, rather than a wrap to zero.
  EXPECT_EQ(header(*top, "content-range"), "bytes 18446744073709551615-18446744073709551614/1000");
}

TEST(SongRanges, AStartAtTheTopOfTheRangeFarAheadDoesNotWrap) {
  Fixture f;
  auto bytes = wav_song(1000);
  auto ranged = test::song(bytes);
  // The fill stalls at 100 bytes, so any start beyond that is judged against the stall.
  auto stalling = test::song(bytes, {.stall_after = 100});
  f.serve("stuck", [=](const test::HttpRequest& request, test::HttpReply& out) {
    (request.header("range") ? ranged : stalling)(request, out);
  });
  auto song = f.song("stuck");
  ASSERT_TRUE(test::wait_for(30s, [&] { return song->buffered() == 100; }));
  auto top = f.get("stuck", "bytes=18446744073709551615-");
  ASSERT_TRUE(top);
  // The direct answer is 416. The requested range ends at its own start instead of start plus 4
  // MB, which would overflow.
  EXPECT_EQ(top->status, 416);
  EXPECT_EQ(f.service.server.requests().back().header("range"),
            "bytes=18446744073709551615-18446744073709551615");
}

TEST(SongRanges, NothingArrivingAnswers504) {
  Fixture f;
  // No head and no bytes are ever sent.
  f.serve("silent", [](const test::HttpRequest&, test::HttpReply& out) { out.stall(); });
  // With nothing buffered, the read gives up after 200 ms.
  auto answer = f.get("silent", "bytes=0-", {.longest = 200ms});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 504);
  EXPECT_EQ(text(answer->body), "audio unavailable");
}

TEST(SongRanges, AWaitingReadHoldsNoThreadAndEndsWhenTheBytesArrive) {
  Fixture f;
  const auto song = wav_song(600'000);
  auto go_on = std::make_shared<std::atomic<bool>>(false);
  // It sends 1000 bytes, then holds the rest until go_on is set, leaving when a pause fails
  // because the client has gone.
  f.serve("late", [song, go_on](const test::HttpRequest&, test::HttpReply& out) {
    out.head(200, {{"content-type", "audio/wav"}, {"content-length", std::to_string(song->size())}});
    if (!out.write(std::string_view(*song).substr(0, 1000))) return;
    while (!go_on->load()) {
      if (!out.pause(5ms)) return;
    }
    out.write(std::string_view(*song).substr(1000));
  });

  // Written by the callback on another thread and read here, always under its mutex.
  struct Got {
    std::mutex mutex;
    bool called = false;
    std::optional<Response> answer;
    bool on_client_thread = false;
  };
  auto got = std::make_shared<Got>();
  proxy::api_proxy::Request request{"GET", "lorvane-api://localhost" + f.path("late"), {{"range", "bytes=0-"}}, {}};
  // The call returns at once: the read waits in the song, on no thread.
  ASSERT_TRUE(proxy::api_proxy::from_media_cache_then(
      f.t.app, request, {}, [got, app = f.t.app](std::optional<Response> answer) {
        std::lock_guard lock(got->mutex);
        got->called = true;
        // Records whether the callback runs on the HTTP client's own thread.
        got->on_client_thread = proxy::http::client(*app).on_own_thread();
        got->answer = std::move(answer);
      }));
  ASSERT_TRUE(test::wait_for(20s, [&] { return f.song("late")->buffered() == 1000; }));
  // The read is counted as waiting while only 1000 bytes have arrived.
  EXPECT_EQ(proxy::media_cache::waiting_reads(*f.t.app), 1u);
  {
    std::lock_guard lock(got->mutex);
    // No answer yet with only 1000 buffered bytes.
    EXPECT_FALSE(got->called);
  }

  // Releases the rest of the song, which lets the waiting read finish.
  go_on->store(true);
  ASSERT_TRUE(test::wait_for(20s, [&] {
    std::lock_guard lock(got->mutex);
    return got->called;
  }));
  std::lock_guard lock(got->mutex);
  EXPECT_TRUE(got->on_client_thread);
  ASSERT_TRUE(got->answer);
  const Response& answer = *got->answer;
  EXPECT_EQ(answer.status, 206);
  // The answer holds at least kSmallestSlice bytes, all taken from the song's start.
  EXPECT_GE(answer.body.size(), proxy::media_cache::kSmallestSlice);
  EXPECT_TRUE(text(answer.body) == song->substr(0, answer.body.size()));
  EXPECT_EQ(proxy::media_cache::waiting_reads(*f.t.app), 0u);
}

TEST(SongRanges, RequestsTheCacheDoesNotTake) {
  Fixture f;
  // True when the cache declines the request, that is, when from_media_cache returns nothing.
  auto none = [&](const std::string& method, const std::string& uri, proxy::http::Headers headers) {
    proxy::api_proxy::Request request{method, uri, std::move(headers), {}};
    return !proxy::api_proxy::from_media_cache(f.t.app, request, {});
  };
  const std::string song = "lorvane-api://localhost" + f.path("x");
  // Declined ranges: a suffix range, a non-number, a space, another unit, and a start with no
  // dash.
  EXPECT_TRUE(none("GET", song, {{"range", "bytes=-500"}}));
  EXPECT_TRUE(none("GET", song, {{"range", "bytes=abc-"}}));
  EXPECT_TRUE(none("GET", song, {{"range", "bytes=1 -"}}));
  EXPECT_TRUE(none("GET", song, {{"range", "items=0-"}}));
  EXPECT_TRUE(none("GET", song, {{"range", "bytes=0"}}));
  EXPECT_TRUE(none("GET", song, {}));
  EXPECT_TRUE(none("POST", song, {{"range", "bytes=0-"}}));
  // Only paths with a song part under /api/mp3/ are taken.
  EXPECT_TRUE(none("GET", "lorvane-api://localhost/api/song/x", {{"range", "bytes=0-"}}));
  EXPECT_TRUE(none("GET", "lorvane-api://localhost/api/mp3", {{"range", "bytes=0-"}}));
  // Declined requests start no fill and never reach the service.
  EXPECT_TRUE(proxy::media_cache::keys(*f.t.app).empty());
  EXPECT_TRUE(f.service.server.requests().empty());
}

TEST(SongRanges, PathWithQuery) {
  // The scheme and host are dropped, and escapes in the query stay undecoded.
  EXPECT_EQ(proxy::api_proxy::path_with_query("lorvane-api://localhost/api/mp3/1?q=a%3Ab"), "/api/mp3/1?q=a%3Ab");
  // An empty path becomes "/", even before a query.
  EXPECT_EQ(proxy::api_proxy::path_with_query("lorvane-api://localhost"), "/");
  EXPECT_EQ(proxy::api_proxy::path_with_query("lorvane-api://localhost/"), "/");
  EXPECT_EQ(proxy::api_proxy::path_with_query("lorvane-api://localhost?x=1"), "/?x=1");
  // A bare path passes unchanged.
  EXPECT_EQ(proxy::api_proxy::path_with_query("/api/me"), "/api/me");
}

TEST(AudioType, SniffedFromTheFirstBytes) {
  // Views the string's bytes as the span of unsigned bytes that audio_type reads.
  auto type = [](std::string head) {
    return std::string(proxy::api_proxy::audio_type(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()), head.size())));
  };
  // The length is given explicitly because of the leading NULs.
  EXPECT_EQ(type(std::string("\0\0\0\x20" "ftypM4A ", 12)), "audio/mp4");
  EXPECT_EQ(type("OggS\0\2\0\0\0\0\0\0"), "audio/ogg");
  // The RIFF head decides the type even though OggS follows it.
  EXPECT_EQ(type("RIFFxxxxOggS"), "audio/wav");
  EXPECT_EQ(type("fLaC\0\0\0\"\0\0\0\0"), "audio/flac");
  EXPECT_EQ(type("ID3\4\0\0\0\0\0\0\0\0"), "audio/mpeg");
  // Empty or too-short heads fall back to audio/mpeg.
  EXPECT_EQ(type(""), "audio/mpeg");
  EXPECT_EQ(type("Ogg"), "audio/mpeg");
}

struct LocalFile {
  test::TempDir dir;
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto path = dir.path() / name;
    // Writes in binary mode so the bytes land unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST(LocalFiles, WholeOrRanged) {
  LocalFile files;
  // A RIFF head makes the file audio/wav; its total size is 1000.
  const std::string bytes = "RIFF" + test::pattern_bytes(996);
  const auto path = files.write("song.wav", bytes);
  struct Case {
    std::optional<std::string> range;
    int status;
    std::size_t first, count;
    std::string content_range;
  } cases[] = {
      {"bytes=100-", 206, 100, 900, "bytes 100-999/1000"},
      {"bytes=100-99999", 206, 100, 900, "bytes 100-999/1000"},
      {"bytes=+100-+199", 206, 100, 100, "bytes 100-199/1000"},
      {"bytes=999-999", 206, 999, 1, "bytes 999-999/1000"},
      {"bytes=100-50", 200, 0, 1000, "<none>"},
      {"bytes=5000-", 200, 0, 1000, "<none>"},
      {"bytes=x-", 200, 0, 1000, "<none>"},
      {"bytes=-100", 200, 0, 1000, "<none>"},
      {"bytes=+-5", 200, 0, 1000, "<none>"},
      {std::nullopt, 200, 0, 1000, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("no range"));
    auto answer = proxy::api_proxy::serve_file(path, c.range);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(text(answer.body), bytes.substr(c.first, c.count));
    EXPECT_EQ(header(answer, "content-range"), c.content_range);
    // content-length always matches the body actually sent.
    EXPECT_EQ(header(answer, "content-length"), std::to_string(c.count));
    EXPECT_EQ(header(answer, "content-type"), "audio/wav");
    EXPECT_EQ(header(answer, "accept-ranges"), "bytes");
  }
}

TEST(LocalFiles, MissingEmptyAndUnreadable) {
  LocalFile files;
  // A missing file answers 404 "gone" with no headers.
  auto missing = proxy::api_proxy::serve_file(files.dir.path() / "nothing.mp3", std::nullopt);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(text(missing.body), "gone");
  EXPECT_TRUE(missing.headers.empty());

  // An empty file is an empty answer, not a failed read.
  auto empty = proxy::api_proxy::serve_file(files.write("empty.mp3", ""), std::string("bytes=0-"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body.empty());
  EXPECT_EQ(header(empty, "content-length"), "0");
  EXPECT_EQ(header(empty, "content-type"), "audio/mpeg");

  // A folder opens but does not read.
  std::filesystem::create_directory(files.dir.path() / "folder");
  // A directory answers 500 "read failed".
  auto folder = proxy::api_proxy::serve_file(files.dir.path() / "folder", std::nullopt);
  EXPECT_EQ(folder.status, 500);
  EXPECT_EQ(text(folder.body), "read failed");

  // Shorter than three bytes of head: the type falls back.
  auto tiny = proxy::api_proxy::serve_file(files.write("tiny", "RIF"), std::nullopt);
  EXPECT_EQ(header(tiny, "content-type"), "audio/mpeg");
}

}  // namespace song_cache
}  // namespace
}  // namespace lorvane
