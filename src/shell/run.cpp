// The launcher: what the executable holds itself. It needs GTK and WebKit
// only, so that the process reaches the web view with few libraries loaded;
// the rest of the program is the module beside the executable (see page.h).

#include "shell/run.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "shell/assets.h"
#include "shell/bridge.js.h"
#include "shell/context.h"
#include "shell/instance.h"
#include "shell/media_origin.h"
#include "shell/module_file.h"
#include "shell/scheme_reply.h"
#include "shell/page.h"
#include "shell/selftest.h"

namespace lorvane::shell {

namespace {

using shell::Page;
using shell::Program;
using shell::finish_plain;
using shell::stream_of;
using shell::stop;

// Runs job on a short-lived thread with an 8 MiB stack and waits for it.
void run_on_big_stack(void (*job)(void*), void* data) {
  struct Call {
    void (*job)(void*);
    void* data;
  } call{job, data};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* call = static_cast<Call*>(p);
        call->job(call->data);
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
}

// Builds the application context on a short-lived thread with an 8 MiB stack.
shell::Context build_context_on_thread() {
  struct Job {
    std::optional<shell::Context> context;
    std::string error;
  } job;
  run_on_big_stack(
      [](void* data) {
        auto* job = static_cast<Job*>(data);
        try {
          job->context = shell::build_context();
        } catch (const std::exception& e) {
          job->error = e.what();
        }
      },
      &job);
  if (!job.context) stop("the generated application context failed during creation: " + job.error);
  return std::move(*job.context);
}

// The program module's file: beside the executable.
std::filesystem::path module_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) stop("error while running the application: the program's own file cannot be found: " + ec.message());
  return exe.parent_path() / shell::kProgramModuleFile;
}

// Why the module's file cannot be loaded safely, or empty (see cut_short).
std::string damaged(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};  // the loader says why
  struct stat info {};
  std::vector<std::uint8_t> head(64 * 1024);
  ssize_t n = ::fstat(fd, &info) == 0 ? ::pread(fd, head.data(), head.size(), 0) : -1;
  ::close(fd);
  if (n < 0) return {};
  head.resize(static_cast<std::size_t>(n));
  return shell::cut_short(head, static_cast<std::uint64_t>(info.st_size));
}

// Whether the machine has a GPU render node (/dev/dri/renderD*).
bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

// With LORVANE_LOOP_PROBE naming a Unix socket that a benchmark listens on,
// the main loop sends back every byte that arrives there, as soon as it gets
// to it: how long a byte takes to come back is how long the main loop kept
// it waiting. Nothing is done without the variable.
void answer_loop_probe() {
  const char* path = std::getenv("LORVANE_LOOP_PROBE");
  if (!path || !*path) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return;
  std::strcpy(address.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "[shell] the loop probe at %s is not there: %s\n", path, std::strerror(errno));
    ::close(fd);
    return;
  }
  g_unix_fd_add(
      fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint fd, GIOCondition, gpointer) -> gboolean {
        char bytes[64];
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
        if (n > 0 && ::send(fd, bytes, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n) return G_SOURCE_CONTINUE;
        ::close(fd);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The window, the web view and the application, and the program module
// loaded beside them. Until the module is there, the page's calls and API
// requests wait in arrival order; the window is shown once the module has
// put its menu into it.
class Launcher {
 public:
  explicit Launcher(const shell::Context& ctx) : ctx_(ctx) {}

  Page& page() { return page_; }

  // Creates the web view and starts loading the page. Needs the display open;
  // the application need not be registered yet.
  void start_page();
  // Loads the module and starts the program on a thread of its own; hands
  // it over on the main loop.
  void load_program();
  // The event loop, then the exit path; answers the exit code.
  int run();
  // Shows the window "main" and gives it focus, now or once it is ready.
  void show_main();

 private:
  struct Waiting {
    JSCValue* value = nullptr;  // a call of the page, with its reply
    WebKitScriptMessageReply* reply = nullptr;
    std::uint64_t generation = 0;
    WebKitURISchemeRequest* request = nullptr;  // or an API request
  };

  static void* load(void* self);
  static gboolean take_program(gpointer self);
  void attach(Program* program);
  void create_window();
  void ready_when_complete();
  void pass_on(Waiting& waiting);
  void drop(Waiting& waiting);

  static void serve_interface(WebKitURISchemeRequest* request, gpointer self);
  static void serve_api(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self);
  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer self);
  static gboolean on_signal(gpointer self);

  shell::Context ctx_;
  Page page_;
  GtkWidget* window_ = nullptr;
  // Main thread only.
  std::unique_ptr<Program> program_;
  std::vector<Waiting> waiting_;
  bool ready_ = false;
  bool show_pending_ = false;
  // The loading thread's result, read after it has been joined or handed
  // over through the main loop.
  std::optional<pthread_t> loader_;
  Program* loaded_ = nullptr;
};

void Launcher::start_page() {
  // Painted on the processor, an overlay scrollbar costs more than the
  // page's own frames: each move of the pointer over the page shows it, and
  // its fade then repaints a strip of the page's full height at the
  // display's rate for seconds, each step a whole frame of both processes.
  // Scrollbars that stay drawn repaint only when the page scrolls.
  const bool software = !has_render_node();
  if (software) g_object_set(gtk_settings_get_default(), "gtk-overlay-scrolling", FALSE, nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (page_.data / "webkit").c_str(), "base-cache-directory", (page_.cache / "webkit").c_str(),
      nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "lorvane");
  webkit_security_manager_register_uri_scheme_as_secure(security, "lorvane-api");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lorvane-api");
  webkit_web_context_register_uri_scheme(web, "lorvane", serve_interface, this, nullptr);
  webkit_web_context_register_uri_scheme(web, "lorvane-api", serve_api, this, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = shell::kBridgeScript;
  const std::string marker = "__SELFTEST__";
  script.replace(script.find(marker), marker.size(), shell::selftest_mode() ? "true" : "false");
  const char* allow[] = {"lorvane://localhost/*", nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // The page's media reaches the media engine over a loopback origin: every
  // frame of the application's own page maps its media addresses there
  // before the page's own scripts run, and the policy lets media load from it.
  std::string media_error;
  if (auto media = shell::open_media_origin(media_error)) {
    page_.media_socket = media->socket;
    page_.media_port = media->port;
    page_.media_secret = media->secret;
    ctx_.csp = shell::allow_media_from(ctx_.csp, media->origin());
    const std::string map = shell::media_script(*media);
    WebKitUserScript* media_script = webkit_user_script_new(
        map.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, media_script);
    webkit_user_script_unref(media_script);
  } else {
    std::fprintf(stderr, "[shell] the page's media origin is not available: %s\n", media_error.c_str());
  }
  g_signal_connect(content, "script-message-with-reply-received::lorvane", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "lorvane", nullptr);

  page_.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  // Without a graphics card's render node, the web view's compositing runs
  // on the processor through a software GL, which costs several times what
  // painting the changed parts directly costs (measured on Xvfb: two playing
  // decks take about 70 % of a core that way, 15 % without it).
  if (software) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(page_.view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_object_unref(web);
  g_object_unref(content);

  const auto& bg = ctx_.window.background;
  GdkRGBA rgba{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
  webkit_web_view_set_background_color(page_.view, &rgba);
  g_signal_connect(page_.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(page_.view, "load-changed", G_CALLBACK(on_load_changed), this);
  // Held until the window takes it.
  g_object_ref_sink(page_.view);

  webkit_web_view_load_uri(page_.view, (std::string(shell::kPagePrefix) + ctx_.window.page).c_str());
}

void Launcher::load_program() {
  page_.application = gtk_application_new(ctx_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, load, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack");
  loader_ = thread;
}

// On the loading thread: the module's libraries are loaded and bound here,
// and the program made, while the main thread serves the web view.
void* Launcher::load(void* data) {
  auto* self = static_cast<Launcher*>(data);
  const std::string path = module_path().string();
  const std::string failed = "error while running the application: the program module cannot be loaded: ";
  if (auto why = damaged(path); !why.empty()) stop(failed + path + ": " + why);
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    stop(failed + (why ? why : path));
  }
  auto start = reinterpret_cast<shell::StartProgram>(dlsym(module, shell::kStartProgramSymbol));
  if (!start) stop(failed + path + ": it is not this program's module");
  Program* program = start(&self->page_);
  if (!program) stop("error while running the application: the program module did not start");
  self->loaded_ = program;
  g_main_context_invoke(nullptr, take_program, self);
  return nullptr;
}

gboolean Launcher::take_program(gpointer data) {
  auto* self = static_cast<Launcher*>(data);
  pthread_join(*self->loader_, nullptr);
  self->loader_.reset();
  self->attach(self->loaded_);
  return G_SOURCE_REMOVE;
}

void Launcher::attach(Program* program) {
  program_.reset(program);
  program_->attached();
  // What the page sent meanwhile, in order.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiting) pass_on(w);
  ready_when_complete();
}

void Launcher::pass_on(Waiting& w) {
  if (w.request) {
    program_->api_request(w.request);
  } else {
    program_->message(w.value, w.reply, w.generation);
  }
  drop(w);
}

void Launcher::drop(Waiting& w) {
  if (w.request) g_object_unref(w.request);
  if (w.value) g_object_unref(w.value);
  if (w.reply) webkit_script_message_reply_unref(w.reply);
  w = {};
}

void Launcher::create_window() {
  window_ = gtk_application_window_new(page_.application);
  gtk_widget_set_name(window_, ctx_.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), ctx_.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), ctx_.window.width, ctx_.window.height);
  GdkGeometry geometry{};
  geometry.min_width = ctx_.window.min_width;
  geometry.min_height = ctx_.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* menu_slot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), menu_slot, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(page_.view), TRUE, TRUE, 0);
  g_object_unref(page_.view);  // the window owns it from here on
  gtk_container_add(GTK_CONTAINER(window_), column);
  gtk_widget_show_all(column);
  page_.window = GTK_WINDOW(window_);
  page_.menu_slot = GTK_CONTAINER(menu_slot);
  ready_when_complete();
}

// The module and the window are both there: the module puts its menu in, and
// a show asked for meanwhile happens now.
void Launcher::ready_when_complete() {
  if (ready_ || !program_ || !window_) return;
  ready_ = true;
  program_->window_ready();
  if (show_pending_) show_main();
}

void Launcher::show_main() {
  if (!ready_) {
    show_pending_ = true;
    return;
  }
  show_pending_ = false;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

int Launcher::run() {
  g_signal_connect(page_.application, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(page_.application, "activate", G_CALLBACK(on_activate), this);
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);

  // The event loop owns the main thread from here on.
  int status = g_application_run(G_APPLICATION(page_.application), 0, nullptr);

  // The exit path. The loop may have ended before the program was handed
  // over: it still ends through the program's own exit path.
  if (loader_) {
    pthread_join(*loader_, nullptr);
    loader_.reset();
    program_.reset(loaded_);
  }
  for (auto& w : waiting_) drop(w);
  waiting_.clear();
  int code = program_->finish(status);
  program_.reset();
  return code;
}

// Serves the embedded interface files at lorvane://localhost/.
void Launcher::serve_interface(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Launcher*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !starts_with(uri, shell::kPagePrefix)) return finish_plain(request, 404, "not found");
  const char* path = webkit_uri_scheme_request_get_path(request);
  char* unescaped = g_uri_unescape_string(path ? path : "/", nullptr);
  std::string file = unescaped ? unescaped : "/";
  g_free(unescaped);
  const auto* asset = shell::assets::find(file);
  if (!asset) return finish_plain(request, 404, "not found");
  auto body = shell::assets::contents(*asset);
  if (!body) return finish_plain(request, 500, "damaged interface file");

  GInputStream* stream = stream_of(body->data(), body->size());
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (mime == "text/html") soup_message_headers_append(headers, "Content-Security-Policy", self->ctx_.csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void Launcher::serve_api(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Launcher*>(data);
  if (self->program_) return self->program_->api_request(request);
  g_object_ref(request);
  self->waiting_.push_back(Waiting{.request = request});
}

// Every message gets exactly one answer, from the program (see webview.cpp).
gboolean Launcher::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* self = static_cast<Launcher*>(data);
  const std::uint64_t generation = self->page_.generation.load();
  if (self->program_) {
    self->program_->message(value, reply, generation);
    return TRUE;
  }
  g_object_ref(value);
  webkit_script_message_reply_ref(reply);
  self->waiting_.push_back(Waiting{.value = value, .reply = reply, .generation = generation});
  return TRUE;
}

// Only the application's own page may be shown; an https link opens in the
// system browser instead, and anything else is refused.
gboolean Launcher::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(target, shell::kPagePrefix)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (starts_with(target, "https://")) {
    std::string error = shell::open_with_system(target);
    if (!error.empty()) std::fprintf(stderr, "[shell] open %s: %s\n", target.c_str(), error.c_str());
  }
  return TRUE;
}

// Every start of a page load ends the channels and answers of the previous
// page; the program returns deck control and MIDI input to their initial
// state.
void Launcher::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Launcher*>(data);
  if (event != WEBKIT_LOAD_STARTED) return;
  self->page_.generation.fetch_add(1);
  if (self->program_) self->program_->load_started();
}

// The close button hides the window; the program keeps running.
gboolean Launcher::on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

// Once, on the main thread after the application has registered, before the
// event loop starts; the web view is already loading the page.
void Launcher::on_startup(GApplication*, gpointer data) { static_cast<Launcher*>(data)->create_window(); }

// The first activation shows the window; every later one (a second launch of
// the program) shows it again and gives it focus.
void Launcher::on_activate(GApplication*, gpointer data) { static_cast<Launcher*>(data)->show_main(); }

gboolean Launcher::on_signal(gpointer data) {
  auto* self = static_cast<Launcher*>(data);
  if (self->program_) {
    self->program_->exit(0);
  } else {
    g_application_quit(G_APPLICATION(self->page_.application));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run() {
  // A peer that goes away (a sound server, the other end of a socket) makes
  // a write fail with EPIPE, and a file past the size limit of the process
  // (ulimit -f) with EFBIG, as every caller expects; by default the signal
  // that comes with either would end the whole program, decks playing.
  core::ignore_failed_write_signals();
  const std::filesystem::path id = shell::kIdentifier;
  // Never a second copy on the same library: a later launch shows the first
  // copy's window and ends, whether or not a session bus joins the two.
  const std::filesystem::path instance_folder = std::filesystem::path(g_get_user_runtime_dir()) / id;
  auto instance = shell::InstanceLock::acquire(instance_folder);
  if (!instance) {
    if (shell::ask_to_show(instance_folder)) return 0;
    std::fprintf(stderr, "Lorvane already runs.\n");
    return 1;
  }

  const shell::Context context = build_context_on_thread();
  Launcher launcher(context);
  Page& page = launcher.page();
  page.data = std::filesystem::path(g_get_user_data_dir()) / id;
  page.cache = std::filesystem::path(g_get_user_cache_dir()) / id;
  page.state = std::filesystem::path(g_get_user_state_dir()) / id;
  instance->listen([&launcher] { launcher.show_main(); });

  g_set_prgname(shell::kIdentifier);
  g_set_application_name(context.product.c_str());
  if (!gtk_init_check(nullptr, nullptr)) stop("build app: cannot open the display");
  // The icon of the desktop entry, named as the application: every window of
  // the program shows it where a desktop's icon theme has it.
  gtk_window_set_default_icon_name(shell::kIdentifier);
  answer_loop_probe();
  // The page loads in the web view's own processes while the application
  // registers and the program module loads.
  launcher.start_page();
  launcher.load_program();
  int code = launcher.run();
  std::fflush(stdout);
  return code;
}

}  // namespace lorvane::shell
