// The page's thread while the world is slow. A thread running a GLib main
// loop stands for the page's thread: it ticks every millisecond, and the
// longest gap between two ticks is the longest stall; every few milliseconds
// it sends one of the page's calls through the program's command table (read
// from its JSON text and dispatched, as the bridge does), and the time the
// thread spends in each call is that call's answer time on the page's thread.
// Six situations, each in a fresh application with the program's managed
// state, after the page's calls alone for the machine's floor:
//   idle      nothing else
//   drop      a 3,000-file library drop
//   requests  64 lorvane-api requests held by a silent service, and a deck
//             load of a local file
//   notify    a notification service that owns its name and never answers
//   device    a device that takes 1.5 s to open, and a page load's release
//   downloads pausing and resuming a downloads list of 4,000 entries
//   stems     forgetting a 10-minute song's stems (stems_use with forget)
//   library   a scan of 50,000 files, then library_tracks of 5,000 rows in a
//             loop
//   transfers a downloads list of 7,200 entries with transfers running (their
//             progress sends the whole list as an event), downloads_list in a
//             loop
//   list      one downloads_list at a time of a paused list of 7,200 entries
//   list-busy the same with transfers running
//   add       one downloads_add of 800 KB
//   reload    a page load's start while the scan and the transfers run
// The calls and answers take the program's path (shell/webview.cpp): the
// call's text is read on the runtime and dispatched in its turn on the page's
// thread; the answer's text is made on the answering thread and only handed
// over on the page's thread, as are the events' scripts. With
// --on-page-thread they take the path the program took before instead: the
// text read, the answer wrapped, written and freed on the page's thread.
// Each answer's time from the call to its text on the page's thread is its
// end-to-end time (goal for library_tracks and downloads_list: 100 ms;
// library_folders is shown beside them).
// Prints, per situation, the longest stall and the p99 and median of the
// answer times in milliseconds, each against its goal (16 ms: one frame at
// 60 Hz; 2 ms) and the p99 of the thread's own processor time in a call
// (what is left of it when the machine is busy with other work); below it
// each command that took 2 ms or longer at least once (with the most processor
// time one of its calls took: a call that took far longer than that waited),
// and the error
// answers. Names given as arguments run those situations
// alone; the exit code is 0 when every goal is met.

#include <gio/gio.h>
#include <pthread.h>
#include <glib.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "analysis/background/background.h"
#include "analysis/queue.h"
#include "audio/engine.h"
#include "core/dispose.h"
#include "core/av/input.h"
#include "core/origin.h"
#include "core/runtime.h"
#include "deck/song/sources.h"
#include "deck/commands/state.h"
#include "deck/midi/midi.h"
#include "library/library.h"
#include "library/service.h"
#include "library/storage/storage.h"
#include "menu/update/update.h"
#include "proxy/api_proxy/api_proxy.h"
#include "proxy/api_proxy/request_pool.h"
#include "proxy/api_proxy/song_source.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"
#include "proxy/http/client.h"
#include "proxy/notifications/service.h"
#include "shell/applog.h"
#include "shell/call_order.h"
#include "shell/dispatcher.h"
#include "shell/page_text.h"
#include "stems/runs.h"
#include "stems/service.h"
#include "stems/stems.h"
#include "support/audio_fixtures.h"
#include "support/fake_http.h"
#include "support/midi_backend.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/test_host.h"
#include "support/wait.h"

namespace {

using namespace lorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// --on-page-thread: calls and answers take the path the program took before.
bool on_page_thread_path = false;

constexpr double kStallGoalMs = 16.0;
constexpr double kEndToEndGoalMs = 100.0;
constexpr double kAnswerGoalMs = 2.0;
// How often the page's thread sends one of its calls.
constexpr auto kCallEvery = 5ms;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The calling thread's processor time.
double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

const fs::path& root() {
  static test::TempDir dir;
  return dir.path();
}

// The page's thread: its own GLib main context and loop, the 1 ms ticker,
// and the calls. What it records is read once the thread has been joined.
class PageThread {
 public:
  PageThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    // The application is made before the page calls: nothing waits for it.
    order_.services_ready();
    thread_ = std::thread([this] {
      // Named, so that a profile of the benchmark shows the page's thread apart.
      pthread_setname_np(pthread_self(), "page");
      g_main_context_push_thread_default(context_);
      GSource* ticker = g_timeout_source_new(1);
      g_source_set_callback(
          ticker,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<PageThread*>(data);
            const auto now = Clock::now();
            if (self->last_tick_ != Clock::time_point{}) self->longest_gap_ = std::max(self->longest_gap_, now - self->last_tick_);
            self->last_tick_ = now;
            return G_SOURCE_CONTINUE;
          },
          this, nullptr);
      g_source_attach(ticker, context_);
      g_main_loop_run(loop_);
      g_source_destroy(ticker);
      g_source_unref(ticker);
      g_main_context_pop_thread_default(context_);
    });
  }
  // The context stays: an answer that comes after the page's thread ended
  // is posted to it and never runs.
  ~PageThread() {
    stop();
    g_main_loop_unref(loop_);
  }

  // Runs `work` on the page's thread, after what was posted before.
  void post(std::function<void()> work) { post_to(context_, std::move(work)); }

  // The same from a thread that may outlive this object (the context stays).
  static void post_to(GMainContext* context, std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // One call of the page as the bridge hands it over, the time the thread
  // spent on it recorded (each of its parts on this thread counts as one
  // answer time). `answered` is called with the answer, from whichever thread
  // gives it. Page's thread only.
  void call(const core::AppHandle& app, const std::string& text, std::function<void(core::Answer)> answered = {}) {
    const auto sent = Clock::now();
    if (on_page_thread_path) {
      timed("(call)", [&] {
        auto read = shell::read_call(text);
        if (!read) throw std::runtime_error(read.error());
        const std::string name = read->name;
        const bool taken = shell::dispatch(app, name, std::move(read->args), app->frontend().generation(),
                                           [this, context = context_, failures = failures_, name, sent,
                                            answered = std::move(answered)](core::Answer a) {
                                             if (!a.is_ok()) failures->add(name + ": " + a.error());
                                             if (answered) answered(a);
                                             post_to(context, [this, name, sent, a = std::move(a)]() mutable {
                                               timed(name, [&] {
                                                 // The envelope, its text, the page's copy, all freed here.
                                                 Json out = a.is_ok() ? Json{{"ok", true}, {"value", a.value()}}
                                                                      : Json{{"ok", false}, {"error", a.error()}};
                                                 const std::string written = shell::json_text(out);
                                                 const std::string handed = written;
                                                 core::Answer gone = std::move(a);
                                               });
                                               end_to_end_[name].push_back(ms(Clock::now() - sent));
                                             });
                                           });
        if (!taken) throw std::runtime_error(shell::unknown_command(name));
      });
      return;
    }
    auto raw = timed("(call)", [&] { return std::make_shared<std::string>(text); });
    const std::uint64_t number = order_.arrive();
    app->runtime().spawn([this, context = context_, app, number, sent, raw, answered = std::move(answered)]() mutable {
      auto read = std::make_shared<Result<shell::Call>>(shell::read_call(*raw));
      raw.reset();
      post_to(context, [this, app, number, sent, read, answered = std::move(answered)]() mutable {
        order_.put(number, {true, [this, app, sent, read, answered = std::move(answered)]() mutable {
          if (!read->ok()) throw std::runtime_error(read->error());
          const std::string name = (*read)->name;
          timed(name, [&] {
            const bool taken = shell::dispatch(
                app, name, std::move((*read)->args), app->frontend().generation(),
                [this, context = context_, failures = failures_, app, name, sent,
                 answered = std::move(answered)](core::Answer a) {
                  if (!a.is_ok()) failures->add(name + ": " + a.error());
                  auto text = std::make_shared<std::string>(shell::answer_text(a));
                  if (answered) answered(std::move(a));
                  post_to(context, [this, app, name, sent, text]() mutable {
                    timed(name, [&] { const std::string handed = *text; });
                    end_to_end_[name].push_back(ms(Clock::now() - sent));
                    if (text->size() >= shell::kLargeText)
                      app->runtime().spawn_blocking([text = std::move(text)]() mutable { text.reset(); });
                  });
                });
            if (!taken) throw std::runtime_error(shell::unknown_command(name));
          });
        }});
      });
    });
  }

  // An event's script handed over on the page's thread (made by the emitter).
  void script(std::shared_ptr<std::string> text) {
    post([this, text]() mutable {
      timed("(event)", [&] { const std::string handed = *text; });
      if (text->size() >= shell::kLargeText && app_)
        app_->runtime().spawn_blocking([text = std::move(text)]() mutable { text.reset(); });
    });
  }

  // Sends the calls of `texts` in turn, one every kCallEvery, until stopped.
  void keep_calling(const core::AppHandle& app, std::vector<std::string> texts) {
    probes_ = std::move(texts);
    app_ = app;
    post([this] {
      GSource* source = g_timeout_source_new(static_cast<guint>(kCallEvery.count()));
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<PageThread*>(data);
            self->call(self->app_, self->probes_[self->next_++ % self->probes_.size()]);
            return G_SOURCE_CONTINUE;
          },
          this, nullptr);
      g_source_attach(source, context_);
      g_source_unref(source);
    });
  }

  // Runs f on the page's thread and records the time it took there.
  template <class F>
  std::invoke_result_t<F> timed(const std::string& name, F&& f) {
    const auto start = Clock::now();
    const double cpu_start = cpu_ms();
    struct Record {
      PageThread* self;
      const std::string& name;
      Clock::time_point start;
      double cpu_start;
      ~Record() {
        const double took = ms(Clock::now() - start);
        self->answers_.push_back(took);
        self->busy_.push_back(cpu_ms() - cpu_start);
        self->by_command_[name].push_back(took);
        self->busy_by_command_[name].push_back(self->busy_.back());
      }
    } record{this, name, start, cpu_start};
    return f();
  }

  void stop() {
    if (!thread_.joinable()) return;
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  // After stop().
  double longest_stall_ms() const { return ms(longest_gap_); }
  std::vector<double> answers() const { return answers_; }
  std::vector<double> busy() const { return busy_; }
  std::map<std::string, std::vector<double>> by_command() const { return by_command_; }
  std::map<std::string, std::vector<double>> busy_by_command() const { return busy_by_command_; }
  std::map<std::string, std::vector<double>> end_to_end() const { return end_to_end_; }
  // The failed answers, by command and text, with their number.
  std::map<std::string, int> failures() const {
    std::lock_guard lock(failures_->mutex);
    return failures_->counted;
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  Clock::time_point last_tick_{};
  Clock::duration longest_gap_{};
  std::vector<double> answers_;
  std::vector<double> busy_;  // the thread's own processor time in each call
  std::map<std::string, std::vector<double>> by_command_;
  std::map<std::string, std::vector<double>> busy_by_command_;
  std::map<std::string, std::vector<double>> end_to_end_;  // from the call to its answer here
  shell::CallOrder order_;
  struct Failures {
    std::mutex mutex;
    std::map<std::string, int> counted;
    void add(const std::string& what) {
      std::lock_guard lock(mutex);
      ++counted[what];
    }
  };
  std::shared_ptr<Failures> failures_ = std::make_shared<Failures>();
  std::vector<std::string> probes_;
  std::size_t next_ = 0;
  core::AppHandle app_;
};

// The window's side as the program has it: each event's script is made on
// the emitting thread and handed over on the page's thread, when one
// measures. Counts the finished library scans.
class PageFrontend : public core::Frontend {
 public:
  void emit(const std::string& event, const Json& payload) override {
    if (event == "library-scan" && payload.is_object() && payload.value("finished", false)) ++scans_finished;
    std::lock_guard lock(mutex_);
    if (page_) page_->script(std::make_shared<std::string>(shell::event_script(event, payload)));
  }
  void emit_text(const std::string& event, std::shared_ptr<const std::string> payload) override {
    std::lock_guard lock(mutex_);
    if (page_) page_->script(std::make_shared<std::string>(shell::event_script_text(event, *payload)));
  }
  bool send_channel(std::uint64_t generation, std::uint64_t, const Json&) override { return generation == 1; }
  std::uint64_t generation() const override { return 1; }
  void exit(int) override {}
  std::string open_url(const std::string&) override { return {}; }

  void show(PageThread* page) {
    std::lock_guard lock(mutex_);
    page_ = page;
  }

  std::atomic<int> scans_finished{0};

 private:
  std::mutex mutex_;
  PageThread* page_ = nullptr;
};

// The application as the program makes it (src/shell/program.cpp): the
// runtime at its own size, the log, the notifications, the downloads, MIDI
// (on an in-process system: no device), the request threads, what the lower
// layers call of the ones above, the update flow, the engine (its songs freed
// on the blocking pool), the library's service with the downloads, the
// analysis and the stems started after it. Stopped in the program's order,
// the services newest first.
struct Program {
  explicit Program(std::shared_ptr<audio::Engine> engine) {
    core::App* a = app.get();
    std::weak_ptr<core::App> weak = app;
    app->manage(log);
    app->start({"log", {}, {}, [log = log] { log->stop(); }});
    app->manage(std::make_shared<proxy::downloads::Service>());
    app->start({"downloads list", {"log"}, {}, [weak] {
                  if (auto held = weak.lock()) proxy::downloads::close(held);
                }});
    app->start({"runtime", {"downloads list"}, {}, [runtime = runtime] { runtime->shutdown(); }});
    app->manage<core::Notifications>(notifications);
    app->start({"notifications", {}, [notifications = notifications] { notifications->stop(); }, {}});
    app->manage(requests);
    app->start({"request pool", {"runtime"}, [requests = requests] { requests->stop(); }, {}});
    app->start({"http client", {}, [a] { proxy::http::abort_in_flight(*a); }, [a] { proxy::http::stop_client(*a); }});
    auto system = std::make_shared<testing::MidiSystem>();
    system->set_inputs({"Controller"});
    system->set_outputs({"Lights"});
    auto midi = std::make_shared<deck::midi::MidiState>(system);
    app->manage(midi);
    app->start({"midi", {}, {}, [midi] { midi->stop(); }});
    // Where deck loading finds songs and keeps their bytes for separation.
    auto sources = std::make_shared<deck::song::SongSources>();
    sources->downloaded = [](const core::AppHandle& a, const std::string& source) {
      return proxy::downloads::local_file(a, source);
    };
    sources->fetch = [](const core::AppHandle& a, const std::string& path, const core::Channel* progress,
                        const std::function<bool()>& current) {
      return proxy::api_proxy::fetch_for_deck(a, path, progress, current);
    };
    sources->keep = [](const core::AppHandle& a, std::uint64_t deck, std::span<const std::uint8_t> bytes) {
      return stems::keep_source(a, deck, bytes);
    };
    app->manage(std::move(sources));
    auto clearer = std::make_shared<library::storage::DownloadsClearer>();
    clearer->remove_everything = [](const core::AppHandle& a) -> Status {
      return proxy::downloads::remove_everything(a);
    };
    app->manage(std::move(clearer));
    app->manage(std::make_shared<proxy::downloads::MainWindow>());
    app->manage(menu::update::desktop_dialogs(app->state<core::Notifications>()));
    menu::update::Service::start(app);
    engine->set_disposer(core::blocking_disposer(runtime));
    audio = std::make_shared<deck::commands::AudioState>(std::move(engine));
    app->manage(audio);
    app->start({"audio engine", {"runtime"}, {}, [audio = audio] { audio->stop(); }});
    analysis::background::start_pool(*app);
    auto library = std::make_shared<library::Service>(
        app, [](const std::string& error) { std::fprintf(stderr, "the library did not open: %s\n", error.c_str()); });
    app->manage(library);
    app->start({"library", {"runtime"}, {}, [library] { library->stop(); }});
    proxy::downloads::start(app);
    analysis::start(app);
    stems::start(app);
    app->start({"downloads", {"http client", "downloads list", "runtime"}, [weak] {
                  if (auto held = weak.lock()) proxy::downloads::stop(held);
                }, {}});
  }
  ~Program() {
    deck::commands::release(*audio);
    app->shutdown();
  }

  test::TempDir dir;
  std::shared_ptr<core::Runtime> runtime = std::make_shared<core::Runtime>();
  std::shared_ptr<PageFrontend> frontend = std::make_shared<PageFrontend>();
  // As the program, from the environment.
  core::AppHandle app = std::make_shared<core::App>(
      core::Paths{dir.path() / "data", dir.path() / "cache", dir.path() / "log"}, runtime, frontend,
      core::Origins::from_environment());
  std::shared_ptr<shell::LogWriter> log = std::make_shared<shell::LogWriter>(app->paths().log);
  std::shared_ptr<proxy::notifications::Service> notifications = std::make_shared<proxy::notifications::Service>();
  std::shared_ptr<proxy::api_proxy::RequestPool> requests = std::make_shared<proxy::api_proxy::RequestPool>();
  std::shared_ptr<deck::commands::AudioState> audio;
};

// The calls the page keeps sending meanwhile: the engine's status, the
// downloads' list and a log line (main thread), the library's tracks and
// what it knows (tasks), the MIDI ports (answered later). No mixer message:
// with no device open nothing drains the engine's command ring.
const std::vector<std::string> kCalls = {
    R"({"cmd":"audio_status"})",
    R"({"cmd":"downloads_list"})",
    R"({"cmd":"app_log","args":{"line":"the page is here"}})",
    R"({"cmd":"library_tracks"})",
    R"({"cmd":"library_known"})",
    R"({"cmd":"midi_ports"})",
};

std::string quoted(const std::string& text) { return Json(text).dump(); }

// A command's answer, given from any thread.
struct Awaited : std::enable_shared_from_this<Awaited> {
  std::mutex mutex;
  std::optional<core::Answer> answer;
  Clock::time_point at;
  std::function<void(core::Answer)> callback() {
    return [self = shared_from_this()](core::Answer a) {
      std::lock_guard lock(self->mutex);
      self->answer = std::move(a);
      self->at = Clock::now();
    };
  }
  bool wait(Clock::duration limit) {
    return test::wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit), [&] {
      std::lock_guard lock(mutex);
      return answer.has_value();
    });
  }
  std::string error() {
    std::lock_guard lock(mutex);
    return !answer ? "no answer" : answer->is_ok() ? "" : answer->error();
  }
};

struct Outcome {
  double stall_ms = 0;
  std::vector<double> answers;
  std::vector<double> busy;
  std::map<std::string, std::vector<double>> by_command;
  std::map<std::string, std::vector<double>> busy_by_command;
  std::map<std::string, int> failures;
  std::map<std::string, std::vector<double>> end_to_end;
  std::string note;
};

// Runs `situation` (on this thread, posting to the page's thread) while the
// page's thread ticks and keeps calling.
Outcome measure(Program& p, const std::function<std::string(PageThread&)>& situation,
                const std::vector<std::string>& more_calls = {}, const std::vector<std::string>& calls_in_place = {}) {
  PageThread page;
  auto calls = calls_in_place.empty() ? kCalls : calls_in_place;
  calls.insert(calls.end(), more_calls.begin(), more_calls.end());
  page.keep_calling(p.app, calls);
  p.frontend->show(&page);
  std::this_thread::sleep_for(100ms);
  Outcome out;
  out.note = situation(page);
  p.frontend->show(nullptr);
  page.stop();
  out.end_to_end = page.end_to_end();
  out.stall_ms = page.longest_stall_ms();
  out.answers = page.answers();
  out.busy = page.busy();
  out.by_command = page.by_command();
  out.busy_by_command = page.busy_by_command();
  out.failures = page.failures();
  return out;
}

// One short MP3 without tags, copied `count` times in folders of 100, each
// copy with tags of its own.
std::vector<fs::path> tagged_files(int count) {
  const fs::path proto = root() / "proto.mp3";
  if (test::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=44100,atrim=end_sample=4410", "-ac", "1", "-c:a",
                         "libmp3lame", "-b:a", "32k", proto.string()}) != 0)
    throw std::runtime_error("ffmpeg could not make the prototype");
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    const fs::path sub = root() / "drop" / ("album " + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(sub);
    const fs::path file = sub / ("track " + std::to_string(i) + ".mp3");
    fs::copy_file(proto, file, fs::copy_options::overwrite_existing);
    TagLib::FileRef ref(file.c_str());
    ref.tag()->setTitle("Title " + std::to_string(i));
    ref.tag()->setArtist("Artist " + std::to_string(i % 97));
    ref.tag()->setAlbum("Album " + std::to_string(i / 100));
    ref.save();
    files.push_back(file);
  }
  return files;
}

const fs::path& local_song() {
  static const fs::path song = testing::ffmpeg_fixture(
      "bench_60s_320k.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=60", "-ac", "2",
                             "-c:a", "libmp3lame", "-b:a", "320k"});
  return song;
}

std::string deck_load_call() {
  return R"({"cmd":"deck_load","args":{"deck":0,"source":)" + quoted(local_song().string()) +
         R"(,"onProgress":{"__lorvaneChannel":6}}})";
}

// A 3,000-file drop into the library. Meanwhile the page also asks for the
// stems of the song on deck 0, with its track: the command looks the track's
// stems up in the library on the page's thread (stored stems, so that the
// run only attaches them).
Outcome drop() {
  static const auto files = tagged_files(3000);
  Json paths = Json::array();
  for (const auto& f : files) paths.push_back(f.string());
  const std::string call = Json::object({{"cmd", "library_drop"}, {"args", {{"paths", paths}}}}).dump();
  const std::string load = deck_load_call();
  Program p(audio::Engine::create(256));
  {
    auto loaded = std::make_shared<Awaited>();
    auto read = shell::read_call(load);
    shell::dispatch(p.app, read->name, std::move(read->args), p.frontend->generation(), loaded->callback());
    if (!loaded->wait(30s) || !loaded->error().empty()) throw std::runtime_error("no song on deck 0");
    auto stems_root = stems::folder(p.app, "stems");
    if (!stems_root) throw std::runtime_error(stems_root.error());
    fs::path dir = *stems_root / local_song().filename();
    dir.replace_extension(stems::kModelName);
    fs::create_directories(dir);
    for (auto name : stems::kStemNames)
      if (!stems::write_wav(dir / (std::string(name) + ".wav"), {{0.1f}, {0.1f}}))
        throw std::runtime_error("the stored stems could not be written");
  }
  const std::string separate =
      R"({"cmd":"stems_separate","args":{"deck":0,"model":"htdemucs","track":"local:0123456789abcdef0123"}})";
  return measure(p, [&](PageThread& page) {
    auto dropped = std::make_shared<Awaited>();
    const auto start = Clock::now();
    page.post([&, dropped] { page.call(p.app, call, dropped->callback()); });
    if (!dropped->wait(120s)) return std::string("the drop did not end");
    std::this_thread::sleep_until(std::max(Clock::now() + 200ms, start + 2s));
    char note[96];
    std::snprintf(note, sizeof note, "the drop took %.0f ms%s", ms(dropped->at - start),
                  dropped->error().empty() ? "" : (" and failed: " + dropped->error()).c_str());
    return std::string(note);
  }, {separate});
}

// 64 lorvane-api requests that a silent service holds, then a deck load of a
// local file; the requests are posted on the page's thread, as WebKit hands
// them over.
Outcome requests(test::FakeHttp& service) {
  const std::string load = deck_load_call();
  Program p(audio::Engine::create(256));
  return measure(p, [&](PageThread& page) {
    const std::size_t before = service.count("/api/hang");
    auto handed = std::make_shared<std::atomic<double>>(0.0);
    page.post([&, handed] {
      const auto start = Clock::now();
      for (int i = 0; i < 64; ++i)
        proxy::api_proxy::serve(p.app, {"GET", "lorvane-api://localhost/api/hang", {}, {}},
                                [](proxy::api_proxy::Response) {});
      handed->store(ms(Clock::now() - start));
    });
    test::wait_for(20s, [&] { return service.count("/api/hang") - before >= 64; });
    auto loaded = std::make_shared<Awaited>();
    const auto start = Clock::now();
    page.post([&, loaded] { page.call(p.app, load, loaded->callback()); });
    if (!loaded->wait(30s)) return std::string("the deck load did not end in 30 s");
    std::this_thread::sleep_for(500ms);
    char note[200];
    std::snprintf(note, sizeof note, "%zu requests held (handed over in %.2f ms); the deck load took %.0f ms%s",
                  service.count("/api/hang") - before, handed->load(), ms(loaded->at - start),
                  loaded->error().empty() ? "" : ", failed");
    proxy::http::abort_in_flight(*p.app);
    return std::string(note);
  });
}

// A private session bus and a desktop on it that owns the notification
// service's name and never answers a notification.
class SilentDesktop {
 public:
  SilentDesktop()
      : daemon_(test::spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address()},
                            {"PATH=/usr/bin:/bin"}, dir_.path() / "out", dir_.path() / "err")) {
    if (!test::wait_for(20s, [&] { return fs::exists(dir_.path() / "bus"); }))
      throw std::runtime_error("dbus-daemon did not start");
    thread_ = std::thread([this] { serve(); });
    if (!test::wait_for(20s, [&] { return owned_.load(); })) throw std::runtime_error("no desktop on the bus");
  }
  ~SilentDesktop() {
    if (context_)
      g_main_context_invoke(
          context_,
          [](gpointer self) -> gboolean {
            static_cast<SilentDesktop*>(self)->quit_ = true;
            return G_SOURCE_REMOVE;
          },
          this);
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return "unix:path=" + (dir_.path() / "bus").string(); }

 private:
  void serve() {
    static constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = nullptr;
    for (int attempt = 0; attempt < 100 && !bus; ++attempt) {
      bus = g_dbus_connection_new_for_address_sync(
          address().c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (!bus) std::this_thread::sleep_for(100ms);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          static_cast<SilentDesktop*>(self)->held_.push_back(invocation);
        },
        nullptr, nullptr, {}};
    if (bus) {
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
      context_ = context;
      owned_ = true;
      while (!quit_) g_main_context_iteration(context, TRUE);
    }
    // What was never answered is answered now, so that nothing leaks.
    for (auto* invocation : held_)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (bus) g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  test::TempDir dir_;
  test::Process daemon_;
  std::thread thread_;
  std::atomic<GMainContext*> context_{nullptr};
  std::atomic<bool> owned_{false};
  bool quit_ = false;                         // the desktop's thread only
  std::vector<GDBusMethodInvocation*> held_;  // the desktop's thread only
};

// Notifications to a desktop that never answers: three at once, then one a
// second, until the first ones have had their answer (after the service's
// limit of 5 s).
Outcome notify() {
  SilentDesktop desktop;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop.address().c_str(), 1);
  Outcome out;
  {
    Program p(audio::Engine::create(256));
    out = measure(p, [&](PageThread& page) {
      const std::string call = R"({"cmd":"notify","args":{"title":"Downloads","body":"Three songs are ready"}})";
      auto first = std::make_shared<Awaited>();
      const auto start = Clock::now();
      page.post([&, first] {
        page.call(p.app, call, first->callback());
        page.call(p.app, call);
        page.call(p.app, call);
      });
      while (!first->wait(1s)) {
        if (Clock::now() - start > 20s) return std::string("the first notification had no answer in 20 s");
        page.post([&] { page.call(p.app, call); });
      }
      return "the first notification answered after " + std::to_string(static_cast<int>(ms(first->at - start))) +
             " ms: " + (first->error().empty() ? std::string("shown") : first->error());
    });
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return out;
}

// A device that takes 1.5 s to open, chosen by the page; while it opens, a
// page load starts (its release of deck control runs on the page's thread).
Outcome device() {
  auto host = std::make_shared<testing::TestHost>("test");
  testing::TestDeviceSetup setup;
  setup.name = "slow";
  setup.sample_rate = 44100;
  setup.open_delay = 1500ms;
  auto slow = host->add(setup);
  host->set_default("slow");
  auto system = std::make_shared<testing::TestSystem>(std::vector{host});
  Program p(audio::Engine::create(256, *system));
  return measure(p, [&](PageThread& page) {
    auto opened = std::make_shared<Awaited>();
    const auto start = Clock::now();
    page.post([&, opened] {
      page.call(p.app, R"({"cmd":"audio_set_devices","args":{"master":"test:slow","headset":""}})",
                opened->callback());
    });
    if (!test::wait_for(5s, [&] { return slow->opening(); })) return std::string("the device never began to open");
    // A page load starts while the device opens.
    page.post([&] { deck::commands::release(*p.audio); });
    if (!opened->wait(20s)) return std::string("the device did not open in 20 s");
    std::this_thread::sleep_for(300ms);
    const std::string failed = opened->error();
    return "the device took " + std::to_string(static_cast<int>(ms(opened->at - start))) + " ms to open" +
           (failed.empty() ? std::string() : ", failed: " + failed);
  });
}

// Pausing and resuming a list of 4,000 downloads whose songs the service
// never sends: the page asks for one or the other every 20 ms.
Outcome downloads_list() {
  Json items = Json::array();
  for (int i = 0; i < 4000; ++i) {
    const std::string id = "list" + std::to_string(i);
    items.push_back({{"id", id}, {"title", id}, {"artist", "bench"}, {"source", "/api/hang/" + id}, {"track", nullptr}});
  }
  const std::string add = Json::object({{"cmd", "downloads_add"}, {"args", {{"items", items}}}}).dump();
  Program p(audio::Engine::create(256));
  {
    // The list is made before measuring: reading one call of 600 KB is no
    // part of pausing and resuming it.
    PageThread setup;
    auto added = std::make_shared<Awaited>();
    setup.post([&] { setup.call(p.app, add, added->callback()); });
    if (!added->wait(30s)) throw std::runtime_error("the list of 4,000 entries was not made in 30 s");
  }
  return measure(p, [&](PageThread& page) {
    int rounds = 0;
    for (const auto end = Clock::now() + 5s; Clock::now() < end; ++rounds) {
      page.post([&, rounds] {
        page.call(p.app, rounds % 2 ? R"({"cmd":"downloads_resume"})" : R"({"cmd":"downloads_pause"})");
      });
      std::this_thread::sleep_for(20ms);
    }
    page.post([&] { page.call(p.app, R"({"cmd":"downloads_pause"})"); });
    std::this_thread::sleep_for(300ms);
    return std::to_string(rounds) + " pauses and resumes of 4,000 entries";
  });
}

// A ten-minute song on deck 0 with its stems, forgotten from the page: the
// song, its four stems and their mix (about 530 MB) each time.
Outcome forget_stems() {
  constexpr std::size_t kFrames = 600 * 44100;
  auto song = [] {
    audio::decode::Track t;
    t.rate = 44100;
    t.samples.assign(2 * kFrames, 0.1f);
    return std::make_shared<const audio::decode::Pcm>(audio::decode::Pcm::from_track(t));
  };
  Program p(audio::Engine::create(256));
  (*p.audio->songs.lock())[0] = song();
  // Made beforehand: making them is no part of the page's work.
  constexpr int kRounds = 3;
  std::vector<deck::commands::DeckStems> made;
  for (int round = 0; round < kRounds; ++round) made.push_back({song(), {song(), song(), song(), song()}});
  return measure(p, [&](PageThread& page) {
    std::string failed;
    for (auto& stems : made) {
      (*p.audio->stems.lock())[0] = std::move(stems);
      auto forgotten = std::make_shared<Awaited>();
      page.post([&, forgotten] {
        page.call(p.app, R"({"cmd":"stems_use","args":{"deck":0,"on":false,"forget":true}})", forgotten->callback());
      });
      if (!forgotten->wait(10s)) return std::string("stems_use did not answer in 10 s");
      if (!forgotten->error().empty()) failed = forgotten->error();
      std::this_thread::sleep_for(500ms);
    }
    return std::to_string(kRounds) + " songs' stems forgotten" + (failed.empty() ? "" : ", failed: " + failed);
  });
}

// 50,000 copies of one tagged MP3 in ten folders of 5,000, in albums of 100.
std::vector<fs::path> library_folders() {
  const fs::path proto = root() / "tagged.mp3";
  if (test::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=44100,atrim=end_sample=4410", "-ac", "1", "-c:a",
                         "libmp3lame", "-b:a", "32k", proto.string()}) != 0)
    throw std::runtime_error("ffmpeg could not make the prototype");
  {
    TagLib::FileRef ref(proto.c_str());
    ref.tag()->setTitle("A title of the library");
    ref.tag()->setArtist("An artist");
    ref.tag()->setAlbum("An album");
    ref.save();
  }
  std::vector<fs::path> folders;
  for (int k = 0; k < 10; ++k) {
    const fs::path folder = root() / "library" / ("folder " + std::to_string(k));
    for (int i = 0; i < 5000; ++i) {
      const fs::path sub = folder / ("album " + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(sub);
      fs::copy_file(proto, sub / ("track " + std::to_string(i) + ".mp3"), fs::copy_options::skip_existing);
    }
    folders.push_back(folder);
  }
  return folders;
}

// The page's calls while the library is large: library_tracks of the first
// folder (5,000 rows once scanned) and the folders in place of the whole
// library.
const std::vector<std::string> kLibraryCalls = {
    R"({"cmd":"audio_status"})",
    R"({"cmd":"downloads_list"})",
    R"({"cmd":"app_log","args":{"line":"the page is here"}})",
    R"({"cmd":"library_tracks","args":{"folderId":1}})",
    R"({"cmd":"library_folders"})",
    R"({"cmd":"library_known"})",
    R"({"cmd":"midi_ports"})",
};

// Adds the ten folders from the page's thread; their scans run on.
void add_library(PageThread& page, Program& p, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    const std::string add = Json::object({{"cmd", "library_add_folder"}, {"args", {{"path", folder.string()}}}}).dump();
    page.post([&page, &p, add] { page.call(p.app, add); });
  }
}

// A scan of 50,000 files, then the first folder's 5,000 rows asked for in a loop.
Outcome large_library() {
  static const auto folders = library_folders();
  Program p(audio::Engine::create(256));
  return measure(p, [&](PageThread& page) {
    const auto start = Clock::now();
    add_library(page, p, folders);
    const bool scanned = test::wait_for(900s, [&] { return p.frontend->scans_finished.load() >= 10; });
    const double took = ms(Clock::now() - start);
    std::this_thread::sleep_for(5s);
    char note[120];
    std::snprintf(note, sizeof note, "the scan of 50,000 files %s %.0f ms, then 5 s of library_tracks",
                  scanned ? "took" : "had not ended after", took);
    return std::string(note);
  }, {}, kLibraryCalls);
}

// The items of a downloads_add, each with a record of the page's own.
Json download_items(int count, const std::string& source, const std::string& tag) {
  Json items = Json::array();
  for (int i = 0; i < count; ++i) {
    const std::string id = tag + std::to_string(i);
    items.push_back({{"id", id},
                     {"title", "A song of the service number " + std::to_string(i)},
                     {"artist", "An artist of the service"},
                     {"source", source + id},
                     {"track",
                      {{"id", id},
                       {"title", "A song of the service number " + std::to_string(i)},
                       {"artists", Json::array({"An artist of the service", "Another artist"})},
                       {"bpm", 124.5},
                       {"key", "8A"},
                       {"duration", 312.25}}}});
  }
  return items;
}

// A list of 7,200 entries whose songs the service sends slowly, three at a
// time: each step of their progress sends the whole list.
void make_transfers(Program& p, int count) {
  const std::string add =
      Json::object({{"cmd", "downloads_add"}, {"args", {{"items", download_items(count, "/api/slow/", "t")}}}}).dump();
  PageThread setup;
  auto added = std::make_shared<Awaited>();
  setup.post([&] { setup.call(p.app, add, added->callback()); });
  if (!added->wait(60s)) throw std::runtime_error("the list was not made in 60 s");
}

Outcome transfers() {
  Program p(audio::Engine::create(256));
  make_transfers(p, 7200);
  return measure(p, [&](PageThread&) {
    std::this_thread::sleep_for(8s);
    return std::string("7,200 entries, three transfers running");
  });
}

// The page's calls without downloads_list, for the situations that ask for
// the list themselves.
std::vector<std::string> calls_but_the_list() {
  std::vector<std::string> calls;
  for (const auto& call : kCalls)
    if (call.find("downloads_list") == std::string::npos) calls.push_back(call);
  return calls;
}

// One downloads_list of 7,200 entries every half second, each alone in the
// list's queues: with the transfers paused (`running` false) or running.
Outcome single_list(bool running) {
  Program p(audio::Engine::create(256));
  make_transfers(p, 7200);
  if (!running) {
    PageThread setup;
    auto paused = std::make_shared<Awaited>();
    setup.post([&] { setup.call(p.app, R"({"cmd":"downloads_pause"})", paused->callback()); });
    if (!paused->wait(60s)) throw std::runtime_error("the list was not paused in 60 s");
  }
  return measure(p, [&](PageThread& page) {
    for (int i = 0; i < 16; ++i) {
      std::this_thread::sleep_for(500ms);
      page.post([&] { page.call(p.app, R"({"cmd":"downloads_list"})"); });
    }
    std::this_thread::sleep_for(1s);
    return std::string(running ? "one downloads_list of 7,200 entries at a time, three transfers running"
                               : "one downloads_list of 7,200 entries at a time, all paused");
  }, {}, calls_but_the_list());
}

// One downloads_add of 800 KB.
Outcome add() {
  const Json items = download_items(2800, "/api/hang/", "add");
  const std::string call = Json::object({{"cmd", "downloads_add"}, {"args", {{"items", items}}}}).dump();
  Program p(audio::Engine::create(256));
  return measure(p, [&](PageThread& page) {
    auto added = std::make_shared<Awaited>();
    const auto start = Clock::now();
    page.post([&, added] { page.call(p.app, call, added->callback()); });
    if (!added->wait(30s)) return std::string("downloads_add did not answer in 30 s");
    std::this_thread::sleep_for(1s);
    char note[120];
    std::snprintf(note, sizeof note, "one downloads_add of %zu KB answered in %.0f ms", call.size() / 1024,
                  ms(added->at - start));
    return std::string(note);
  });
}

// Page loads start (deck control and MIDI input released) while the library
// is scanned and 7,200 downloads transfer.
Outcome reload() {
  static const auto folders = library_folders();
  Program p(audio::Engine::create(256));
  make_transfers(p, 7200);
  return measure(p, [&](PageThread& page) {
    add_library(page, p, folders);
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(1s);
      page.post([&] {
        page.timed("(reload)", [&] {
          deck::commands::release(*p.audio);
          if (auto midi = p.app->state<deck::midi::MidiState>()) midi->queue_release();
        });
      });
    }
    std::this_thread::sleep_for(1s);
    return std::string("5 page loads during a scan of 50,000 files and 7,200 downloads");
  }, {}, kLibraryCalls);
}

// Nothing but the page's own calls: how long the machine itself keeps the
// page's thread from running.
Outcome idle() {
  Program p(audio::Engine::create(256));
  return measure(p, [](PageThread&) {
    std::this_thread::sleep_for(3s);
    return std::string("the machine's own floor");
  });
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

}  // namespace

int main(int argc, char** argv) {
  core::av::init();
  test::FakeHttp service;
  service.route("/api/hang", [](const test::HttpRequest&, test::HttpReply& out) { out.stall(); });
  service.route("/api/hang/*", [](const test::HttpRequest&, test::HttpReply& out) { out.stall(); });
  test::SongServing slowly;
  slowly.throttle = 256 * 1024;
  service.route("/api/slow/*", test::song(std::make_shared<const std::string>(test::pattern_bytes(8 << 20)), slowly));
  ::setenv("LORVANE_SERVICE_ORIGIN", service.origin().c_str(), 1);
  ::unsetenv("LORVANE_SELFTEST");

  const std::vector<std::pair<std::string, std::function<Outcome()>>> situations = {
      {"idle", idle},
      {"drop", drop},
      {"requests", [&] { return requests(service); }},
      {"notify", notify},
      {"device", device},
      {"downloads", downloads_list},
      {"stems", forget_stems},
      {"library", large_library},
      {"transfers", transfers},
      {"list", [] { return single_list(false); }},
      {"list-busy", [] { return single_list(true); }},
      {"add", add},
      {"reload", reload},
  };
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--on-page-thread") {
      on_page_thread_path = true;
    } else {
      chosen.push_back(argv[i]);
    }
  }
  std::printf("calls and answers: %s\n", on_page_thread_path ? "all on the page's thread (the earlier path)"
                                                               : "the program's path");
  // How busy the machine is: the idle situation shows what that costs.
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  bool all_pass = true;
  for (const auto& [name, run] : situations) {
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), name) == chosen.end()) continue;
    Outcome out;
    try {
      out = run();
    } catch (const std::exception& e) {
      std::printf("%-9s  could not run: %s\n", name.c_str(), e.what());
      all_pass = false;
      continue;
    }
    const double p99 = percentile(out.answers, 0.99), median = percentile(out.answers, 0.5);
    const bool stall_ok = out.stall_ms < kStallGoalMs, answers_ok = p99 < kAnswerGoalMs;
    all_pass = all_pass && stall_ok && answers_ok;
    std::printf(
        "%-9s  longest stall %8.2f ms %s | %zu calls: p99 %7.3f ms, median %6.3f ms %s (processor time p99 %.3f ms) | "
        "%s\n",
        name.c_str(), out.stall_ms, stall_ok ? "PASS" : "FAIL", out.answers.size(), p99, median,
        answers_ok ? "PASS" : "FAIL", percentile(out.busy, 0.99), out.note.c_str());
    // The commands that took as long as the goal or longer at least once.
    for (const auto& [command, times] : out.by_command) {
      const double longest = percentile(times, 1.0);
      if (longest >= kAnswerGoalMs)
        std::printf("%-9s    %-18s %4zu calls: longest %7.2f ms, p99 %7.3f ms, median %6.3f ms (processor time "
                    "longest %.3f ms)\n",
                    "", command.c_str(), times.size(), longest, percentile(times, 0.99), percentile(times, 0.5),
                    percentile(out.busy_by_command[command], 1.0));
    }
    // library_folders is shown beside them, against the same figure, without a goal of its own.
    for (const auto& command : {"library_tracks", "downloads_list", "library_folders"}) {
      auto it = out.end_to_end.find(command);
      if (it == out.end_to_end.end() || it->second.empty()) continue;
      const double longest = percentile(it->second, 1.0);
      const bool ok = longest < kEndToEndGoalMs;
      if (std::string(command) != "library_folders") all_pass = all_pass && ok;
      std::printf("%-9s    %-18s end to end: longest %7.2f ms, p99 %7.2f ms, median %6.2f ms %s\n", "", command,
                  longest, percentile(it->second, 0.99), percentile(it->second, 0.5), ok ? "PASS" : "FAIL");
    }
    for (const auto& [what, count] : out.failures) std::printf("%-9s    %d answered %s\n", "", count, what.c_str());
    std::fflush(stdout);
  }
  return all_pass ? 0 : 1;
}
