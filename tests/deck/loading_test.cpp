// Loading songs onto decks from files the tests make: every source form,
// errors, and loads that a newer load, a cancel or a page load overtakes.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "deck/commands/loading.h"
#include "deck/commands/message_path.h"
#include "deck/song/read.h"
#include "deck/song/sources.h"
#include "deck_rig.h"
#include "library/commands.h"
#include "library/drop.h"
#include "library/library.h"
#include "support/audio_fixtures.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace lorvane::deck::commands {
namespace {

using namespace std::chrono_literals;
using lorvane::testing::ffmpeg_fixture;

std::vector<std::string> tone(double seconds, std::vector<std::string> codec) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds), "-ac",
                                   "2"};
  args.insert(args.end(), codec.begin(), codec.end());
  return args;
}

std::filesystem::path wav3() { return ffmpeg_fixture("deck_tone_3s.wav", tone(3, {})); }

struct Loader {
  test::TestApp t;
  deck_test::Rig rig;
  core::Channel progress{t.app, 1, 1};

  lorvane::Result<std::optional<Loaded>> load(std::uint64_t deck, const std::string& source) {
    return deck_load(t.app, rig.state, deck, source, progress);
  }
  std::optional<std::string> source(std::size_t deck) { return rig.state.sources.lock()->at(deck); }
  SharedPcm song(std::size_t deck) { return rig.state.songs.lock()->at(deck); }
};

// Real files of three formats: the duration, one peak per 10 ms, and the
// song staged for the deck and kept for separation, with its source.
TEST(DeckLoad, LoadsWavMp3AndFlac) {
  struct Case {
    std::string name;
    std::vector<std::string> codec;
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"deck_tone_3s.wav", {}, 1e-9},
      {"deck_tone_3s.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 0.06},
      {"deck_tone_3s.flac", {}, 1e-9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loader l;
    const auto path = ffmpeg_fixture(c.name, tone(3, c.codec));
    auto loaded = l.load(1, path.string());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    const Loaded& answer = **loaded;
    EXPECT_NEAR(answer.duration, 3.0, c.tolerance);
    EXPECT_NEAR(static_cast<double>(answer.peaks.low.size()), answer.duration * 100, 1.0);
    EXPECT_EQ(answer.peaks.mid.size(), answer.peaks.low.size());
    EXPECT_GT(*std::max_element(answer.peaks.mid.begin(), answer.peaks.mid.end()), 0);

    ASSERT_TRUE(l.rig.engine->has_staged_song(1));
    ASSERT_NE(l.song(1), nullptr);
    EXPECT_EQ(l.song(1)->rate, 44100u);
    EXPECT_NEAR(l.song(1)->frames() / 44100.0, answer.duration, 1e-9);
    EXPECT_EQ(l.source(1), path.string());
    EXPECT_FALSE(l.rig.engine->has_staged_song(0));

    const Json j = to_json(answer);
    EXPECT_EQ(j.begin().key(), "duration");
    EXPECT_EQ(j["peaks"].begin().key(), "low");
    // The staged song plays on the deck after the page's attach.
    ASSERT_TRUE(audio_send(l.rig.state, Message::read({{"type", "attach"}, {"deck", 1}, {"seq", 1}})));
    l.rig.apply();
    EXPECT_EQ(l.rig.channel(1).voice.song(), l.song(1));
  }
}

TEST(DeckLoad, SourceForms) {
  Loader l;
  const auto path = wav3();
  auto plain = l.load(0, path.string());
  auto uri = l.load(0, "file://" + path.string());
  ASSERT_TRUE(plain && uri);
  EXPECT_EQ((*plain)->peaks.low, (*uri)->peaks.low);
  EXPECT_EQ(l.source(0), "file://" + path.string());

  // A track of the local library, by its id.
  auto library = library::Library::open(l.t.app);
  ASSERT_TRUE(library) << library.error();
  l.t.app->manage(*library);
  auto dropped = library::answer(library::library_drop(**library, {path.string()}));
  ASSERT_TRUE(dropped.is_ok()) << dropped.error();
  const std::string id = dropped.value()["tracks"][0]["id"];
  auto local = l.load(1, "local-track:" + id);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ((*local)->peaks.low, (*plain)->peaks.low);
  auto bytes = song::song_bytes(l.t.app, "local-track:" + id);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, lorvane::testing::read_bytes(path));
}

// Failures answer their text and leave the deck as it was: its staged song,
// its decoded song, its kept file and its source.
TEST(DeckLoad, FailuresLeaveTheDeckAsItWas) {
  Loader l;
  const auto good = wav3();
  ASSERT_TRUE(l.load(0, good.string()));
  const SharedPcm before = l.song(0);

  test::TempDir dir;
  const auto junk = dir.path() / "junk.mp3";
  lorvane::testing::write_bytes(junk, std::vector<std::uint8_t>(5000, 0x5a));
  struct Case {
    std::uint64_t deck;
    std::string source;
    std::string error;  // empty: any text
  };
  const std::vector<Case> cases = {
      {2, good.string(), kNoSuchDeck},
      {0, (dir.path() / "missing.wav").string(), "No such file or directory"},
      {0, "file://" + (dir.path() / "missing.wav").string(), "No such file or directory"},
      {0, dir.path().string(), "Is a directory"},
      {0, "local-track:local:00000000000000000000", song::kNotInFolders},
      {0, "/api/mp3/123", "not available yet"},
      {0, junk.string(), ""},
  };
  for (const auto& c : cases) {
    auto answer = l.load(c.deck, c.source);
    ASSERT_FALSE(answer) << c.source;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error(), c.error) << c.source;
    }
    EXPECT_EQ(l.song(0), before) << c.source;
    EXPECT_EQ(l.source(0), good.string()) << c.source;
    EXPECT_TRUE(l.rig.engine->has_staged_song(0)) << c.source;
  }
  EXPECT_EQ(l.rig.state.load_generation[0].load(), 7u);  // every load but deck 2's took a number
}

// A copy kept for a later separation holds the file's whole bytes, and the
// deck gets the same song as a load that keeps none.
TEST(DeckLoad, AKeptCopyHoldsTheWholeFile) {
  const auto path = ffmpeg_fixture("deck_tone_3s.mp3", tone(3, {"-c:a", "libmp3lame", "-b:a", "192k"}));
  Loader plain;
  ASSERT_TRUE(plain.load(0, path.string()));

  Loader keeping;
  auto seen = std::make_shared<std::vector<std::uint8_t>>();
  auto sources = std::make_shared<song::SongSources>();
  sources->keep = [seen](const core::AppHandle&, std::uint64_t, std::span<const std::uint8_t> bytes) {
    seen->assign(bytes.begin(), bytes.end());
    return std::optional<std::filesystem::path>("kept.audio");
  };
  keeping.t.app->manage(sources);
  auto loaded = keeping.load(0, path.string());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(*seen, lorvane::testing::read_bytes(path));
  EXPECT_EQ(keeping.rig.state.song_files.lock()->at(0), std::filesystem::path("kept.audio"));
  ASSERT_NE(keeping.song(0), nullptr);
  EXPECT_EQ(keeping.song(0)->scale, plain.song(0)->scale);
  EXPECT_TRUE(keeping.song(0)->samples == plain.song(0)->samples);
}

// What only looks like a song is refused at once, before anything is read: a
// named pipe no one writes to, a link to an endless device, a file larger
// than any song (sparse: it takes no disk).
TEST(DeckLoad, WhatIsNoSongFileIsRefusedAtOnce) {
  Loader l;
  test::TempDir dir;
  const auto pipe = dir.path() / "pipe.mp3";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto endless = dir.path() / "endless.mp3";
  std::filesystem::create_symlink("/dev/zero", endless);
  const auto huge = dir.path() / "huge.wav";
  { std::ofstream out(huge, std::ios::binary); }
  std::filesystem::resize_file(huge, song::kMaxSongFile + 1);
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {pipe, "not a regular file"},
      {endless, "not a regular file"},
      {huge, song::kSongFileTooLarge},
  };
  for (const auto& [file, error] : cases) {
    auto read = song::read_song_file(file);
    ASSERT_FALSE(read) << file;
    EXPECT_EQ(read.error(), error) << file;
    auto loaded = l.load(0, file.string());
    ASSERT_FALSE(loaded) << file;
    EXPECT_EQ(loaded.error(), error) << file;
  }
  EXPECT_EQ(l.song(0), nullptr);
}

// A source whose bytes come only when the test hands them over: a service
// song whose fetch waits for them.
struct SlowSource {
  std::string path = "/api/mp3/slow";
  std::shared_ptr<std::promise<std::vector<std::uint8_t>>> bytes =
      std::make_shared<std::promise<std::vector<std::uint8_t>>>();
  explicit SlowSource(Loader& l) {
    auto sources = std::make_shared<song::SongSources>();
    sources->fetch = [coming = bytes->get_future().share()](const core::AppHandle&, const std::string&,
                                                             const core::Channel*, const std::function<bool()>&)
        -> lorvane::Result<std::vector<std::uint8_t>> { return coming.get(); };
    l.t.app->manage(sources);
  }
  void deliver(const std::filesystem::path& file) { bytes->set_value(lorvane::testing::read_bytes(file)); }
};

// A load that a newer one overtook answers null and stores nothing, even
// when it finishes last: the deck keeps the newer song, source and file.
TEST(DeckLoad, ASupersededLoadStoresNothing) {
  Loader l;
  SlowSource slow(l);
  auto first = std::async(std::launch::async, [&] { return l.load(0, slow.path); });
  while (l.rig.state.load_generation[0].load() == 0) std::this_thread::sleep_for(1ms);

  const auto newer = ffmpeg_fixture("deck_tone_1s.flac", tone(1, {}));
  auto second = l.load(0, newer.string());
  ASSERT_TRUE(second && second->has_value());
  const SharedPcm staged = l.song(0);

  slow.deliver(wav3());
  auto old = first.get();
  ASSERT_TRUE(old) << old.error();
  EXPECT_FALSE(old->has_value());
  EXPECT_EQ(l.song(0), staged);
  EXPECT_EQ(l.source(0), newer.string());
  ASSERT_TRUE(audio_send(l.rig.state, Message::read({{"type", "attach"}, {"deck", 0}, {"seq", 1}})));
  l.rig.apply();
  EXPECT_EQ(l.rig.channel(0).voice.song(), staged);
}

// A cancel, or a page load, while the bytes are still coming: the load
// answers null and nothing is staged.
TEST(DeckLoad, CancelAndPageLoadEndARunningLoad) {
  for (const bool page_load : {false, true}) {
    SCOPED_TRACE(page_load ? "page load" : "cancel");
    Loader l;
    SlowSource slow(l);
    auto load = std::async(std::launch::async, [&] { return l.load(1, slow.path); });
    while (l.rig.state.load_generation[1].load() == 0) std::this_thread::sleep_for(1ms);
    if (page_load) {
      release(l.rig.state);
    } else {
      l.rig.state.supersede(1);
    }
    slow.deliver(wav3());
    auto answer = load.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->has_value());
    EXPECT_FALSE(l.rig.engine->has_staged_song(1));
    EXPECT_EQ(l.song(1), nullptr);
    EXPECT_EQ(l.source(1), std::nullopt);
  }
}

// Out of memory while reading is an error text, not the end of the program;
// a file's reported size reserves at most the cap.
TEST(DeckLoadDeathTest, OutOfMemoryIsAnErrorText) {
  if (lorvane::testing::kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow address space at start; "
                    "an address-space limit in the child cannot leave room for it";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const auto big = dir.path() / "big.wav";
  {
    std::ofstream out(big, std::ios::binary);
  }
  std::filesystem::resize_file(big, std::uintmax_t{3} << 30);  // sparse: takes no disk
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        // Room for what the process holds now and a little more, far less
        // than the file.
        std::ifstream status("/proc/self/statm");
        std::size_t pages = 0;
        status >> pages;
        limit.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (std::size_t{256} << 20);
        setrlimit(RLIMIT_AS, &limit);
        auto answer = song::read_song_file(big);
        std::_Exit(!answer && answer.error() == song::kOutOfMemory ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lorvane::deck::commands
