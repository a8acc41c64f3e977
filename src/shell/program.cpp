#include "shell/program.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "library/library.h"
#include "library/service.h"
#include "shell/applog.h"
#include "core/app.h"
#include "core/av/input.h"
#include "core/page_thread.h"
#include "core/runtime.h"
#include "analysis/background/background.h"
#include "analysis/queue.h"
#include "deck/song/sources.h"
#include "deck/commands/state.h"
#include "deck/midi/midi.h"
#include "library/storage/storage.h"
#include "menu/menu.h"
#include "menu/update/package.h"
#include "menu/update/update.h"
#include "proxy/api_proxy/request_pool.h"
#include "proxy/api_proxy/song_source.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"
#include "proxy/http/client.h"
#include "proxy/media_server/media_server.h"
#include "proxy/notifications/service.h"
#include "shell/dispatcher.h"
#include "stems/service.h"
#include "stems/stems.h"
#include "shell/webview.h"

namespace lorvane::shell {

namespace {

using core::AppHandle;

// What the lower layers call of the subsystems above them, registered as
// managed state so that no layer includes one above its own.
void register_services(const AppHandle& app) {
  auto sources = std::make_shared<deck::song::SongSources>();
  sources->downloaded = [](const AppHandle& a, const std::string& source) {
    return proxy::downloads::local_file(a, source);
  };
  sources->fetch = [](const AppHandle& a, const std::string& path, const core::Channel* progress,
                     const std::function<bool()>& current) {
    return proxy::api_proxy::fetch_for_deck(a, path, progress, current);
  };
  sources->keep = [](const AppHandle& a, std::uint64_t deck, std::span<const std::uint8_t> bytes) {
    return stems::keep_source(a, deck, bytes);
  };
  app->manage(std::move(sources));
  auto clearer = std::make_shared<library::storage::DownloadsClearer>();
  clearer->remove_everything = [](const AppHandle& a) -> Status { return proxy::downloads::remove_everything(a); };
  app->manage(std::move(clearer));
  app->manage(std::make_shared<proxy::downloads::MainWindow>());
  app->manage(menu::update::desktop_dialogs(app->state<core::Notifications>()));
  // The update flow's transfers end at once, and an update left for the exit
  // is installed once its worker is joined.
  menu::update::Service::start(app);
}

// What start-up makes that the page's first script does not wait for: the
// audio engine, and the library's service (which opens the database on its
// own thread; an older one's tags are read again afterwards by the library's
// own upkeep thread, while commands answer from the rows as stored) with the
// downloads list read back from its folder. Each is made and registered on a
// thread of its own while the web view's processes start; a failure ends the program as any start-up failure
// does. The page's commands and API requests wait for both without the main
// thread waiting: `made` runs once both are registered, on the thread that
// registered the last, and lets them go on.
class Services {
 public:
  Services(const AppHandle& app, const std::shared_ptr<core::Runtime>& runtime, std::function<void()> made)
      : made_(std::make_shared<Made>(std::move(made))),
        engine_(std::async(std::launch::async, [app, runtime, made = made_] {
                  guarded([&] { make_engine(app, runtime); });
                  made->one_done();
                }).share()),
        library_(std::async(std::launch::async, [app, made = made_] {
                   guarded([&] { open_library(app); });
                   made->one_done();
                 }).share()) {}

  // Waits until both are registered (at once after the first time). Any
  // thread but the page's, any number at once.
  void ready() const {
    core::forbid_on_page_thread("shell::Services::ready");
    engine_.wait();
    library_.wait();
  }

 private:
  static void guarded(const std::function<void()>& make) {
    try {
      make();
    } catch (const std::exception& e) {
      stop(std::string("error while running the application: ") + e.what());
    }
  }

  static void make_engine(const AppHandle& app, const std::shared_ptr<core::Runtime>& runtime) {
    auto engine = audio::Engine::create(256);
    // What the engine lets go of (songs of hundreds of MB) is freed on the
    // blocking pool, never on the page's thread.
    engine->set_disposer(core::blocking_disposer(runtime));
    auto audio = std::make_shared<deck::commands::AudioState>(std::move(engine));
    app->manage(audio);
    app->start({"audio engine", {"runtime"}, {}, [audio] { audio->stop(); }});
  }

  // The library opens on its own writing thread; commands that come first
  // wait in its inboxes, not here.
  static void open_library(const AppHandle& app) {
    // The analysis compute pool stops after everything that uses it.
    analysis::background::start_pool(*app);
    auto library = std::make_shared<library::Service>(
        app, [](const std::string& error) { stop("error while running the application: " + error); });
    app->manage(library);
    app->start({"library", {"runtime"}, {}, [library] { library->stop(); }});
    proxy::downloads::start(app);
    // After the library they store into, so that they stop before it at quit.
    analysis::start(app);
    stems::start(app);
  }

  struct Made {
    explicit Made(std::function<void()> f) : then(std::move(f)) {}
    void one_done() {
      if (left.fetch_sub(1) == 1 && then) then();
    }
    std::atomic<int> left{2};
    std::function<void()> then;
  };

  std::shared_ptr<Made> made_;
  std::shared_future<void> engine_;
  std::shared_future<void> library_;
};

// The menu reaches the window through the frontend; the English menu bar is
// installed as the window opens.
void install_menu(const AppHandle& app, const std::shared_ptr<shell::WebFrontend>& frontend) {
  auto surface = std::make_shared<menu::Surface>();
  std::weak_ptr<shell::WebFrontend> weak = frontend;
  surface->window = [weak]() -> GtkWindow* { auto f = weak.lock(); return f ? f->main_window() : nullptr; };
  surface->menu_slot = [weak]() -> GtkContainer* { auto f = weak.lock(); return f ? f->menu_slot() : nullptr; };
  surface->content = [weak]() -> GtkWidget* { auto f = weak.lock(); return f ? f->view_widget() : nullptr; };
  surface->zoom = [weak](double factor) { if (auto f = weak.lock()) f->set_zoom(factor); };
  surface->edit = [weak](const std::string& command) { if (auto f = weak.lock()) f->edit(command); };
  surface->typing = [weak] { auto f = weak.lock(); return f && f->typing(); };
  app->manage(std::move(surface));
  auto bar = menu::build(app, "en");
  if (!bar) stop("build app: " + bar.error());
  if (auto installed = menu::install(app, *bar); !installed) stop("build app: " + installed.error());
}

// The program around the launcher's page.
class Started final : public Program {
 public:
  explicit Started(Page& page) {
    // FFmpeg's console lines off and its allocations capped, before any
    // thread can open a file.
    core::av::init();
    core::Paths paths{page.data, page.cache, page.state};
    runtime_ = std::make_shared<core::Runtime>();
    frontend_ = std::make_shared<shell::WebFrontend>(page);
    // The origins are read from the environment once, here.
    app_ = std::make_shared<core::App>(paths, runtime_, frontend_, core::Origins::from_environment());
    frontend_->attach(app_);
    try {
      shell::check_command_table();
    } catch (const std::exception& e) {
      stop(std::string("error while running the application: ") + e.what());
    }
    // The services stop in the reverse order of their start (core::App):
    // first each is closed, newest first, then each is joined, newest first.
    // The log's last lines reach the disk after everything else.
    auto log = std::make_shared<LogWriter>(paths.log);
    app_->manage(log);
    app_->start({"log", {}, {}, [log] { log->stop(); }});
    // The downloads' list: the commands sent before quitting are answered,
    // and the final list written, once the transfers' threads are joined.
    app_->manage(std::make_shared<proxy::downloads::Service>());
    app_->start({"downloads list", {"log"}, {}, [weak = std::weak_ptr<core::App>(app_)] {
                  if (auto app = weak.lock()) proxy::downloads::close(app);
                }});
    app_->start({"runtime", {"downloads list"}, {}, [runtime = runtime_] { runtime->shutdown(); }});
    auto notifications = std::make_shared<proxy::notifications::Service>();
    app_->manage<core::Notifications>(notifications);
    auto midi = std::make_shared<deck::midi::MidiState>();
    app_->manage(midi);
    app_->start({"midi", {}, {}, [midi] { midi->stop(); }});
    // The lorvane-api requests' disk work, apart from the runtime's threads:
    // joined once the transfers it waits on have ended.
    auto requests = std::make_shared<proxy::api_proxy::RequestPool>();
    app_->manage(requests);
    app_->start({"request pool", {"runtime"}, [requests] { requests->stop(); }, {}});
    // The service client's thread (every transfer, song-cache fills among
    // them): its transfers in flight end first, so that the threads that
    // wait on them can be joined; it is joined after the services that use it.
    // The app runs these steps itself, so they may hold it by address.
    app_->start({"http client", {}, [app = app_.get()] { proxy::http::abort_in_flight(*app); },
                 [app = app_.get()] { proxy::http::stop_client(*app); }});
    register_services(app_);
    services_.emplace(app_, runtime_, [frontend = std::weak_ptr<shell::WebFrontend>(frontend_)] {
      shell::on_main([frontend] {
        if (auto f = frontend.lock()) f->services_ready();
      });
    });
    if (page.media_socket >= 0) {
      const int socket = page.media_socket;
      page.media_socket = -1;
      try {
        auto media = std::make_shared<proxy::media_server::Server>(
            app_, socket,
            proxy::media_server::Access{"127.0.0.1:" + std::to_string(page.media_port), page.media_secret},
            [this] { services_->ready(); });
        // It takes no new request before the transfers in flight end; its
        // connections are joined before the client.
        app_->start({"media origin", {"http client", "downloads list"},
                     [weak = std::weak_ptr<proxy::media_server::Server>(media)] {
                       if (auto m = weak.lock()) m->close();
                     },
                     [media]() mutable { media.reset(); }});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[shell] the page's media origin is not available: %s\n", e.what());
      }
    }
    // Running transfers are told to stop before the client ends them, so
    // that theirs end as interrupted, not failed, and resume at the next
    // start.
    app_->start({"downloads", {"http client", "downloads list", "runtime"},
                 [weak = std::weak_ptr<core::App>(app_)] {
                   if (auto app = weak.lock()) proxy::downloads::stop(app);
                 },
                 {}});
    // What waits for the desktop is given up first; a notification posted
    // from then on is dropped.
    app_->start({"notifications", {}, [notifications] { notifications->stop(); }, {}});
  }

  void attached() override { page_thread_.emplace(); }

  void window_ready() override {
    const AppHandle& app = app_;
    // An install cut short (a crash, a power cut) left its unpacked folder
    // beside the program's.
    app->runtime().spawn_blocking(
        [app] { menu::update::remove_interrupted_installs(menu::update::settings(app)->install_dir); });
    if (!shell::selftest_mode()) {
      // Skipped when a check already runs.
      app->runtime().after(std::chrono::seconds(4), [app] { (void)menu::update::check(app, false); });
    }
    if (auto window = app->state<proxy::downloads::MainWindow>()) window->exists.store(true);
    install_menu(app, frontend_);
  }

  void message(JSCValue* value, WebKitScriptMessageReply* reply, std::uint64_t generation) override {
    frontend_->on_message(value, reply, generation);
  }
  void api_request(WebKitURISchemeRequest* request) override { frontend_->serve_api(request); }
  void load_started() override { frontend_->load_started(); }
  void exit(int code) override { frontend_->exit(code); }

  int finish(int status) override {
    // The event loop has ended: what start-up still makes is waited for, and
    // then every service is stopped and joined.
    page_thread_.reset();
    services_->ready();
    const int code = status != 0 ? status : frontend_->exit_code();
    app_->shutdown();
    std::fflush(stdout);
    return code;
  }

 private:
  std::shared_ptr<core::Runtime> runtime_;
  std::shared_ptr<shell::WebFrontend> frontend_;
  AppHandle app_;
  std::optional<Services> services_;
  // The main thread's mark as the page's thread, from attached() to finish().
  std::optional<core::PageThreadScope> page_thread_;
};

}  // namespace

std::unique_ptr<Program> start_program(Page& page) {
  try {
    return std::make_unique<Started>(page);
  } catch (const std::exception& e) {
    stop(std::string("error while running the application: ") + e.what());
  }
}

}  // namespace lorvane::shell
