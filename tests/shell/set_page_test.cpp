// A set played through the page: the real program under the test display,
// with the page's interface files and a driver script that uses the page's
// own buttons, faders and keys, playing on the paced null sinks of a
// PulseAudio test server. The master's recording must show each step: the
// hot cue's jump, the loop that holds, the effect, the sampler pad and the
// crossfade.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/json.h"
#include "library/analysis_result.h"
#include "library/library.h"
#include "library/registry.h"
#include "library/tags.h"
#include "support/audio_fixtures.h"
#include "support/fake_http.h"
#include "support/process.h"
#include "support/session_bus.h"
#include "support/sound_servers.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace lorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#define NEED_DISPLAY() \
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs the tests under Xvfb)"

constexpr double kRate = 48000.0;

// Amplitude of the component at `hz` in the left channel of interleaved
// stereo, over [from, to) seconds of the recording, through a Hann window
// (so that a strong tone nearby does not leak into it).
double level_at(const std::vector<float>& stereo, double from, double to, double hz) {
  const auto first = static_cast<std::size_t>(std::max(0.0, from) * kRate);
  const auto last = std::min(stereo.size() / 2, static_cast<std::size_t>(std::max(0.0, to) * kRate));
  if (last <= first + 1) return 0.0;
  const double n = static_cast<double>(last - first);
  const double w = 2.0 * M_PI * hz / kRate, c = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0, weights = 0.0;
  for (std::size_t i = first; i < last; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i - first) / (n - 1.0));
    weights += hann;
    const double s0 = hann * stereo[2 * i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 2.0 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / weights;
}

// Deck A: 440 Hz for ten seconds, then 880 Hz; deck B: 660 Hz.
fs::path song_a() {
  return lorvane::testing::ffmpeg_fixture(
      "set-page-a.wav", {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*if(lt(t\\,10)\\,440\\,880)*t):s=44100:d=20",
                         "-ac", "2", "-c:a", "pcm_s16le"});
}
fs::path song_b() {
  return lorvane::testing::ffmpeg_fixture(
      "set-page-b.wav", {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*660*t):s=44100:d=20", "-ac", "2", "-c:a",
                         "pcm_s16le"});
}

// A saved analysis of the music folder's track, where the program finds its
// library: 120 BPM in A minor.
void seed_analysis(const fs::path& data_home, const fs::path& track) {
  auto runtime = std::make_shared<core::Runtime>(1, 1);
  auto app = std::make_shared<core::App>(
      core::Paths{data_home / "app.lorvane.desktop", data_home / "cache", data_home / "log"}, runtime,
      std::make_shared<RecordingFrontend>());
  auto opened = library::Library::open(app);
  if (!opened) throw std::runtime_error(opened.error());
  app->manage(*opened);
  library::AnalysisResult r;
  r.features.audio_hash = library::local_id(track);
  r.features.bpm = 120.0;
  r.features.key_pitch_class = 9;
  r.features.key_mode = "minor";
  r.duration_ms = 20000;
  r.audio_end_ms = 20000;
  library::save_analysis(app, r.features.audio_hash, r.to_json(), library::kAnalysisVersion);
  runtime->shutdown();
}

// The program with the driver page, in a home of its own that outlives one
// run, on a PulseAudio test server; the driver's mode and the songs come
// from a fake service.
struct PageRig {
  PageRig() {
    lorvane::testing::hide_other_sound_servers();
    server = std::make_unique<lorvane::testing::PulseServer>();
    for (const char* sub : {"data", "cache", "state", "config", "runtime"}) fs::create_directories(home.path() / sub);
    fs::permissions(home.path() / "runtime", fs::perms::owner_all);
  }

  // Starts the program with the driver in `mode`.
  Process start(const std::string& mode) {
    services.push_back(std::make_unique<FakeHttp>());
    const fs::path music = home.path() / "music";
    fs::create_directories(music);
    fs::copy_file(song_a(), music / "tone.wav", fs::copy_options::overwrite_existing);
    services.back()->route("/api/set", json(200, Json{{"mode", mode},
                                                      {"a", song_a().string()},
                                                      {"b", song_b().string()},
                                                      {"music", music.string()}}
                                                     .dump()));
    std::vector<std::string> env = server->client_env();
    for (auto& e : env) {
      if (e.rfind("HOME=", 0) == 0) e = "HOME=" + home.path().string();
      if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0) e = "XDG_RUNTIME_DIR=" + (home.path() / "runtime").string();
    }
    env.push_back("XDG_DATA_HOME=" + (home.path() / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home.path() / "cache").string());
    env.push_back("XDG_STATE_HOME=" + (home.path() / "state").string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address);
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("LORVANE_SERVICE_ORIGIN=" + services.back()->origin());
    env.push_back(std::string("DISPLAY=") + getenv("DISPLAY"));
    if (const char* a = getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + a);
    pass_sanitizer_options(env);
    ++runs;
    return spawn({LORVANE_SET_PAGE_PROGRAM}, env, home.path() / (mode + ".out"), home.path() / (mode + ".err"));
  }

  // Waits for the driver's report, calling `seen` with the output so far
  // while it waits; then ends the program as a person would (SIGTERM).
  Json finish(Process& program, const std::function<void(const std::string&)>& seen = nullptr) {
    std::string out;
    const auto deadline = Clock::now() + 120s;
    while (out.find("SELFTEST ") == std::string::npos && Clock::now() < deadline && program.running()) {
      std::this_thread::sleep_for(10ms);
      out = slurp(program.out);
      if (seen) seen(out);
    }
    kill(program.pid, SIGTERM);
    const auto code = program.wait(30s);
    EXPECT_EQ(code, 0) << slurp(program.err);
    Json report;
    for (const auto& line : lines_of(out)) {
      if (line.rfind("SELFTEST ", 0) == 0) report = Json::parse(line.substr(9));
    }
    EXPECT_TRUE(report.is_object()) << out << slurp(program.err);
    if (report.contains("error")) ADD_FAILURE() << report.dump() << "\n" << slurp(program.err);
    return report;
  }

  std::unique_ptr<lorvane::testing::PulseServer> server;
  std::vector<std::unique_ptr<FakeHttp>> services;
  TempDir home;
  SessionBus bus;
  int runs = 0;
};

TEST(SetPage, ASetPlayedThroughThePageIsHeardOnTheMaster) {
  NEED_DISPLAY();
  PageRig rig;
  lorvane::testing::Recording master(*rig.server, "lorvane_master", 48000, 2);
  const auto recording_start = Clock::now();
  Process program = rig.start("set");
  // When each step was logged, in seconds of the recording.
  std::map<std::string, double> steps;
  const Json report = rig.finish(program, [&](const std::string& out) {
    for (const auto& line : lines_of(out)) {
      if (line.rfind("LOG step ", 0) == 0 && !steps.count(line.substr(9))) {
        steps[line.substr(9)] = std::chrono::duration<double>(Clock::now() - recording_start).count();
      }
    }
  });
  const auto heard = master.stop();
  ASSERT_TRUE(report.is_object() && !report.contains("error"));
  for (const char* step : {"play-a", "seek-12", "cue-jump", "loop", "effect", "pad", "play-b", "crossfade"}) {
    ASSERT_TRUE(steps.count(step)) << step << " was never logged";
  }
  // What the page showed along the way.
  EXPECT_GT(report["cue"].get<double>(), 0.5) << report.dump();
  EXPECT_LT(report["cue"].get<double>(), 3.0) << report.dump();
  EXPECT_NEAR(report["loop"]["start"].get<double>(), 9.0, 0.2) << report.dump();
  EXPECT_NEAR(report["loop"]["end"].get<double>(), 9.5, 0.3) << report.dump();
  EXPECT_EQ(report["playing"], Json::array({true, true}));
  EXPECT_EQ(report["crossfader"], "B 100 %");
  // With both decks playing, the reports change the clocks and the meters
  // about 30 times a second; the page draws them no faster than the clocks'
  // tenths change. Timers only come late, so frames can only be further apart.
  EXPECT_GE(report["frames"]["count"].get<int>(), 5) << report.dump();
  EXPECT_GE(report["frames"]["closest_ms"].get<int>(), 80) << report.dump();

  // The level of a tone in a window of the recording, from `after` to
  // `until` seconds after a step: the median over tenths of a second, so that
  // the seams of a loop (which break the tone's phase) do not count.
  const auto level = [&](const std::string& step, double after, double until, double hz) {
    std::vector<double> parts;
    for (double t = after; t + 0.1 <= until + 1e-9; t += 0.1) {
      parts.push_back(level_at(heard, steps[step] + t, steps[step] + t + 0.1, hz));
    }
    std::sort(parts.begin(), parts.end());
    return parts.empty() ? 0.0 : parts[parts.size() / 2];
  };
  // What the master must and must not play after each step. A deck's tone
  // on the master is about 0.3; what is absent stays under 0.005.
  struct Expect {
    const char* step;
    double after, until, hz;
    double above, below;  // one of them 0
    const char* why;
  };
  const Expect table[] = {
      {"play-a", 0.5, 1.3, 440, 0.1, 0, "deck A plays from its start"},
      {"play-a", 0.5, 1.3, 660, 0, 0.005, "deck B is not playing yet"},
      {"seek-12", 0.5, 1.3, 880, 0.1, 0, "the seek reaches the song's second half"},
      {"seek-12", 0.5, 1.3, 440, 0, 0.005, "the first half is left"},
      {"cue-jump", 0.5, 1.3, 440, 0.1, 0, "the hot cue jumps back into the first half"},
      {"cue-jump", 0.5, 1.3, 880, 0, 0.005, "the second half is left"},
      // Without the loop the song would reach 880 Hz a second after it closed.
      {"loop", 0.3, 2.8, 440, 0.1, 0, "the loop from nine seconds holds"},
      {"loop", 0.3, 2.8, 880, 0, 0.005, "the loop never reaches ten seconds"},
      {"loop", 0.3, 2.8, 1320, 0, 0.002, "no effect yet"},
      {"effect", 0.4, 1.3, 1320, 0.008, 0, "the crusher's steps add a third harmonic"},
      {"loop", 0.3, 2.8, 392, 0, 0.005, "no pad yet"},
      {"pad", 0.1, 0.7, 392, 0.02, 0, "the horn pad sounds beside the deck"},
      {"play-b", 0.5, 1.3, 660, 0, 0.005, "deck B plays behind the crossfader"},
      {"play-b", 0.5, 1.3, 440, 0.1, 0, "deck A is still heard"},
      {"crossfade", 0.5, 1.3, 660, 0.1, 0, "the crossfade brings deck B in"},
      {"crossfade", 0.5, 1.3, 440, 0, 0.005, "and takes deck A out"},
  };
  for (const auto& e : table) {
    const double got = level(e.step, e.after, e.until, e.hz);
    if (e.above > 0) {
      EXPECT_GT(got, e.above) << e.step << ", " << e.hz << " Hz: " << e.why;
    } else {
      EXPECT_LT(got, e.below) << e.step << ", " << e.hz << " Hz: " << e.why;
    }
  }
}

}  // namespace
}  // namespace lorvane::test

namespace lorvane::test {
namespace {

// What a person set comes back after a restart: the outputs, the language
// and the mixer's settings. The restarted page then follows the menus' page
// events, keeps a deck's key typed into a text field as text, names a music
// folder by its path, shows a library track's tempo and key with the loops
// and jumps they size, and keeps a failed analysis on screen with what to do.
TEST(SetPage, ARestartedPageKeepsItsSettingsFollowsTheMenusAndUsesTheLibrary) {
  NEED_DISPLAY();
  PageRig rig;
  Process first = rig.start("keep");
  const Json kept = rig.finish(first);
  ASSERT_TRUE(kept.is_object() && !kept.contains("error"));

  seed_analysis(rig.home.path() / "data", rig.home.path() / "music" / "tone.wav");
  Process second = rig.start("restore");
  const Json report = rig.finish(second);
  ASSERT_TRUE(report.is_object() && !report.contains("error"));
  const Json want = {{"crossfader", 0.2}, {"master", 0.7},         {"headset", 0.6},
                     {"sampler", 0.5},    {"trimA", 1.5},          {"filterB", -0.4},
                     {"rangeA", "16"},    {"tempoMaxA", "16"},     {"keyLockB", true},
                     {"output", kept["headset"]}, {"dir", "rtl"}, {"lang", "fa"},
                     {"heading", "دک A"}};
  EXPECT_EQ(report["restored"], want) << report["restored"].dump();
  EXPECT_EQ(report["english"], (Json{{"dir", "ltr"}, {"heading", "Deck A"}}));
  // Play/Pause of the menus: deck A first, then the deck last used (B) twice.
  EXPECT_EQ(report["menuPlay"], Json::array({true, false}));
  EXPECT_EQ(report["keyInField"], true);
  EXPECT_EQ(report["keyOutside"], false);
  // A library track with a saved analysis: its tempo and key on the deck,
  // and the beat-sized loop and jump (a beat lasts half a second).
  EXPECT_EQ(report["tempo"], (Json{{"bpm", "120.0 BPM"}, {"key", "A minor"}}));
  EXPECT_NEAR(report["beatLoop"]["end"].get<double>() - report["beatLoop"]["start"].get<double>(), 2.0, 1e-6);
  EXPECT_NEAR(report["beatJump"].get<double>(), 12.0, 0.05);  // from four seconds, 16 beats on
  // Folders are named by their paths; a failed analysis says so, and what
  // to do when a model is missing.
  EXPECT_EQ(report["scanned"], "Scanned \u2068" + (rig.home.path() / "music").string() + "\u2069: 1 file.");
  const std::string analysis = report["analysis"]["text"];
  EXPECT_EQ(report["analysis"]["bad"], true) << analysis;
  EXPECT_EQ(analysis.rfind("The analysis of", 0), 0u) << analysis;
  // No model in a fresh home: the line names all five and their folder, whole.
  for (const std::string& name : std::vector<std::string>{"htdemucs-v2-fp16.onnx", "beat-this-mel-v1.onnx", "beat-this-v1.onnx",
                                 "firered-aed-v1.onnx", "skey-v1.onnx",
                                 (rig.home.path() / "data/app.lorvane.desktop/models").string()}) {
    EXPECT_NE(analysis.find(name), std::string::npos) << name << " in " << analysis;
  }
}

}  // namespace
}  // namespace lorvane::test
