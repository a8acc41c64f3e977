// All 62 commands of the page through the dispatcher, one row each: the
// thread a command runs on, and the shape of its answer (or its exact error
// text) for minimal valid arguments. When a command's subsystem arrives, its
// row's expected answer is the one line to change. Then every command of the
// table on the page's thread, with its blocking calls caught.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "core/origin.h"
#include "core/page_thread.h"
#include "core/runtime.h"
#include "deck/song/sources.h"
#include "deck/commands/state.h"
#include "deck/midi/midi.h"
#include "library/library.h"
#include "library/service.h"
#include "library/tags.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"
#include "proxy/notifications/service.h"
#include "shell/applog.h"
#include "shell/dispatcher.h"
#include "stems/service.h"
#include "stems/stems.h"
#include "support/midi_backend.h"
#include "support/sanitizers.h"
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
  std::shared_ptr<deck::commands::AudioState> audio = shared_audio();
  std::filesystem::path music = t.app->paths().data.parent_path() / "music";
  std::filesystem::path wav = music / "tone.wav";
  std::filesystem::path other = t.app->paths().data.parent_path() / "other music";
  std::int64_t playlist = 0;
  int scans = 0;
  std::shared_ptr<proxy::notifications::Service> notifications = std::make_shared<proxy::notifications::Service>();
  std::shared_ptr<LogWriter> log = std::make_shared<LogWriter>(t.app->paths().log);
  std::shared_ptr<library::Service> library = std::make_shared<library::Service>(t.app);

  explicit Shell(core::Origins origins = core::Origins::built_in()) : t(std::move(origins)) {
    std::filesystem::create_directories(music);
    std::filesystem::create_directories(other);
    write_tone(wav);
    t.app->manage(std::make_shared<proxy::downloads::Service>());
    t.app->manage<core::Notifications>(notifications);
    t.app->manage(log);
    auto system = std::make_shared<testing::MidiSystem>();
    system->set_inputs({"Controller"});
    system->set_outputs({"Lights"});
    t.app->manage(std::make_shared<deck::midi::MidiState>(system));
    stems::start(t.app);
    t.app->manage(audio);
    t.app->manage(library);
    if (!library->wait_open()) throw std::runtime_error("the library did not open");
    playlist = call("playlist_create", {{"name", "Set"}}).answer.value().get<std::int64_t>();
  }

  static std::shared_ptr<deck::commands::AudioState> shared_audio() {
    static const auto audio = std::make_shared<deck::commands::AudioState>(audio::Engine::create(256));
    return audio;
  }

  // Ends the meter reports and loads of the page, waits for the scans and
  // stops the services (joining their threads).
  ~Shell() {
    deck::commands::release(*audio);
    wait_scans();
    t.app->shutdown();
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
      {"downloads_add", {{"items", Json::array()}}, L, null()},
      {"downloads_list", kNone, L, array()},
      {"downloads_pause", kNone, L, null()},
      {"downloads_resume", kNone, L, null()},
      {"downloads_remove", kNone, L, null()},
      {"downloads_export", {{"id", "song"}}, T, error("not downloaded")},
      // Analysis.
      {"analysis_queue", {{"items", Json::array()}}, M, null()},
      {"analysis_pause", kNone, M, boolean()},
      // Stems.
      {"stems_separate", {{"deck", 0}, {"model", "model"}}, L, error("no song on this deck")},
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
      {"library_add_folder", {{"path", "$other"}}, L, integer()},
      {"library_remove_folder", {{"folderId", "$folder"}}, L, null()},
      {"library_rescan", {{"folderId", "$folder"}}, L, null()},
      {"library_folders", kNone, L, array()},
      {"library_tracks", kNone, L, array()},
      {"library_drop", {{"paths", Json::array()}}, L, object({"folders", "tracks"})},
      {"library_known", kNone, L, object({"stems", "analysed"})},
      {"library_analysis", {{"ids", Json::array()}}, L, object({})},
      {"playlists_list", kNone, L, array()},
      {"playlist_create", {{"name", "Other"}}, L, integer()},
      {"playlist_rename", {{"id", "$playlist"}, {"name", "Other"}}, L, null()},
      {"playlist_delete", {{"id", "$playlist"}}, L, null()},
      {"playlist_tracks", {{"id", "$playlist"}}, L, array()},
      {"playlist_add", {{"id", "$playlist"}, {"tracks", Json::array({{{"id", track}}})}}, L, integer()},
      {"playlist_remove", {{"id", "$playlist"}, {"trackIds", Json::array({track})}}, L, null()},
      {"storage_usage", kNone, L, array()},
      {"storage_clear", {{"kind", "analysis"}}, L, null()},
      {"app_stats", kNone, T, object({"cpu", "memory", "memory_total", "disk"})},
      // MIDI, on an in-process system with one input and one output.
      {"midi_ports", kNone, L, object({"inputs", "outputs"})},
      {"midi_listen", {{"id", "Controller#1"}, {"onMessage", channel(5)}}, L, null()},
      {"midi_route", {{"id", "Controller#1"}, {"bindings", Json::array()}, {"jogTicks", 1.0}}, L, null()},
      {"midi_stop", {{"id", "Controller#1"}}, L, null()},
      {"midi_send", {{"id", "Lights#1"}, {"bytes", Json::array({144, 60, 100})}}, L, null()},
      // Decks and the audio engine.
      {"deck_load", {{"deck", 0}, {"source", "$wav"}, {"onProgress", channel(6)}}, L,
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
      // deck_load takes its load's number as it arrives, then loads as a task.
      if (std::string_view(row.name) != "deck_load") {
        EXPECT_FALSE(c.on_runtime);
      }
    } else {
      EXPECT_FALSE(c.answered_inside) << "a task answers later, from the runtime";
      EXPECT_TRUE(c.on_runtime);
    }
    const std::string got = shape_of(c.answer);
    if (row.expect.shape == Expect::Shape::Any) continue;
    EXPECT_EQ(got, shape_of(row.expect)) << (c.answer.is_ok() ? c.answer.value().dump().substr(0, 300) : "");
  }
}

// What the page's thread spent on one call: its own processor time (which
// a busy machine does not stretch, unlike the time on the clock), the
// blocking calls the mark caught, and how often it gave up the processor to
// wait (a figure only: a lock that a worker holds for a moment counts too).
struct PageCost {
  std::chrono::microseconds cpu{0};
  std::vector<std::string> blocking;
  long waits = 0;
};

std::chrono::nanoseconds thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

long voluntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// Dispatches one call on the calling thread marked as the page's, as the
// window does, with its blocking calls written down rather than fatal; then,
// off the mark, waits for the answer of a command that answers later.
PageCost call_on_page_thread(Shell& s, const std::string& name, Json args, core::Answer* answer) {
  auto result = std::make_shared<std::promise<core::Answer>>();
  auto future = result->get_future();
  auto once = std::make_shared<std::atomic<bool>>(false);
  PageCost cost;
  {
    core::PageThreadScope page_thread;
    core::PageThreadRecord record;
    const long waits = voluntary_switches();
    const auto start = thread_cpu();
    auto reply = [result, once](core::Answer a) {
      if (!once->exchange(true)) result->set_value(std::move(a));
    };
    const bool taken = dispatch(s.t.app, name, std::move(args), s.t.frontend->generation(), std::move(reply));
    cost.cpu = std::chrono::duration_cast<std::chrono::microseconds>(thread_cpu() - start);
    cost.waits = voluntary_switches() - waits;
    cost.blocking = record.calls();
    if (!taken) cost.blocking.push_back("not taken");
  }
  *answer = future.wait_for(20s) == std::future_status::ready ? future.get() : core::Answer::fail("no answer");
  return cost;
}

// Where a row's minimal arguments stop a command before its work, the state
// it works on: made off the mark, before the call; the call's arguments; and
// what ends the work it started, after the call.
struct Setup {
  std::vector<std::pair<std::string, Json>> before;
  Json args;
  std::vector<std::pair<std::string, Json>> after = {};
};

std::map<std::string, Setup> setups(const Shell& s) {
  const Json load = {{"deck", 0}, {"source", s.wav.string()}, {"onProgress", channel(6)}};
  const Json song = {{"id", "song"},
                     {"title", "Title"},
                     {"artist", "Artist"},
                     {"source", "http://127.0.0.1:9/song"},
                     {"track", Json::object()}};
  const Json add = {{"items", Json::array({song})}};
  const Json ids = {{"ids", Json::array({"song"})}};
  return {
      {"stems_separate",
       {{{"deck_load", load}},
        {{"deck", 0}, {"model", "model"}, {"track", library::local_id(s.wav)}},
        {{"stems_cancel", {{"deck", 0}}}}}},
      {"stems_use", {{{"deck_load", load}}, {{"deck", 0}, {"on", true}}}},
      {"downloads_add", {{}, add}},
      {"downloads_pause", {{{"downloads_add", add}}, ids}},
      {"downloads_resume", {{{"downloads_add", add}, {"downloads_pause", ids}}, ids}},
      {"downloads_remove", {{{"downloads_add", add}}, ids}},
  };
}

// Every command of the table, listed from the table itself, with the row's
// arguments (or none, for a command that has no row yet: its argument error
// then answers) or the state and arguments of its setup, on a thread marked
// as the page's. None makes a blocking call there, and each returns within
// 2 ms of that thread's processor time. The limit is on processor time, not on the clock: a loaded machine may
// keep the thread from running, which is no fault of the command; a command
// that waits for the disk, a lock or another thread shows up as a blocking
// call (the mark) instead. Under a sanitizer only the mark is checked: the
// instrumentation multiplies the processor time.
TEST(CommandTable, EveryCommandReturnsWithinTwoMillisecondsOnThePageThreadWithoutBlocking) {
  if (!core::kRenderPathChecked) GTEST_SKIP() << "this build does not check the page's thread";
  unsetenv("LORVANE_SELFTEST");
  // The separation it starts asks a port of this machine that refuses for
  // its model, never the model host.
  core::Origins refusing = core::Origins::built_in();
  refusing.models = *core::parse_loopback_origin("http://127.0.0.1:9");
  constexpr auto kBudget = std::chrono::microseconds(2000);
  std::map<std::string, Json> arguments;
  for (const auto& row : rows()) arguments.emplace(row.name, row.args);

  std::size_t checked = 0;
  std::string figures;
  for (const auto& def : command_table()) {
    const std::string name(def.name);
    SCOPED_TRACE(name);
    Shell s(refusing);
    auto it = arguments.find(name);
    Json args = it == arguments.end() ? kNone : fill(it->second, s);
    const auto prepared = setups(s);
    if (auto setup = prepared.find(name); setup != prepared.end()) {
      // A loaded song is kept for a separation, as the program does.
      auto sources = std::make_shared<deck::song::SongSources>();
      sources->keep = [](const core::AppHandle& a, std::uint64_t deck, std::span<const std::uint8_t> bytes) {
        return stems::keep_source(a, deck, bytes);
      };
      s.t.app->manage(std::move(sources));
      for (const auto& [before, with] : setup->second.before) {
        auto c = s.call(before, with);
        ASSERT_TRUE(c.answer.is_ok()) << before << ": " << c.answer.error();
      }
      args = setup->second.args;
    }
    core::Answer answer = core::Answer::ok();
    const PageCost cost = call_on_page_thread(s, name, std::move(args), &answer);
    ++checked;
    const bool answered = answer.is_ok() || answer.error() != "no answer";
    EXPECT_TRUE(answered) << "no answer";
    if (auto setup = prepared.find(name); setup != prepared.end()) {
      for (const auto& [after, with] : setup->second.after) (void)s.call(after, with);
    }
    std::string calls;
    for (const auto& call : cost.blocking) calls += (calls.empty() ? "" : ", ") + call;
    EXPECT_TRUE(cost.blocking.empty()) << "blocking calls on the page's thread: " << calls;
    if (!testing::kSanitizer) {
      EXPECT_LE(cost.cpu, kBudget) << "processor time on the page's thread";
    }
    figures += "  " + name + ": " + std::to_string(cost.cpu.count()) + " us, " + std::to_string(cost.waits) +
               " waits" + (calls.empty() ? "" : ", blocking: " + calls) + " -> " + shape_of(answer) + "\n";
  }
  EXPECT_EQ(checked, kCommandCount);
  std::printf("Processor time of each command on the page's thread:\n%s", figures.c_str());
}

}  // namespace
}  // namespace lorvane::shell
