// The analysis queue, its worker and the pipeline end to end: songs from the
// library, from finished downloads and from nowhere, the test model pair and
// the vocal and key models downloaded from a model host on 127.0.0.1, the
// events in order, and the result as the library stores it.

#include "analysis/pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "analysis/commands.h"
#include "analysis/hot_cues.h"
#include "analysis/key/key.h"
#include "analysis/measure.h"
#include "analysis/onnx/onnx.h"
#include "analysis/queue.h"
#include "analysis/vocals/vocals.h"
#include "audio/decode/decode.h"
#include "click_track.h"
#include "core/command.h"
#include "deck/song/read.h"
#include "deck/song/sources.h"
#include "library/library.h"
#include "support/audio_fixtures.h"
#include "support/model_host.h"
#include "support/test_app.h"
#include "support/test_models.h"
#include "support/wait.h"

namespace lorvane {
namespace {
// Helpers named apart from those of the files compiled with this one.
namespace pipeline {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A recording frontend that can act on what it records (from the emitting
// thread). Hooks run under a shared lock, so once set_hook returns, the hook
// it replaced has finished and is never called again, while a hook that
// holds its thread does not hold the other threads' events.
class HookedFrontend : public test::RecordingFrontend {
 public:
  using Hook = std::function<void(const std::string&, const Json&)>;
  void emit(const std::string& event, const Json& payload) override {
    RecordingFrontend::emit(event, payload);
    std::shared_lock lock(hook_mutex_);
    if (hook_) hook_(event, payload);
  }
  void set_hook(Hook hook) {
    std::unique_lock lock(hook_mutex_);
    hook_ = std::move(hook);
  }

 private:
  std::shared_mutex hook_mutex_;
  Hook hook_;
};

// Holds the thread that calls hold() (the worker, from a hook) until the test
// opens it; only the first call holds.
class Gate {
 public:
  void hold() {
    if (held_.exchange(true)) return;
    reached_.set_value();
    opened_.wait();
  }
  // True once a thread is held, waiting for that up to `limit`.
  bool reached(std::chrono::seconds limit) { return reached_future_.wait_for(limit) == std::future_status::ready; }
  void open() {
    std::call_once(open_once_, [this] { open_.set_value(); });
  }

 private:
  std::atomic<bool> held_{false};
  std::promise<void> reached_;
  std::future<void> reached_future_ = reached_.get_future();
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
  std::once_flag open_once_;
};

struct Seen {
  std::string id, status;
  float progress;
  std::optional<std::string> message;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << s.id << " " << s.status << " " << s.progress << " " << s.message.value_or("-");
}

// The model files of the pipeline, served by a model host, with a library
// of local tracks and an application of our own frontend.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = library::Library::open(app);
    ASSERT_TRUE(opened) << opened.error();
    library = *opened;
    app->manage(library);
    analysis::ModelSource source;
    for (const auto& [name, fixture] : fixtures) {
      files[name] = read_text(test::test_models() / fixture);
      source.models.push_back({name, host.url(name), analysis::models::sha256_hex(files[name].data(), files[name].size())});
    }
    source.patience.pause_after_send_failure = 20ms;
    app->manage(std::make_shared<analysis::ModelSource>(source));
  }
  void TearDown() override {
    gate.open();
    frontend->set_hook(nullptr);  // a failed test leaves no hook on its locals
    app->shutdown();              // the analysis worker stops and is joined
    runtime->shutdown();
  }

  // A local track of the library at `path`; answers its id.
  std::string add_track(const std::string& id, const fs::path& path) {
    auto db = library->lock();
    EXPECT_TRUE(db->execute("INSERT OR IGNORE INTO folders (id, path, name, added_at) VALUES (1, '/m', 'm', 1)").ok());
    EXPECT_TRUE(db->execute("INSERT INTO local_tracks VALUES (?1, 1, ?2, 't', '', '', NULL, 1, 1)", {id, path.string()}).ok());
    return id;
  }
  fs::path wav(const std::string& name, const std::vector<float>& mono, std::uint32_t rate = 44100) {
    const auto path = dir / name;
    test::write_wav(path, mono, rate);
    return path;
  }

  core::Answer command(const std::string& name, const Json& args) {
    for (const auto& def : analysis::command_table()) {
      if (def.name == name) return def.run(app, core::Args(args, name));
    }
    throw std::logic_error("no " + name);
  }
  core::Answer queue(const Json& items) { return command("analysis_queue", {{"items", items}}); }
  void pause(bool paused) { ASSERT_EQ(command("analysis_pause", {{"paused", paused}}).value(), paused); }
  static Json item(const std::string& id, const std::string& source) { return {{"id", id}, {"source", source}}; }

  std::vector<Seen> seen(const std::string& id = "") const {
    std::vector<Seen> out;
    for (const auto& [event, p] : frontend->events()) {
      if (event != "analysis" || (!id.empty() && p["id"] != id)) continue;
      out.push_back({p["id"], p["status"], static_cast<float>(p["progress"].get<double>()),
                     p["message"].is_null() ? std::nullopt : std::optional<std::string>(p["message"])});
    }
    return out;
  }
  bool finished(const std::string& id) const {
    for (const auto& s : seen(id)) {
      if (s.status == "done" || s.status == "failed") return true;
    }
    return false;
  }
  void wait_finished(const std::string& id) { ASSERT_TRUE(test::wait_for(120s, [&] { return finished(id); }, 5ms)) << id; }

  // The stored text and version of a track's analysis.
  std::optional<std::pair<std::string, std::int64_t>> stored(const std::string& id) {
    auto db = library->lock();
    auto stmt = db->prepare("SELECT data, version FROM analysis WHERE track_id = ?1");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind(1, id).ok());
    if (!*stmt->step()) return std::nullopt;
    return std::pair{stmt->text(0).value_or(""), *stmt->integer(1)};
  }

  static Seen working(const std::string& id, float p, std::optional<std::string> m = std::nullopt) {
    return {id, "working", p, std::move(m)};
  }
  // The events of one analysis that downloads nothing.
  static std::vector<Seen> plain_run(const std::string& id) {
    return {{id, "waiting", 0.0f, std::nullopt}, working(id, 0.02f), working(id, 0.1f), working(id, 0.25f),
            working(id, 0.85f), working(id, 0.9f), working(id, 0.95f), {id, "done", 1.0f, std::nullopt}};
  }

  test::TempDir dir;
  std::shared_ptr<core::Runtime> runtime = std::make_shared<core::Runtime>(2, 2);
  std::shared_ptr<HookedFrontend> frontend = std::make_shared<HookedFrontend>();
  core::AppHandle app = std::make_shared<core::App>(core::Paths{dir / "data", dir / "cache", dir / "log"}, runtime, frontend);
  std::shared_ptr<library::Library> library;
  const std::map<std::string, std::string> fixtures = {{std::string(analysis::models::BEAT_MEL), "beat-mel.onnx"},
                                                       {std::string(analysis::models::BEAT), "beat.onnx"},
                                                       {std::string(analysis::models::VOCAL), "vocal.onnx"},
                                                       {std::string(analysis::models::KEY), "key.onnx"}};
  std::map<std::string, std::string> files;
  Gate gate;
  std::atomic<bool> stall{false};  // the host sends half of each model file, then nothing
  test::ModelHost host{[this](const test::HostRequest& r, int) {
    const std::string prefix = "/desktop/models/";
    auto it = files.find(r.path.substr(std::min(r.path.size(), prefix.size())));
    if (it == files.end()) return test::reply(404, "");
    auto reply = test::serve_ranges(it->second, r);
    if (stall) {
      reply.send = reply.body.size() / 2;
      reply.stall = true;
    }
    return reply;
  }};
};

// Every object's members in ascending byte order of their names, at any depth.
bool sorted_everywhere(const Json& v) {
  if (v.is_object()) {
    std::string last;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first && !(last < it.key())) return false;
      last = it.key();
      first = false;
      if (!sorted_everywhere(it.value())) return false;
    }
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      if (!sorted_everywhere(e)) return false;
    }
  }
  return true;
}

std::vector<std::int64_t> every_ms(std::int64_t first, std::int64_t step, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (auto t = first; t <= last; t += step) out.push_back(t);
  return out;
}

TEST_F(Pipeline, ClickTrackAt120BpmEndToEnd) {
  const auto path = wav("clicks.wav", test::click_track({.seconds = 60.0}));
  const std::string id = add_track("local:0123456789abcdef0123", path);
  ASSERT_TRUE(queue(Json::array({item(id, "local-track:" + id)})).is_ok());
  wait_finished(id);

  // The events, with each model's download progress gathered into one entry
  // after checking that it rises inside its range.
  std::vector<Seen> events;
  for (const auto& s : seen(id)) {
    if (s.message && s.status == "working") {
      const float base = *s.message == "downloading the beat model" ? 0.25f
                         : *s.message == "downloading the vocal model" ? 0.9f
                                                                        : 0.95f;
      const float span = base == 0.25f ? 0.1f : base == 0.9f ? 0.05f : 0.04f;
      EXPECT_GT(s.progress, base) << s;
      EXPECT_LE(s.progress, base + span + 1e-6f) << s;
      if (!events.empty() && events.back().message == s.message) {
        continue;
      }
      events.push_back(working(id, base, s.message));
      continue;
    }
    events.push_back(s);
  }
  const std::vector<Seen> expected = {
      {id, "waiting", 0.0f, std::nullopt}, working(id, 0.02f), working(id, 0.1f), working(id, 0.25f),
      working(id, 0.25f, "downloading the beat model"), working(id, 0.85f), working(id, 0.9f),
      working(id, 0.9f, "downloading the vocal model"), working(id, 0.95f),
      working(id, 0.95f, "downloading the key model"), {id, "done", 1.0f, std::nullopt}};
  EXPECT_EQ(events, expected);

  const auto row = stored(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->second, 2);
  const Json r = Json::parse(row->first);
  EXPECT_TRUE(sorted_everywhere(r)) << row->first;
  EXPECT_EQ(library::compact(r), row->first);  // compact text
  const Json& f = r["features"];
  EXPECT_EQ(f["bpm"].dump(), "120.0");
  EXPECT_EQ(r["beatsMs"], every_ms(500, 500, 59500));
  EXPECT_EQ(r["downbeatsMs"], every_ms(500, 2000, 58500));
  EXPECT_EQ(r["durationMs"], 60000);
  EXPECT_EQ(r["audioStartMs"], 500);
  EXPECT_EQ(r["audioEndMs"], 59600);
  EXPECT_TRUE(r["tempoRegions"].is_null());
  EXPECT_TRUE(r["transitionWindows"].is_null());
  EXPECT_EQ(f["analysisVersion"], 2);
  EXPECT_EQ(f["sourceGeneration"], 0);
  EXPECT_EQ(f["audioHash"], id);
  ASSERT_TRUE(f["integratedLufs"].is_number());
  EXPECT_NEAR(f["truePeakDbtp"].get<double>(), -6.0, 0.5);

  // What the other stages give for the same decoded song.
  auto decoded = audio::decode::decode(testing::read_bytes(path));
  ASSERT_TRUE(decoded.is_ok());
  const auto& track = decoded.track();
  const auto models = *analysis::models::folder(app);
  auto rt = analysis::onnx::Runtime::shared(*app);
  ASSERT_TRUE(rt) << rt.error();
  const auto regions = *analysis::vocals::regions(**rt, models / analysis::models::VOCAL, analysis::vocals::to_input(track));
  Json vocals = Json::array();
  for (auto [s, e] : regions) vocals.push_back({{"endMs", e}, {"startMs", s}});
  EXPECT_EQ(r["vocalRegions"], vocals);
  const auto key = *analysis::key::detect(**rt, models / analysis::models::KEY, track);
  ASSERT_TRUE(key);
  EXPECT_EQ(f["keyPitchClass"], key->pitch_class);
  EXPECT_EQ(f["keyMode"], key->mode);
  const auto mono = analysis::mono(track);
  EXPECT_EQ(f["energy"], *analysis::energy(mono, 44100, f["integratedLufs"].get<double>(), 119));
  std::vector<float> downbeats;
  for (std::int64_t ms : r["downbeatsMs"]) downbeats.push_back(static_cast<float>(ms) / 1000.0f);
  Json cues = Json::array();
  for (const auto& c : analysis::hot_cues(downbeats, track, 500, 59600, regions)) {
    cues.push_back({{"label", c.label}, {"ms", c.ms}});
  }
  EXPECT_EQ(r["hotCues"], cues);
  EXPECT_FALSE(cues.empty());

  // A second song downloads nothing: the tracker stays loaded and the model
  // files are there.
  frontend->clear();
  fs::copy_file(path, dir / "clicks-again.wav");
  const std::string again = add_track("local:00000000000000000002", dir / "clicks-again.wav");
  ASSERT_TRUE(queue(Json::array({item(again, "local-track:" + again)})).is_ok());
  wait_finished(again);
  EXPECT_EQ(seen(again), plain_run(again));
  Json second = Json::parse(stored(again)->first);
  second["features"]["audioHash"] = id;
  EXPECT_EQ(second, r);
}

TEST_F(Pipeline, SilenceAndVeryShortSongs) {
  const std::string silent = add_track("local:00000000000000000010", wav("silence.wav", std::vector<float>(441000, 0.0f)));
  std::vector<float> blip(882, 0.0f);  // 20 ms with one click
  for (std::size_t i = 0; i < 200; ++i) blip[i] = 0.5f * std::sin(0.15f * static_cast<float>(i));
  const std::string shorter = add_track("local:00000000000000000011", wav("blip.wav", blip));
  const std::string empty = add_track("local:00000000000000000012", wav("empty.wav", {}));
  ASSERT_TRUE(queue(Json::array({item(silent, "local-track:" + silent), item(shorter, "local-track:" + shorter),
                                 item(empty, "local-track:" + empty)}))
                  .is_ok());
  wait_finished(empty);

  ASSERT_TRUE(stored(silent));
  EXPECT_EQ(stored(silent)->first,
            R"({"audioEndMs":10000,"audioStartMs":0,"beatsMs":[],"downbeatsMs":[],"durationMs":10000,)"
            R"("features":{"analysisVersion":2,"audioHash":"local:00000000000000000010","bpm":null,"energy":0.15,)"
            R"("integratedLufs":null,"keyMode":null,"keyPitchClass":null,"sourceGeneration":0,"truePeakDbtp":null},)"
            R"("hotCues":[],"tempoRegions":null,"transitionWindows":null,"vocalRegions":[]})");

  ASSERT_TRUE(stored(shorter));
  const Json s = Json::parse(stored(shorter)->first);
  EXPECT_EQ(s["durationMs"], 20);
  EXPECT_EQ(s["audioStartMs"], 0);
  EXPECT_EQ(s["audioEndMs"], 20);
  EXPECT_TRUE(s["features"]["bpm"].is_null());
  EXPECT_TRUE(s["features"]["keyPitchClass"].is_null());  // under 10 s
  EXPECT_TRUE(s["hotCues"].empty());

  // A file without a single frame is the decoder's failure, not a result.
  const auto last = seen(empty).back();
  EXPECT_EQ(last.status, "failed");
  EXPECT_FALSE(last.message.value_or("").empty());
  EXPECT_FALSE(stored(empty));

  // A sample rate of 0 is an error, not a division.
  audio::decode::Track zero;
  zero.samples.assign(200, 0.25f);
  auto r = analysis::analyse_track(app, {"x", "y"}, zero);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), analysis::kNoRate);
}

TEST_F(Pipeline, FailingSourcesThenAGoodOne) {
  const auto path = wav("clicks.wav", test::click_track({.seconds = 12.0}));
  auto sources = std::make_shared<deck::song::SongSources>();
  sources->downloaded = [path](const core::AppHandle&, const std::string& p) -> std::optional<fs::path> {
    if (p == "/api/songs/7/stream") return path;
    return std::nullopt;
  };
  sources->fetch = [](const core::AppHandle&, const std::string&, const core::Channel*, const std::function<bool()>&)
      -> Result<std::vector<std::uint8_t>> { throw std::runtime_error("the service went away"); };
  app->manage(sources);
  // A named pipe no one writes to, recorded as a local track.
  const fs::path pipe = dir / "pipe.mp3";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  add_track("local:00000000000000000001", pipe);

  ASSERT_TRUE(queue(Json::array({item("gone", "local-track:local:ffffffffffffffffffff"),
                                 item("pipe", "local-track:local:00000000000000000001"), item("file", "file:///m/a.mp3"),
                                 item("plain", "/m/a.mp3"), item("thrown", "/api/songs/8/stream"),
                                 item("broken", "https://example.com/api/songs/7"),  // no download of this path
                                 item("good", "https://example.com/api/songs/7/stream")}))
                  .is_ok());
  wait_finished("good");
  const std::pair<const char*, const char*> failures[] = {
      {"gone", "this song is no longer in your folders"}, {"pipe", "not a regular file"},
      {"file", "no way to reach this song"},
      {"plain", "no way to reach this song"}, {"thrown", "the service went away"},
      {"broken", "the service went away"}};
  for (auto [id, text] : failures) {
    EXPECT_EQ(seen(id), (std::vector<Seen>{{id, "waiting", 0.0f, std::nullopt}, working(id, 0.02f),
                                           {id, "failed", 0.0f, std::string(text)}}))
        << id;
    EXPECT_FALSE(stored(id));
  }
  const auto good = seen("good");
  ASSERT_GE(good.size(), 3u);
  EXPECT_EQ(good.back(), (Seen{"good", "done", 1.0f, std::nullopt}));
  ASSERT_TRUE(stored("good"));
  EXPECT_EQ(Json::parse(stored("good")->first)["beatsMs"], every_ms(500, 500, 11500));

  // Items are taken strictly in the order they were queued.
  std::vector<std::string> order;
  for (const auto& s : seen()) {
    if (s.status == "working" && s.progress == 0.02f) order.push_back(s.id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"gone", "pipe", "file", "plain", "thrown", "broken", "good"}));
}

// A song whose analysis cannot fit in memory is refused before anything is
// allocated for it or any model fetched: here one declaring a rate of 1 Hz,
// which at the models' rate would be 22050 times as long.
TEST_F(Pipeline, ASongBeyondReachIsRefusedBeforeAnyModelIsFetched) {
  const auto path = wav("one-hertz.wav", std::vector<float>(1'000'000, 0.25f), 1);
  ASSERT_TRUE(queue(Json::array({item("far", "local-track:" + add_track("local:00000000000000000002", path))})).is_ok());
  wait_finished("far");
  ASSERT_FALSE(seen("far").empty());
  EXPECT_EQ(seen("far").back(), (Seen{"far", "failed", 0.0f, std::string(deck::song::kOutOfMemory)}));
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(Pipeline, WaitingIdsAreNotQueuedTwiceAndNothingRunsWhilePaused) {
  pause(true);
  ASSERT_TRUE(queue(Json::array({item("a", "nowhere"), item("b", "nowhere"), item("a", "elsewhere")})).is_ok());
  ASSERT_TRUE(queue(Json::array({item("b", "nowhere"), item("c", "nowhere")})).is_ok());
  // The worker has taken the first item and waits for the pause to end.
  auto service = app->state<analysis::Service>();
  ASSERT_TRUE(service);
  ASSERT_TRUE(test::wait_for(20s, [&] { return service->holding(); }));
  EXPECT_EQ(seen(), (std::vector<Seen>{{"a", "waiting", 0.0f, std::nullopt},
                                       {"b", "waiting", 0.0f, std::nullopt},
                                       {"c", "waiting", 0.0f, std::nullopt}}));
  pause(false);
  wait_finished("c");
  std::vector<std::string> taken;
  for (const auto& s : seen()) {
    if (s.status == "failed") taken.push_back(s.id);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c"}));

  // An empty list answers null and announces nothing; bad items refuse the
  // whole call before anything is queued.
  frontend->clear();
  EXPECT_TRUE(queue(Json::array()).is_ok());
  EXPECT_THROW(queue(Json::array({item("d", "nowhere"), Json{{"id", 7}, {"source", "x"}}})), core::ArgError);
  EXPECT_TRUE(seen().empty());
}

TEST_F(Pipeline, AWorkerThatCannotStartQueuesNothingAndTheNextCallStartsOne) {
  auto refusals = std::make_shared<int>(1);
  auto service = std::make_shared<analysis::Service>(app, [refusals](analysis::Service::Worker::Handler handle) {
    if ((*refusals)-- > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return analysis::Service::start_thread(std::move(handle));
  });
  app->manage(service);
  auto answer = queue(Json::array({item("a", "nowhere")}));
  ASSERT_FALSE(answer.is_ok());
  EXPECT_EQ(answer.error().rfind("cannot start the analysis worker: ", 0), 0u) << answer.error();
  EXPECT_TRUE(seen().empty());
  ASSERT_TRUE(queue(Json::array({item("a", "nowhere")})).is_ok());
  wait_finished("a");
  EXPECT_EQ(seen("a"), (std::vector<Seen>{{"a", "waiting", 0.0f, std::nullopt}, working("a", 0.02f),
                                          {"a", "failed", 0.0f, std::string(analysis::kNoWay)}}));
  service->stop();
}

TEST_F(Pipeline, PauseDuringTheBeatStageHoldsAfterItAndRequeueingARunningIdAddsIt) {
  const auto path = wav("clicks.wav", test::click_track({.seconds = 12.0}));
  const std::string id = add_track("local:00000000000000000020", path);
  std::atomic<bool> requeue{false};
  frontend->set_hook([&](const std::string& event, const Json& p) {
    if (event == "analysis" && p["message"] == "downloading the beat model") gate.hold();
    if (event == "analysis" && p["status"] == "working" && p["progress"] == 0.1) requeue = true;
  });
  ASSERT_TRUE(queue(Json::array({item(id, "local-track:" + id)})).is_ok());
  ASSERT_TRUE(test::wait_for(10s, [&] { return requeue.load(); }));
  // Taken by the worker, so no longer waiting: queued again.
  ASSERT_TRUE(queue(Json::array({item(id, "local-track:" + id)})).is_ok());
  // Paused while the beat stage downloads its models.
  ASSERT_TRUE(gate.reached(60s));
  pause(true);
  gate.open();

  ASSERT_TRUE(test::wait_for(60s, [&] {
    for (const auto& s : seen(id)) {
      if (s.progress == 0.85f) return true;
    }
    return false;
  }));
  // Held at the boundary after the beat stage, with nothing said since.
  auto service = app->state<analysis::Service>();
  ASSERT_TRUE(service);
  ASSERT_TRUE(test::wait_for(60s, [&] { return service->holding(); }));
  EXPECT_EQ(seen(id).back(), working(id, 0.85f));
  frontend->set_hook(nullptr);
  pause(false);
  ASSERT_TRUE(test::wait_for(60s, [&] {
    int done = 0;
    for (const auto& s : seen(id)) done += s.status == "done";
    return done == 2;
  }));
  // The second run is a plain one after the first's end.
  auto all = seen(id);
  std::vector<Seen> last(all.end() - 7, all.end());
  std::vector<Seen> plain = plain_run(id);
  plain.erase(plain.begin());
  EXPECT_EQ(last, plain);
  EXPECT_EQ(std::count(all.begin(), all.end(), Seen{id, "waiting", 0.0f, std::nullopt}), 2);
}

// The worker held inside an analysis, holding the tracker's lock and the
// beat model's file lock across its download: the page's commands answer
// while it stays held. A command that waited for the worker would still be
// waiting when the gate opens.
TEST_F(Pipeline, CommandsAnswerWhileTheWorkerIsHeldInsideAnAnalysis) {
  const std::string id = add_track("local:00000000000000000021", wav("clicks.wav", test::click_track({.seconds = 12.0})));
  frontend->set_hook([this](const std::string& event, const Json& p) {
    if (event == "analysis" && p["message"] == "downloading the beat model") gate.hold();
  });
  ASSERT_TRUE(queue(Json::array({item(id, "local-track:" + id)})).is_ok());
  ASSERT_TRUE(gate.reached(60s));

  auto answers = std::async(std::launch::async, [&] {
    return std::vector<core::Answer>{queue(Json::array({item("other", "nowhere"), item(id, "local-track:" + id)})),
                                     command("analysis_pause", {{"paused", true}}),
                                     command("analysis_pause", Json::object())};
  });
  const bool answered = answers.wait_for(60s) == std::future_status::ready;
  const auto held = seen();
  gate.open();
  ASSERT_TRUE(answered);
  const auto a = answers.get();
  EXPECT_TRUE(a[0].is_ok() && a[0].value().is_null());
  EXPECT_EQ(a[1].value(), true);
  EXPECT_EQ(a[2].value(), true);
  ASSERT_GE(held.size(), 2u);
  EXPECT_EQ(std::vector<Seen>(held.end() - 2, held.end()),
            (std::vector<Seen>{{"other", "waiting", 0.0f, std::nullopt}, {id, "waiting", 0.0f, std::nullopt}}));
  EXPECT_EQ(frontend->count("analysis-paused"), 1);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// At quit the running analysis ends at its next stage boundary with nothing
// stored or announced, what waits is dropped, and the worker's thread is
// joined; later calls queue nothing.
TEST_F(Pipeline, QuitEndsTheRunningAnalysisAtItsNextBoundaryAndJoinsTheWorker) {
  const std::string id = add_track("local:00000000000000000022", wav("clicks.wav", test::click_track({.seconds = 12.0})));
  const std::size_t threads = thread_count();
  frontend->set_hook([this](const std::string& event, const Json& p) {
    if (event == "analysis" && p["status"] == "working" && p["progress"] == 0.1) gate.hold();
  });
  ASSERT_TRUE(queue(Json::array({item(id, "local-track:" + id), item("next", "nowhere")})).is_ok());
  ASSERT_TRUE(gate.reached(60s));
  auto service = app->state<analysis::Service>();
  ASSERT_TRUE(service);

  // The worker is held just before the boundary after 0.1 while quitting asks it to stop.
  std::thread quit([this] { app->shutdown(); });
  const bool stopping = test::wait_for(60s, [&] { return service->stopping(); });
  gate.open();
  quit.join();
  ASSERT_TRUE(stopping);

  EXPECT_EQ(seen(), (std::vector<Seen>{{id, "waiting", 0.0f, std::nullopt},
                                       {"next", "waiting", 0.0f, std::nullopt},
                                       working(id, 0.02f),
                                       working(id, 0.1f)}));
  EXPECT_FALSE(stored(id));
  // A joined thread leaves the system's list of the process's threads just
  // after its join returns.
  EXPECT_TRUE(test::wait_for(10s, [&] { return thread_count() == threads; }))
      << thread_count() << " threads, " << threads << " before";
  frontend->clear();
  EXPECT_EQ(queue(Json::array({item("late", "nowhere")})).error(), analysis::kStopped);
  EXPECT_TRUE(seen().empty());
}

// A model download stalled by its host ends when quitting stops the
// analysis, its part file kept for the next run. Left to itself it would
// hold quitting until the host's stall reaches its limit (20 s here).
TEST_F(Pipeline, QuitEndsAStalledModelDownload) {
  auto source = app->state<analysis::ModelSource>();
  source->patience.stall_seconds = 20;
  source->patience.attempts = 1;
  stall = true;
  const std::string id = add_track("local:00000000000000000023", wav("clicks.wav", test::click_track({.seconds = 12.0})));
  ASSERT_TRUE(queue(Json::array({item(id, "local-track:" + id)})).is_ok());
  ASSERT_TRUE(test::wait_for(60s, [&] { return !seen(id).empty() && seen(id).back().message; }));

  auto quit = std::async(std::launch::async, [this] { app->shutdown(); });
  EXPECT_EQ(quit.wait_for(10s), std::future_status::ready);
  quit.wait();
  const auto last = seen(id).back();
  EXPECT_EQ(last.message, "downloading the beat model");
  EXPECT_EQ(last.status, "working");
  EXPECT_FALSE(stored(id));
  const auto part = *analysis::models::folder(app) / "beat-this-mel-v1.part";
  std::error_code ec;
  const auto kept = fs::file_size(part, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, files[std::string(analysis::models::BEAT_MEL)].size() / 2);
}

TEST(AnalysisSources, RequestPathOfASource) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/api/songs/7?x=1", "/api/songs/7?x=1"},
      {"http://h:80/api/a://b", "/api/a://b"},
      {"https://example.com", "example.com"},
      {"/api/songs/7", "/api/songs/7"},
      {"file:///m/a.mp3", "/m/a.mp3"},
      {"nowhere", "nowhere"},
  };
  for (auto [source, path] : cases) EXPECT_EQ(analysis::request_path(source), path) << source;
}

}  // namespace pipeline
}  // namespace
}  // namespace lorvane
