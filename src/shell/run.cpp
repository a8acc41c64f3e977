#include "shell/run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "library/library.h"
#include "shell/applog.h"
#include "shell/context.h"
#include "core/app.h"
#include "core/av/input.h"
#include "core/runtime.h"
#include "analysis/background.h"
#include "deck/commands/sources.h"
#include "deck/commands/state.h"
#include "deck/midi/midi.h"
#include "library/storage.h"
#include "menu/menu.h"
#include "menu/update.h"
#include "proxy/downloads.h"
#include "proxy/http_client.h"
#include "proxy/song_source.h"
#include "shell/dispatcher.h"
#include "shell/instance.h"
#include "stems/stems.h"
#include "shell/webview.h"

namespace lorvane {

namespace {

using core::AppHandle;

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(101);
}

// Builds the application context on a short-lived thread with an 8 MiB stack.
shell::Context build_context_on_thread() {
  struct Job {
    std::optional<shell::Context> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
          job->context = shell::build_context();
        } catch (const std::exception& e) {
          job->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) stop("the generated application context failed during creation: " + job.error);
  return std::move(*job.context);
}

// What the lower layers call of the subsystems above them, registered as
// managed state so that no layer includes one above its own.
void register_services(const AppHandle& app) {
  auto sources = std::make_shared<commands::SongSources>();
  sources->downloaded = [](const AppHandle& a, const std::string& source) { return downloads::local_file(a, source); };
  sources->fetch = [](const AppHandle& a, const std::string& path, const core::Channel* progress,
                     const std::function<bool()>& current) {
    return api_proxy::fetch_for_deck(a, path, progress, current);
  };
  sources->keep = [](const AppHandle& a, std::uint64_t deck, std::span<const std::uint8_t> bytes) {
    return stems::keep_source(a, deck, bytes);
  };
  app->manage(std::move(sources));
  auto clearer = std::make_shared<storage::DownloadsClearer>();
  clearer->remove_everything = [](const AppHandle& a) { return downloads::remove_everything(a); };
  app->manage(std::move(clearer));
  app->manage(std::make_shared<downloads::MainWindow>());
  app->manage(update::desktop_dialogs());
}

// What start-up makes that the page's first script does not wait for: the
// audio engine, and the library's database (opened, and migrated when older)
// with the downloads list read back from its folder. Each is made and
// registered on a thread of its own while the web view's processes start; a
// failure ends the program as any start-up failure does. The page's first
// command or API request waits for both (see ready()), so no command ever
// runs without them.
class Services {
 public:
  Services(const AppHandle& app, const std::shared_ptr<core::Runtime>& runtime)
      : engine_(std::async(std::launch::async, [app, runtime] { guarded([&] { make_engine(app, runtime); }); })),
        library_(std::async(std::launch::async, [app] { guarded([&] { open_library(app); }); })) {}

  // Waits until both are registered (at once after the first time).
  void ready() {
    if (engine_.valid()) engine_.get();
    if (library_.valid()) library_.get();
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
    app->manage(std::make_shared<commands::AudioState>(std::move(engine)));
  }

  static void open_library(const AppHandle& app) {
    background::init_pool();
    auto library = library::Library::open(app);
    if (!library) stop("error while running the application: " + library.error());
    app->manage(*library);
    downloads::start(app);
  }

  std::future<void> engine_;
  std::future<void> library_;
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
  app->manage(std::move(surface));
  auto bar = menu::build(app, "en");
  if (!bar) stop("build app: " + bar.error());
  if (auto installed = menu::install(app, *bar); !installed) stop("build app: " + installed.error());
}

struct Shell {
  AppHandle app;
  std::shared_ptr<shell::WebFrontend> frontend;
  shell::Context context;
  std::optional<Services>& services;
};

// Runs once on the main thread after the application has registered, before
// the event loop starts; the web view is already loading the page.
void on_startup(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->frontend->create_window(shell->context);
  const AppHandle& app = shell->app;
  if (!shell::selftest_mode()) {
    app->runtime().after(std::chrono::seconds(4), [app] {
      if (update::BUSY.exchange(true)) return;
      app->runtime().spawn([app] { update::check(app, false); });
    });
  }
  if (auto window = shell->app->state<downloads::MainWindow>()) window->exists.store(true);
  install_menu(shell->app, shell->frontend);
}

// The first activation shows the window; every later one (a second launch of
// the program) shows it again and gives it focus.
void on_activate(GApplication*, gpointer data) { static_cast<Shell*>(data)->frontend->show_main(); }

gboolean on_signal(gpointer data) {
  static_cast<Shell*>(data)->frontend->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run() {
  // FFmpeg's console lines off and its allocations capped, before any thread
  // can open a file.
  av::init();

  // The builder: runtime, directories, frontend and the managed state.
  const std::filesystem::path id = shell::kIdentifier;
  core::Paths paths{std::filesystem::path(g_get_user_data_dir()) / id,
                     std::filesystem::path(g_get_user_cache_dir()) / id,
                     std::filesystem::path(g_get_user_state_dir()) / id};
  // Never a second copy on the same library: a later launch shows the first
  // copy's window and ends, whether or not a session bus joins the two.
  const std::filesystem::path instance_folder = std::filesystem::path(g_get_user_runtime_dir()) / id;
  auto instance = shell::InstanceLock::acquire(instance_folder);
  if (!instance) {
    if (shell::ask_to_show(instance_folder)) return 0;
    std::fprintf(stderr, "Lorvane already runs.\n");
    return 1;
  }

  auto runtime = std::make_shared<core::Runtime>();
  auto frontend = std::make_shared<shell::WebFrontend>();
  instance->listen([frontend] { frontend->show_main(); });
  auto app = std::make_shared<core::App>(paths, runtime, frontend);
  frontend->attach(app);

  try {
    shell::check_command_table();
  } catch (const std::exception& e) {
    stop(std::string("error while running the application: ") + e.what());
  }

  app->manage(std::make_shared<downloads::Downloads>());
  app->manage(std::make_shared<midi::MidiState>());
  register_services(app);
  std::optional<Services> services;

  Shell shell{app, frontend, build_context_on_thread(), services};

  // Build the application.
  g_set_prgname(shell::kIdentifier);
  g_set_application_name(shell.context.product.c_str());
  if (!gtk_init_check(nullptr, nullptr)) stop("build app: cannot open the display");
  // The page loads in the web view's own processes while the application
  // registers and the rest is set up.
  frontend->start_page(shell.context);
  services.emplace(app, runtime);
  frontend->before_first_call([&services] { services->ready(); });
  GtkApplication* gapp = gtk_application_new(shell.context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  frontend->set_application(gapp);
  g_signal_connect(gapp, "startup", G_CALLBACK(on_startup), &shell);
  g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), &shell);
  g_unix_signal_add(SIGTERM, on_signal, &shell);
  g_unix_signal_add(SIGINT, on_signal, &shell);

  // The event loop owns the main thread from here on.
  int status = g_application_run(G_APPLICATION(gapp), 0, nullptr);

  // The exit path.
  services->ready();
  update::stop_transfers();
  update::install_pending_on_exit();
  int code = status != 0 ? status : frontend->exit_code();
  // Transfers still running (song fills, downloads) end now, so that the
  // runtime's threads can be joined.
  api_proxy::abort_in_flight();
  runtime->shutdown();
  std::fflush(stdout);
  return code;
}

}  // namespace lorvane
