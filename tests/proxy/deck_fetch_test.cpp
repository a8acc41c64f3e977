// Deck loading of the service's songs ("/api/..." sources) through the service
// client, as the program registers it: progress, errors and cancels.

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "../deck/deck_rig.h"
#include "deck/commands/loading.h"
#include "deck/song/read.h"
#include "deck/song/sources.h"
#include "proxy/api_proxy/song_source.h"
#include "service.h"
#include "support/audio_fixtures.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace lorvane {
namespace {

using namespace std::chrono_literals;

// Generates, through the ffmpeg fixture, a 3-second two-channel 440 Hz sine WAV and reads the
// whole file into a shared string.
std::shared_ptr<const std::string> tone_wav() {
  const auto path = lorvane::testing::ffmpeg_fixture(
      "proxy_tone_3s.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3", "-ac", "2"});
  std::ifstream in(path, std::ios::binary);
  return std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Test fixture: the service, the app, the deck rig, and a progress channel whose values the
// frontend records under id 7.
struct DeckFetch {
  test::Service service;
  test::TestApp t{service.origins()};
  deck_test::Rig rig;
  core::Channel progress{t.app, 1, 7};

  // Registers song sources whose fetch goes through fetch_for_deck, passing on the progress
  // channel and the "still current" check used for cancelling.
  DeckFetch() {
    auto sources = std::make_shared<deck::song::SongSources>();
    sources->fetch = [](const core::AppHandle& a, const std::string& path, const core::Channel* p,
                        const std::function<bool()>& current) {
      return proxy::api_proxy::fetch_for_deck(a, path, p, current);
    };
    t.app->manage(std::move(sources));
  }
  Result<std::optional<deck::commands::Loaded>> load(std::uint64_t deck, const std::string& source) {
    return deck::commands::deck_load(t.app, rig.state, deck, source, progress);
  }
  // Collects, in order, the values the frontend recorded under id 7 (the progress channel).
  std::vector<double> progress_values() const {
    std::vector<double> out;
    for (const auto& [id, value] : t.frontend->channel_values()) {
      if (id == 7) out.push_back(value.get<double>());
    }
    return out;
  }
};

TEST(DeckFetch, LoadsAServiceSongWithProgressInStepsAboveFourPercent) {
  DeckFetch d;
  auto wav = tone_wav();
  // Slow enough that even a starved reader takes the song in several pieces.
  d.service.server.route("/api/mp3/tone", test::song(wav, {.throttle = 1'000'000}));
  auto loaded = d.load(0, "/api/mp3/tone");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_NEAR((*loaded)->duration, 3.0, 1e-9);
  EXPECT_TRUE(d.rig.engine->has_staged_song(0));

  const auto values = d.progress_values();
  // The throttle splits the song into several pieces, so at least three progress values are
  // expected.
  ASSERT_GE(values.size(), 3u);
  double last = 0.0;
  for (double v : values) {
    // Each value is more than 0.04 above the previous one, the first included, and none exceeds 1.
    EXPECT_GT(v, last + 0.04);
    EXPECT_LE(v, 1.0);
    last = v;
  }
  // Floats sent as their shortest text.
  char shortest[32] = {};
  // to_chars on a float writes its shortest text. Reading that back as a double equals the
  // recorded value, which shows progress was sent as the float's shortest text.
  std::to_chars(shortest, shortest + 31, static_cast<float>(values.front()));
  EXPECT_EQ(values.front(), std::strtod(shortest, nullptr));
  EXPECT_EQ(d.service.server.requests().back().path, "/api/mp3/tone");

  // The same bytes for the other subsystems, without progress.
  auto bytes = deck::song::song_bytes(d.t.app, "/api/mp3/tone");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *wav);
  // song_bytes sent no progress: the count of values is unchanged.
  EXPECT_EQ(d.progress_values().size(), values.size());
}

TEST(DeckFetch, NoLengthNoProgressAndStatusErrors) {
  DeckFetch d;
  auto wav = tone_wav();
  d.service.server.route("/api/mp3/nolength", test::song(wav, {.length = false}));
  d.service.server.route("/api/mp3/gone", test::song(nullptr, {.status = 404}));
  auto loaded = d.load(1, "/api/mp3/nolength");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  // With no announced length, no progress is sent at all.
  EXPECT_TRUE(d.progress_values().empty());

  auto gone = d.load(1, "/api/mp3/gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "audio 404 Not Found");
  EXPECT_EQ(deck::song::song_bytes(d.t.app, "/api/mp3/gone").error(), "audio 404 Not Found");
}

TEST(DeckFetch, ACancelStopsTheDownloadAtItsNextChunk) {
  DeckFetch d;
  auto wav = tone_wav();
  d.service.server.route("/api/mp3/slow", test::song(wav, {.throttle = 100'000}));
  // The load runs on another thread. The first progress value shows its download has begun.
  auto load = std::async(std::launch::async, [&] { return d.load(0, "/api/mp3/slow"); });
  ASSERT_TRUE(test::wait_for(5s, [&] { return !d.progress_values().empty(); }));
  const auto cancelled = std::chrono::steady_clock::now();
  // Superseding deck 0 makes the current check fail. The load then ends within a second with an
  // empty optional, nothing staged and the connection closed.
  d.rig.state.supersede(0);
  auto answer = load.get();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(answer->has_value());
  EXPECT_FALSE(d.rig.engine->has_staged_song(0));
  EXPECT_TRUE(test::wait_for(3s, [&] { return d.service.server.open_connections() == 0; }));
}

// The program's address space in bytes.
std::uint64_t address_space() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST(DeckFetch, AnAnnouncedLengthIsNoReservation) {
  DeckFetch d;
  // One fetch first, so that the client's threads are running.
  d.service.server.route("/api/mp3/small", test::song(std::make_shared<const std::string>(test::pattern_bytes(1000))));
  // The first fetch starts the client's threads, so their memory already counts in "before".
  ASSERT_TRUE(proxy::http::fetch_song(*d.t.app, "/api/mp3/small", nullptr, nullptr));

  // A gigabyte announced, 64 KiB sent.
  d.service.server.route("/api/mp3/promised", [](const test::HttpRequest&, test::HttpReply& out) {
    out.head(200, {{"content-type", "audio/mpeg"}, {"content-length", std::to_string(std::uint64_t{1} << 30)}});
    out.write(test::pattern_bytes(64 * 1024));
    out.stall();
  });
  const std::uint64_t before = address_space();
  std::uint64_t during = 0;
  // The callback samples the address space mid-transfer and returns false, which ends the fetch,
  // so it fails.
  auto fetched = proxy::http::fetch_song(*d.t.app, "/api/mp3/promised", nullptr, [&] {
    during = address_space();
    return false;
  });
  EXPECT_FALSE(fetched);
  ASSERT_GT(during, 0u);
  // Growth under 256 MiB shows no buffer was reserved for the announced gigabyte. std::min keeps
  // the subtraction from wrapping if the space shrank.
  EXPECT_LT(during - std::min(during, before), std::uint64_t{256} << 20) << (during - before) / (1 << 20) << " MiB";
}

}  // namespace
}  // namespace lorvane
