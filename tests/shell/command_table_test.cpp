// All 62 commands of the page through the dispatcher, one row each: the
// thread a command runs on, and the shape of its answer (or its exact error
// text) for minimal valid arguments. When a command's subsystem arrives, its
// row's expected answer is the one line to change.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "core/runtime.h"
#include "deck/commands/state.h"
#include "deck/midi/midi.h"
#include "library/library.h"
#include "proxy/downloads/downloads.h"
#include "proxy/notifications.h"
#include "shell/applog.h"
#include "shell/dispatcher.h"
#include "support/midi_backend.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "support/wav.h"

namespace lorvane::shell {
namespace {

using namespace std::chrono_literals;

// What a row expects of the answer.
struct Expect {
  enum class Shape { Null, Integer, Boolean, Text, Array, Object, Error, Any };
  Shape shape;
  std::vector<std::string> keys;  // Object: the keys it has, exactly
  std::string error;              // Error: the exact text
};

Expect null() { return {Expect::Shape::Null, {}, {}}; }
Expect integer() { return {Expect::Shape::Integer, {}, {}}; }
Expect boolean() { return {Expect::Shape::Boolean, {}, {}}; }
Expect array() { return {Expect::Shape::Array, {}, {}}; }
Expect object(std::vector<std::string> keys) { return {Expect::Shape::Object, std::move(keys), {}}; }
Expect error(std::string text) { return {Expect::Shape::Error, {}, std::move(text)}; }
// An answer that depends on the desktop the test runs on (a notification).
Expect any() { return {Expect::Shape::Any, {}, {}}; }

std::string shape_of(const core::Answer& a) {
  if (!a.is_ok()) return "error \"" + a.error() + "\"";
  const Json& v = a.value();
  if (v.is_null()) return "null";
  if (v.is_number_integer()) return "integer";
  if (v.is_boolean()) return "boolean";
  if (v.is_string()) return "text";
  if (v.is_array()) return "array";
  if (v.is_object()) {
    std::set<std::string> sorted;
    for (const auto& [k, _] : v.items()) sorted.insert(k);
    std::string keys;
    for (const auto& k : sorted) keys += (keys.empty() ? "" : ",") + k;
    return "object {" + keys + "}";
  }
  return "other " + v.dump();
}

std::string shape_of(const Expect& e) {
  switch (e.shape) {
    case Expect::Shape::Null: return "null";
    case Expect::Shape::Integer: return "integer";
    case Expect::Shape::Boolean: return "boolean";
    case Expect::Shape::Text: return "text";
    case Expect::Shape::Array: return "array";
    case Expect::Shape::Error: return "error \"" + e.error + "\"";
    case Expect::Shape::Any: return "any";
    case Expect::Shape::Object: {
      std::set<std::string> sorted(e.keys.begin(), e.keys.end());
      std::string keys;
      for (const auto& k : sorted) keys += (keys.empty() ? "" : ",") + k;
      return "object {" + keys + "}";
    }
  }
  return "?";
}

Json channel(std::uint64_t id) { return Json::object({{"__lorvaneChannel", id}}); }

// Half a second of a 440 Hz tone as a 16-bit stereo WAV file.
void write_tone(const std::filesystem::path& path) {
  constexpr std::uint32_t rate = 44100, frames = rate / 2;
  std::vector<float> mono(frames);
  for (std::uint32_t i = 0; i < frames; ++i) mono[i] = 0.25f * std::sin(2.0f * 3.14159265f * 440.0f * i / rate);
  test::write_wav(path, mono, rate);
}

// An application with the managed state of start-up and one playlist in its
// library; a music folder is added (and scanned) for the rows that need one.
struct Shell {
  test::TestApp t;
  // One engine for all rows: building one takes a good part of a second.
  std::shared_ptr<commands::AudioState> audio = shared_audio();
  std::filesystem::path music = t.app->paths().data.parent_path() / "music";
  std::filesystem::path wav = music / "tone.wav";
  std::filesystem::path other = t.app->paths().data.parent_path() / "other music";
  std::int64_t playlist = 0;
  int scans = 0;
  std::shared_ptr<notifications::Service> notifications = std::make_shared<notifications::Service>();
  std::shared_ptr<LogWriter> log = std::make_shared<LogWriter>(t.app->paths().log);

  Shell() {
    std::filesystem::create_directories(music);
    std::filesystem::create_directories(other);
    write_tone(wav);
    t.app->manage(std::make_shared<downloads::Downloads>());
    t.app->manage<core::Notifications>(notifications);
    t.app->manage(log);
    auto system = std::make_shared<testing::MidiSystem>();
    system->set_inputs({"Controller"});
    system->set_outputs({"Lights"});
    t.app->manage(std::make_shared<midi::MidiState>(system));
    t.app->manage(audio);
    auto library = library::Library::open(t.app);
    if (!library) throw std::runtime_error(library.error());
    t.app->manage(*library);
    playlist = call("playlist_create", {{"name", "Set"}}).answer.value().get<std::int64_t>();
  }

  static std::shared_ptr<commands::AudioState> shared_audio() {
    static const auto audio = std::make_shared<commands::AudioState>(audio::Engine::create(256));
    return audio;
  }

  // Ends the meter reports and loads of the page, and waits for the scans.
  ~Shell() {
    commands::release(*audio);
    wait_scans();
  }

  void wait_scans() {
    test::wait_for(10s, [&] {
      int finished = 0;
      for (const auto& [name, payload] : t.frontend->events())
        finished += name == "library-scan" && payload["finished"].get<bool>();
      return finished >= scans;
    });
  }

  struct Call {
    core::Answer answer = core::Answer::fail("no answer");
    bool answered_inside = false;  // before dispatch returned, on the calling thread
    bool on_runtime = false;       // on a thread of the async runtime
  };

  // A music folder with one song, its scan finished.
  std::int64_t folder() {
    const auto id = call("library_add_folder", {{"path", music.string()}}).answer.value().get<std::int64_t>();
    wait_scans();
    return id;
  }

  Call call(const std::string& name, Json args) {
    auto result = std::make_shared<std::promise<Call>>();
    auto future = result->get_future();
    const auto caller = std::this_thread::get_id();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    const bool taken = dispatch(t.app, name, std::move(args), t.frontend->generation(),
                                [result, caller, returned](core::Answer a) {
                                  Call c;
                                  c.answered_inside = std::this_thread::get_id() == caller && !returned->load();
                                  c.on_runtime = core::Runtime::on_runtime_thread();
                                  c.answer = std::move(a);
                                  result->set_value(std::move(c));
                                });
    if (!taken) return {core::Answer::fail("not taken: " + name)};
    returned->store(true);
    if (future.wait_for(20s) != std::future_status::ready) return {};
    Call c = future.get();
    if (c.answer.is_ok() && (name == "library_add_folder" || name == "library_rescan")) ++scans;
    return c;
  }
};

// Placeholders in a row's arguments, filled from the fixture.
Json fill(const Json& args, Shell& s) {
  if (args.is_string()) {
    const auto& text = args.get_ref<const std::string&>();
    if (text == "$music") return s.music.string();
    if (text == "$other") return s.other.string();
    if (text == "$wav") return s.wav.string();
    if (text == "$folder") return s.folder();
    if (text == "$playlist") return s.playlist;
    return args;
  }
  if (args.is_structured()) {
    Json out = args;
    for (auto& [key, value] : out.items()) value = fill(value, s);
    return out;
  }
  return args;
}

struct Row {
  const char* name;
  Json args;
  Runs runs;
  Expect expect;
};

const Json kNone = Json::object();

std::vector<Row> rows() {
  const Runs M = Runs::Main, T = Runs::Task, L = Runs::Later;
  const char* track = "local:0123456789abcdef0123";
  return {
      // Application log, self-test and links.
      {"open_in_browser", {{"url", "https://lorvane.app/"}}, M, null()},
      {"selftest_report", {{"report", "{}"}}, M, null()},
      {"selftest_log", {{"line", "line"}}, M, null()},
      {"app_log", {{"line", "line"}}, M, null()},
      // Menus and updates.
      {"update_check", {{"manual", false}}, M, null()},
      {"menu_action", {{"id", "reload"}}, M, null()},
      {"menu_popup", {{"x", 10.0}, {"y", 20.0}}, M, error("the menu needs an open display")},
      {"menu_language", {{"locale", "en"}}, M, error("the menu needs an open display")},
      // Downloads.
      {"notify", {{"title", "Title"}, {"body", "Body"}}, L, any()},
      {"downloads_add", {{"items", Json::array()}}, M, null()},
      {"downloads_list", kNone, M, array()},
      {"downloads_pause", kNone, M, null()},
      {"downloads_resume", kNone, M, null()},
      {"downloads_remove", kNone, M, null()},
      {"downloads_export", {{"id", "song"}}, T, error("not downloaded")},
      // Analysis.
      {"analysis_queue", {{"items", Json::array()}}, M, null()},
      {"analysis_pause", kNone, M, boolean()},
      // Stems.
      {"stems_separate", {{"deck", 0}, {"model", "model"}}, M, error("no song on this deck")},
      {"stems_warm", kNone, M, null()},
      {"stems_models", kNone, M, array()},
      {"stems_use", {{"deck", 0}, {"on", false}}, M, null()},
      {"stems_cancel", {{"deck", 0}}, M, null()},
      {"stems_pause", {{"deck", 0}, {"paused", true}}, M, null()},
      {"stems_export",
       {{"track", track}, {"parts", Json::array({"vocals"})}, {"dest", "$music"}, {"title", "Title"}},
       T,
       error("these stems are no longer saved")},
      {"stems_clear", {{"track", track}}, T, null()},
      // Library.
      {"library_add_folder", {{"path", "$other"}}, T, integer()},
      {"library_remove_folder", {{"folderId", "$folder"}}, T, null()},
      {"library_rescan", {{"folderId", "$folder"}}, T, null()},
      {"library_folders", kNone, T, array()},
      {"library_tracks", kNone, T, array()},
      {"library_drop", {{"paths", Json::array()}}, T, object({"folders", "tracks"})},
      {"library_known", kNone, T, object({"stems", "analysed"})},
      {"library_analysis", {{"ids", Json::array()}}, T, object({})},
      {"playlists_list", kNone, T, array()},
      {"playlist_create", {{"name", "Other"}}, T, integer()},
      {"playlist_rename", {{"id", "$playlist"}, {"name", "Other"}}, T, null()},
      {"playlist_delete", {{"id", "$playlist"}}, T, null()},
      {"playlist_tracks", {{"id", "$playlist"}}, T, array()},
      {"playlist_add", {{"id", "$playlist"}, {"tracks", Json::array({{{"id", track}}})}}, T, integer()},
      {"playlist_remove", {{"id", "$playlist"}, {"trackIds", Json::array({track})}}, T, null()},
      {"storage_usage", kNone, T, array()},
      {"storage_clear", {{"kind", "analysis"}}, T, null()},
      {"app_stats", kNone, T, object({"cpu", "memory", "memory_total", "disk"})},
      // MIDI, on an in-process system with one input and one output.
      {"midi_ports", kNone, L, object({"inputs", "outputs"})},
      {"midi_listen", {{"id", "Controller#1"}, {"onMessage", channel(5)}}, L, null()},
      {"midi_route", {{"id", "Controller#1"}, {"bindings", Json::array()}, {"jogTicks", 1.0}}, L, null()},
      {"midi_stop", {{"id", "Controller#1"}}, L, null()},
      {"midi_send", {{"id", "Lights#1"}, {"bytes", Json::array({144, 60, 100})}}, L, null()},
      // Decks and the audio engine.
      {"deck_load", {{"deck", 0}, {"source", "$wav"}, {"onProgress", channel(6)}}, T,
       object({"duration", "peaks"})},
      {"deck_cancel_load", {{"deck", 0}}, M, null()},
      {"audio_send", {{"message", {{"type", "volume"}, {"value", 0.5}}}}, M, null()},
      {"audio_send_many", {{"messages", Json::array()}}, M, null()},
      {"audio_subscribe", {{"onReport", channel(7)}}, M, null()},
      {"audio_status", kNone, M,
       object({"positions", "playing", "master_rate", "headset_rate", "master_reported_ms", "headset_reported_ms",
               "master_callback_frames", "headset_callback_frames", "master_callbacks", "stream_errors",
               "headset_underruns", "master_underruns", "rendered_blocks", "key_lock_latency_ms"})},
      {"audio_set_devices", {{"master", "no such device"}, {"headset", ""}}, T, error(audio::kNoOutputDevice)},
      {"audio_list_outputs", kNone, T, array()},
      {"audio_release", kNone, T, null()},
      {"sampler_load", {{"id", 1}, {"rate", 44100}, {"samples", Json::array({0.0, 0.0})}}, T, null()},
      {"sampler_play", {{"id", 1}, {"delay", 0.0}}, M, null()},
      {"sampler_stop", {{"id", 1}}, M, null()},
      {"sampler_gain", {{"id", 1}, {"value", 0.5}}, M, null()},
      {"sampler_volume", {{"value", 0.5}}, M, null()},
  };
}

TEST(CommandTable, EveryCommandRunsWhereTheTableSaysAndAnswersItsShape) {
  unsetenv("LORVANE_SELFTEST");
  const auto table = rows();

  // The rows are the command table, name for name and thread for thread.
  std::map<std::string, Runs> dispatched;
  for (const auto& def : command_table()) dispatched.emplace(def.name, def.runs);
  std::set<std::string> named;
  for (const auto& row : table) {
    EXPECT_TRUE(named.insert(row.name).second) << "two rows for " << row.name;
    auto it = dispatched.find(row.name);
    if (it == dispatched.end()) {
      ADD_FAILURE() << row.name << " is not in the command table";
      continue;
    }
    EXPECT_EQ(it->second, row.runs) << row.name;
  }
  EXPECT_EQ(named.size(), kCommandCount);
  EXPECT_EQ(dispatched.size(), kCommandCount);

  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Shell s;
    auto c = s.call(row.name, fill(row.args, s));
    if (row.runs == Runs::Main) {
      EXPECT_TRUE(c.answered_inside) << "a main command answers at once, on the calling thread";
      EXPECT_FALSE(c.on_runtime);
    } else if (row.runs == Runs::Later) {
      EXPECT_FALSE(c.answered_inside) << "a command that answers later answers from its service";
      EXPECT_FALSE(c.on_runtime);
    } else {
      EXPECT_FALSE(c.answered_inside) << "a task answers later, from the runtime";
      EXPECT_TRUE(c.on_runtime);
    }
    const std::string got = shape_of(c.answer);
    if (row.expect.shape == Expect::Shape::Any) continue;
    EXPECT_EQ(got, shape_of(row.expect)) << (c.answer.is_ok() ? c.answer.value().dump().substr(0, 300) : "");
  }
}

}  // namespace
}  // namespace lorvane::shell
