// Separation runs end to end: a song loaded onto a deck of an engine without
// devices, the model file served by a model host on 127.0.0.1, the real ONNX
// Runtime with a small model whose "time" output is a quarter of its input.

#include "stems/runs.h"
#include "stems/service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <future>

#include "deck/commands/loading.h"
#include "deck/song/read.h"
#include "deck/song/sources.h"
#include "library/library.h"
#include "library/registry.h"
#include "stems/stems.h"
#include "support/audio_fixtures.h"
#include "support/model_host.h"
#include "support/test_app.h"
#include "support/test_models.h"
#include "support/wait.h"

namespace lorvane::stems {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTrack = "local:00112233445566778899";

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 16-bit stereo WAV of `frames` silent frames that declares `rate`.
std::vector<std::uint8_t> silent_wav(std::uint32_t frames, std::uint32_t rate) {
  std::vector<std::uint8_t> out(44 + std::size_t{frames} * 4, 0);
  auto put = [&out](std::size_t at, const void* p, std::size_t n) { std::memcpy(out.data() + at, p, n); };
  auto u32 = [&put](std::size_t at, std::uint32_t v) { put(at, &v, 4); };
  auto u16 = [&put](std::size_t at, std::uint16_t v) { put(at, &v, 2); };
  put(0, "RIFF", 4);
  u32(4, static_cast<std::uint32_t>(out.size() - 8));
  put(8, "WAVEfmt ", 8);
  u32(16, 16);
  u16(20, 1);  // PCM
  u16(22, 2);
  u32(24, rate);
  u32(28, rate * 4);
  u16(32, 4);
  u16(34, 16);
  put(36, "data", 4);
  u32(40, frames * 4);
  return out;
}

// A load's song held back: `song` takes the bytes of `file` when the test
// hands them over.
struct HeldLoad {
  std::shared_ptr<std::promise<std::vector<std::uint8_t>>> song;
  fs::path file;
};

class RunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = library::Library::open(t.app);
    ASSERT_TRUE(lib) << lib.error();
    t.app->manage(*lib);
    sources->keep = [](const core::AppHandle& a, std::uint64_t deck, std::span<const std::uint8_t> bytes) {
      return keep_source(a, deck, bytes);
    };
    t.app->manage(sources);
    t.app->manage(state);
    source.model = {"htdemucs-v2-fp16.onnx", host.url("htdemucs-v2-fp16.onnx"),
                    analysis::models::sha256_hex(model_bytes.data(), model_bytes.size())};
    source.patience.pause_after_send_failure = 10ms;
  }
  // No run of this test may outlive it: the App's shutdown stops the
  // service and joins its threads.
  void TearDown() override { t.app->shutdown(); }

  void load(std::uint64_t deck, const fs::path& song) {
    auto loaded = deck::commands::deck_load(t.app, *state, deck, song.string(), core::Channel(t.app, 1, 1));
    ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "superseded" : loaded.error());
  }
  static fs::path short_song() {
    return lorvane::testing::ffmpeg_fixture(
        "stems_run_2s.flac", {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000:duration=2", "-ac", "2"});
  }
  static fs::path long_song() {
    return lorvane::testing::ffmpeg_fixture(
        "stems_run_14s.flac", {"-f", "lavfi", "-i", "sine=frequency=220:sample_rate=44100:duration=14", "-ac", "2"});
  }
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& [name, payload] : t.frontend->events()) {
      if (name == "stems") out.push_back(payload);
    }
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["status"].get<std::string>());
    return out;
  }
  bool ended() {
    for (const auto& s : statuses()) {
      if (s == "ready" || s == "failed") return true;
    }
    return false;
  }
  bool wait_end() { return test::wait_for(90s, [&] { return ended(); }, 5ms); }
  // Every run the service started has returned: nothing more can come from
  // them.
  bool wait_runs_over() { return test::wait_for(90s, [&] { return service->runs_under_way() == 0; }, 5ms); }
  bool wait_status(const std::string& status) {
    return test::wait_for(90s, [&] {
      auto s = statuses();
      return std::find(s.begin(), s.end(), status) != s.end();
    }, 5ms);
  }
  // Both decks loaded, deck 0's four stems already stored, and the next
  // load's song held back.
  HeldLoad stored_stems_and_a_held_load() {
    load(0, short_song());
    load(1, short_song());
    const fs::path dir = stems_dir(0);
    fs::create_directories(dir);
    for (auto name : kStemNames) lorvane::testing::write_bytes(dir / (std::string(name) + ".wav"), silent_wav(4410, 44100));
    auto song = std::make_shared<std::promise<std::vector<std::uint8_t>>>();
    sources->fetch = [coming = song->get_future().share()](const core::AppHandle&, const std::string&,
                                                              const core::Channel*, const std::function<bool()>&)
        -> lorvane::Result<std::vector<std::uint8_t>> { return coming.get(); };
    return {song, lorvane::testing::ffmpeg_fixture("stems_run_1s.flac", {"-f", "lavfi", "-i",
                                                                          "sine=frequency=550:sample_rate=44100:duration=1",
                                                                          "-ac", "2"})};
  }

  // A request as the page makes it: posted, its answer (given on the
  // service's thread) to come.
  std::future<Status> request(std::uint64_t deck, std::optional<std::string> track = std::nullopt,
                              bool processor = false) {
    auto answer = std::make_shared<std::promise<Status>>();
    auto answered = answer->get_future();
    service->separate(t.app, state, Request{deck, track, processor, source},
                      [answer](Status started) { answer->set_value(std::move(started)); });
    return answered;
  }
  static Status answer(std::future<Status>& answered) {
    if (answered.wait_for(90s) != std::future_status::ready) return Failure{"no answer"};
    return answered.get();
  }
  // A request, with its answer awaited.
  Status separate(std::uint64_t deck, std::optional<std::string> track = std::nullopt, bool processor = false) {
    auto answered = request(deck, track, processor);
    return answer(answered);
  }
  void pause(std::uint64_t deck, bool paused) { service->pause(deck, paused); }
  void cancel(std::uint64_t deck) { service->cancel(deck); }
  fs::path stems_dir(std::uint64_t deck) {
    fs::path kept = *(*state->song_files.lock())[deck];
    return t.app->paths().data / "stems" / kept.filename().replace_extension("htdemucs");
  }

  test::TestApp t;
  std::shared_ptr<Service> service = start(t.app);
  std::shared_ptr<deck::commands::AudioState> state = std::make_shared<deck::commands::AudioState>(audio::Engine::create(256));
  std::string model_bytes = file_text(test::test_models() / "separation-time.onnx");
  std::atomic<bool> stall{false};  // the host sends half of the model file, then nothing
  test::ModelHost host{[this](const test::HostRequest& r, int) {
    auto reply = test::serve_ranges(model_bytes, r);
    if (stall) {
      reply.send = reply.body.size() / 2;
      reply.stall = true;
    }
    return reply;
  }};
  ModelSource source;
  std::shared_ptr<deck::song::SongSources> sources = std::make_shared<deck::song::SongSources>();
};

TEST_F(RunsTest, CommandRefusals) {
  EXPECT_EQ(separate(2).error(), deck::commands::kNoSuchDeck);
  EXPECT_EQ(separate(1).error(), kNoSongOnDeck);
  EXPECT_TRUE(t.frontend->events().empty());
}

TEST_F(RunsTest, FreshRunThenStoredStems) {
  load(0, short_song());
  ASSERT_TRUE(separate(0, kTrack).ok());
  ASSERT_TRUE(wait_end());
  auto all = events();
  auto s = statuses();
  ASSERT_EQ(s.back(), "ready") << all.back().dump();
  // downloading..., preparing..., one working at 0, ready.
  EXPECT_EQ(s.front(), "downloading");
  EXPECT_NE(std::find(s.begin(), s.end(), "preparing"), s.end());
  EXPECT_EQ(std::count(s.begin(), s.end(), "working"), 1);
  const Json& ready = all.back();
  std::vector<std::string> keys;
  for (const auto& [k, v] : ready.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"deck", "track", "model", "status", "progress", "seconds", "song_seconds",
                                            "message", "device"}));
  EXPECT_EQ(ready["deck"], 0);
  EXPECT_EQ(ready["track"], kTrack);
  EXPECT_EQ(ready["model"], "htdemucs");
  EXPECT_EQ(ready["progress"], 1.0);
  EXPECT_NEAR(ready["song_seconds"].get<double>(), 2.0, 0.01);  // 48000 Hz brought to 44100
  EXPECT_TRUE(ready["message"].is_null());
  EXPECT_EQ(ready["device"], "graphics");
  for (const auto& e : all) {
    if (e["status"] == "downloading") {
      EXPECT_EQ(e["message"], "0 MB");  // the small model is far below a megabyte
    }
  }

  // The files, the library's record and the deck's stems.
  const fs::path dir = stems_dir(0);
  for (auto name : kStemNames) EXPECT_TRUE(fs::exists(dir / (std::string(name) + ".wav"))) << name;
  EXPECT_FALSE(fs::exists(dir / "vocals.part"));
  EXPECT_EQ(library::stems_dir(t.app, kTrack), dir);
  EXPECT_TRUE((*state->stems.lock())[0].has_value());
  // The trial was confirmed by the model run.
  EXPECT_FALSE(fs::exists(t.app->paths().data / "models" / kTrialMarker));

  // Again: one "ready" with "cached" and nothing fetched.
  t.frontend->clear();
  (*state->stems.lock())[0].reset();
  ASSERT_TRUE(separate(0, kTrack).ok());
  ASSERT_TRUE(wait_end());
  ASSERT_TRUE(wait_runs_over());
  all = events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["status"], "ready");
  EXPECT_EQ(all[0]["message"], "cached");
  EXPECT_TRUE(all[0]["song_seconds"].is_null());
  EXPECT_TRUE((*state->stems.lock())[0].has_value());
  EXPECT_EQ(host.requests().size(), 1u);

  // With the processor flag the song is separated again and the files replaced.
  fs::last_write_time(dir / "drums.wav", fs::file_time_type::clock::now() - 1h);
  const auto old = fs::last_write_time(dir / "drums.wav");
  t.frontend->clear();
  ASSERT_TRUE(separate(0, std::nullopt, true).ok());
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(statuses().back(), "ready");
  EXPECT_NE(std::find(statuses().begin(), statuses().end(), "working"), statuses().end());
  EXPECT_GT(fs::last_write_time(dir / "drums.wav"), old);
}

TEST_F(RunsTest, PauseHoldsTheRunAndCancelEndsItSilently) {
  load(0, long_song());  // 14 s: three segments
  ASSERT_TRUE(separate(0).ok());
  pause(0, true);
  ASSERT_TRUE(wait_status("paused"));
  // The paused run looks at its pause a few times and says nothing more.
  const std::uint64_t looks = service->pause_looks();
  ASSERT_TRUE(test::wait_for(90s, [&] { return service->pause_looks() >= looks + 3; }, 5ms));
  auto s = statuses();
  EXPECT_EQ(s.back(), "paused");
  EXPECT_EQ(std::count(s.begin(), s.end(), "paused"), 1);
  EXPECT_EQ(std::count(s.begin(), s.end(), "working"), 0);

  pause(0, false);
  ASSERT_TRUE(wait_end());
  std::vector<double> working;
  for (const auto& e : events()) {
    if (e["status"] == "working") working.push_back(e["progress"].get<double>());
  }
  ASSERT_EQ(working.size(), 3u);
  EXPECT_EQ(working[0], 0.0);
  EXPECT_NEAR(working[1], 1.0 / 3.0, 1e-6);
  EXPECT_EQ(statuses().back(), "ready");

  // Cancelled while paused: nothing more, and no files (the processor flag
  // separates anew; the old files stay as they were).
  const fs::path dir = stems_dir(0);
  fs::remove_all(dir);
  t.frontend->clear();
  ASSERT_TRUE(separate(0).ok());
  pause(0, true);
  ASSERT_TRUE(wait_status("paused"));
  const auto count = events().size();
  cancel(0);
  EXPECT_TRUE(test::wait_for(5s, [&] { return !service->paused(0); }));
  ASSERT_TRUE(wait_runs_over());
  EXPECT_EQ(events().size(), count);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(RunsTest, ANewerRunOfTheDeckReplacesTheOlder) {
  load(0, long_song());
  ASSERT_TRUE(separate(0).ok());
  pause(0, true);
  ASSERT_TRUE(wait_status("paused"));
  // The newer request clears the pause and moves the run number on: the older
  // ends silently at its next check; only the newer reports.
  ASSERT_TRUE(separate(0).ok());
  ASSERT_TRUE(wait_end());
  ASSERT_TRUE(wait_runs_over());
  auto s = statuses();
  EXPECT_EQ(std::count(s.begin(), s.end(), "ready"), 1);
  EXPECT_EQ(std::count(s.begin(), s.end(), "failed"), 0);
}

TEST_F(RunsTest, ALoadMeanwhileKeepsTheFilesButAttachesNothing) {
  load(0, short_song());
  ASSERT_TRUE(separate(0, kTrack).ok());
  pause(0, true);
  ASSERT_TRUE(wait_status("paused"));
  state->supersede(0);
  pause(0, false);
  const fs::path dir = stems_dir(0);
  ASSERT_TRUE(test::wait_for(90s, [&] { return fs::exists(dir / "other.wav") && library::stems_dir(t.app, kTrack); }));
  ASSERT_TRUE(wait_runs_over());
  auto s = statuses();
  EXPECT_EQ(std::count(s.begin(), s.end(), "ready"), 0);
  EXPECT_FALSE((*state->stems.lock())[0].has_value());
}

// A request followed at once by a load of another song onto its deck: the
// request is for the song the deck held when it was sent. The stems inbox is
// held (a request for the other deck waits behind the library's reading
// locks, which the test holds) until the load has begun, and the load is held
// (its song comes when the test hands it over) until the run is over: the
// deck's kept file still names the first song, whose stems are stored, yet
// the run attaches nothing and says nothing.
TEST_F(RunsTest, ALoadSentAfterTheRequestOvertakesIt) {
  const std::string kOther = "local:99887766554433221100";
  const HeldLoad held_load = stored_stems_and_a_held_load();
  const auto& next_song = held_load.song;
  const fs::path& next_file = held_load.file;
  const std::uint64_t before = state->load_generation[0].load();

  std::future<Status> held, asked;
  std::future<lorvane::Result<std::optional<deck::commands::Loaded>>> next;
  {
    auto library = t.app->state<library::Library>();
    auto reading = library->read_all();
    held = request(1, kTrack);
    asked = request(0, kOther);
    next = std::async(std::launch::async, [this] {
      return deck::commands::deck_load(t.app, *state, 0, "/api/next", core::Channel(t.app, 1, 1));
    });
    EXPECT_TRUE(test::wait_for(90s, [&] { return state->load_generation[0].load() != before; }));
  }
  EXPECT_TRUE(answer(held).ok());
  EXPECT_TRUE(answer(asked).ok());
  // The run records the stored stems for its track, then looks at the deck's
  // load; it is joined before anything is checked.
  EXPECT_TRUE(test::wait_for(90s, [&] { return library::stems_dir(t.app, kOther).has_value(); }));
  service->stop();
  EXPECT_FALSE((*state->stems.lock())[0].has_value());
  for (const auto& e : events()) EXPECT_FALSE(e["deck"] == 0 && e["status"] == "ready") << e.dump();

  // The load the deck now holds stages its song.
  next_song->set_value(lorvane::testing::read_bytes(next_file));
  auto loaded = next.get();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->has_value());
}

// A request made while a newer load of the deck is still fetching separates
// the song the deck holds, and that load, staging after it, gets none of its
// stems.
TEST_F(RunsTest, ALoadUnderWayAtTheRequestGetsNoneOfItsStems) {
  const std::string kOther = "local:99887766554433221100";
  const HeldLoad held_load = stored_stems_and_a_held_load();
  const auto& next_song = held_load.song;
  const fs::path& next_file = held_load.file;
  const std::uint64_t before = state->load_generation[0].load();
  auto next = std::async(std::launch::async, [this] {
    return deck::commands::deck_load(t.app, *state, 0, "/api/next", core::Channel(t.app, 1, 1));
  });
  ASSERT_TRUE(test::wait_for(90s, [&] { return state->load_generation[0].load() != before; }));

  std::future<Status> held, asked;
  {
    // The run waits behind a request held by the library's reading locks
    // until the newer load has staged its song.
    auto library = t.app->state<library::Library>();
    auto reading = library->read_all();
    held = request(1, kTrack);
    asked = request(0, kOther);
    next_song->set_value(lorvane::testing::read_bytes(next_file));
    auto loaded = next.get();
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
  }
  EXPECT_TRUE(answer(held).ok());
  EXPECT_TRUE(answer(asked).ok());
  // The run records the stored stems for its track, then looks at the deck's
  // load; it is joined before anything is checked.
  EXPECT_TRUE(test::wait_for(90s, [&] { return library::stems_dir(t.app, kOther).has_value(); }));
  service->stop();
  EXPECT_FALSE((*state->stems.lock())[0].has_value());
  for (const auto& e : events()) EXPECT_FALSE(e["deck"] == 0 && e["status"] == "ready") << e.dump();
}

TEST_F(RunsTest, AGoneKeptFileIsFetchedAgainOrFails) {
  load(0, short_song());
  const fs::path kept = *(*state->song_files.lock())[0];
  fs::remove(kept);
  ASSERT_TRUE(separate(0).ok());
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(statuses().back(), "ready");
  EXPECT_TRUE(fs::exists(kept));

  fs::remove(kept);
  fs::remove_all(stems_dir(0));
  (*state->sources.lock())[0].reset();
  t.frontend->clear();
  ASSERT_TRUE(separate(0).ok());
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(events().back()["status"], "failed");
  EXPECT_EQ(events().back()["message"], kSongGone);
  EXPECT_EQ(events().back()["progress"], 0.0);
}

// Quick requests for one deck: only the last reads the song. With the song
// gone, each run that read would say so; the superseded ones end silently
// before reading.
TEST_F(RunsTest, SupersededRunsNeverReadTheSong) {
  load(0, short_song());
  fs::remove(*(*state->song_files.lock())[0]);
  (*state->sources.lock())[0].reset();
  std::vector<std::future<Status>> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(request(0));
  for (auto& answered : answers) ASSERT_TRUE(answer(answered).ok());
  ASSERT_TRUE(wait_end());
  ASSERT_TRUE(wait_runs_over());
  const auto s = statuses();
  EXPECT_EQ(std::count(s.begin(), s.end(), "failed"), 1);
  EXPECT_EQ(events().back()["message"], kSongGone);
}

// A song whose separation cannot fit in memory is refused before anything of
// it is allocated: here a file declaring a rate of 1 Hz, which brought to the
// model's rate would be 44100 times as long (terabytes).
TEST_F(RunsTest, ASongBeyondReachIsRefused) {
  const fs::path song = t.app->paths().data / "one-hertz.wav";
  fs::create_directories(song.parent_path());
  lorvane::testing::write_bytes(song, silent_wav(1'000'000, 1));
  (*state->song_files.lock())[0] = song;
  ASSERT_TRUE(separate(0).ok());
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(events().back()["status"], "failed");
  EXPECT_EQ(events().back()["message"], deck::song::kOutOfMemory);
}

// A stored stem that is no file (a named pipe no one writes to) fails the
// attachment at once instead of holding the stems' folder for ever: a later
// request for the song gets its answer too.
TEST_F(RunsTest, AStoredStemThatIsNoFileIsRefusedAtOnce) {
  load(0, short_song());
  const fs::path dir = stems_dir(0);
  fs::create_directories(dir);
  for (auto name : kStemNames) {
    const fs::path file = dir / (std::string(name) + ".wav");
    if (name == "vocals") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      lorvane::testing::write_bytes(file, silent_wav(100, 44100));
    }
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    t.frontend->clear();
    ASSERT_TRUE(separate(0).ok());
    ASSERT_TRUE(wait_end()) << attempt;
    EXPECT_EQ(events().back()["status"], "failed");
    EXPECT_EQ(events().back()["message"], "not a regular file");
  }
}

TEST_F(RunsTest, BothDecksAtOnceFetchTheModelOnceAndShareTheDirectory) {
  load(0, short_song());
  load(1, short_song());
  ASSERT_EQ(stems_dir(0), stems_dir(1));
  ASSERT_TRUE(separate(0).ok());
  ASSERT_TRUE(separate(1).ok());
  ASSERT_TRUE(test::wait_for(90s, [&] {
    auto s = statuses();
    return std::count(s.begin(), s.end(), "ready") + std::count(s.begin(), s.end(), "failed") == 2;
  }));
  auto s = statuses();
  EXPECT_EQ(std::count(s.begin(), s.end(), "ready"), 2);
  std::size_t gets = 0;
  for (const auto& r : host.requests()) gets += r.path == "/desktop/models/htdemucs-v2-fp16.onnx";
  EXPECT_EQ(gets, 1u);
  EXPECT_TRUE((*state->stems.lock())[0].has_value());
  EXPECT_TRUE((*state->stems.lock())[1].has_value());
}

// At quit a run still in flight is told to stop and joined: it ends at its
// next check, says nothing more and writes nothing; requests made after the
// stop answer that the service has stopped.
TEST_F(RunsTest, ARunInFlightAtShutdownEndsSilentlyAndIsJoined) {
  load(0, long_song());
  ASSERT_TRUE(separate(0).ok());
  pause(0, true);
  ASSERT_TRUE(wait_status("paused"));
  ASSERT_EQ(service->run_threads(), 1u);
  const auto before = events().size();

  t.app->shutdown();  // returns only once the run's thread is joined
  EXPECT_EQ(service->run_threads(), 0u);
  EXPECT_EQ(events().size(), before);
  EXPECT_FALSE(fs::exists(stems_dir(0)));

  EXPECT_EQ(separate(0).error(), kStopped);
  pause(0, false);
  cancel(0);
  service->warm(t.app);
  // Every thread of the service is joined and each of these was refused on
  // the spot: nothing can say anything later.
  EXPECT_EQ(service->run_threads(), 0u);
  EXPECT_EQ(service->warm_ups(), 0u);
  EXPECT_EQ(events().size(), before);
}

// The warm-up builds the shared session on the service's own thread once the
// model file is in the models folder, and does nothing without it.
TEST_F(RunsTest, WarmUpBuildsTheSharedSessionWhenTheModelIsThere) {
  service->warm(t.app);
  ASSERT_TRUE(test::wait_for(90s, [&] { return service->warm_ups() == 1; }, 5ms));
  EXPECT_FALSE(service->sessions().device());
  const fs::path models = t.app->paths().data / "models";
  fs::create_directories(models);
  lorvane::testing::write_bytes(models / std::string(analysis::models::SEPARATION),
                                std::vector<std::uint8_t>(model_bytes.begin(), model_bytes.end()));
  service->warm(t.app);
  EXPECT_TRUE(test::wait_for(90s, [&] { return service->sessions().device().has_value(); }));
  EXPECT_EQ(service->sessions().device(), "graphics");
  EXPECT_TRUE(t.frontend->events().empty());
}

// A model download stalled by its host ends when the service stops, its part
// file kept for the next run; left to itself it would hold quitting until
// the stall reached its limit (60 s here).
TEST_F(RunsTest, QuitEndsAStalledModelDownload) {
  source.patience.stall_seconds = 60;
  source.patience.attempts = 1;
  stall = true;
  load(0, short_song());
  ASSERT_TRUE(separate(0).ok());
  ASSERT_TRUE(wait_status("downloading"));
  const auto before = events().size();
  auto quit = std::async(std::launch::async, [this] { t.app->shutdown(); });
  EXPECT_EQ(quit.wait_for(20s), std::future_status::ready);
  quit.wait();
  EXPECT_EQ(events().size(), before);
  std::error_code ec;
  const auto kept = fs::file_size(t.app->paths().data / "models" / "htdemucs-v2-fp16.part", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GT(kept, 0u);
}

TEST_F(RunsTest, ModelDownloadFailureIsReported) {
  test::ModelHost broken{[](const test::HostRequest&, int) { return test::reply(404, "gone"); }};
  source.model.url = broken.url("htdemucs-v2-fp16.onnx");
  source.patience.attempts = 1;
  load(0, short_song());
  ASSERT_TRUE(separate(0).ok());
  ASSERT_TRUE(wait_end());
  ASSERT_EQ(statuses(), std::vector<std::string>{"failed"});
  EXPECT_FALSE(events()[0]["message"].get<std::string>().empty());
}

}  // namespace
}  // namespace lorvane::stems
