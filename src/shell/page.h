#pragma once

// The two halves of the program and what passes between them.
//
// The executable itself is a small launcher that needs only GTK and WebKit: it
// opens the display, starts the web view loading the page, serves the
// interface files and owns the window and the application. Everything else
// (the audio engine, the library, the commands, the menus...) is the program
// module beside the executable, loaded on a thread of its own while the web
// view's processes start, so that its libraries are off the path to the
// page's first script.
//
//   launcher                               module
//   Page (filled in before the load)  -->  start entry (on the loading thread)
//   the page's calls and API requests -->  Program (main thread, queued until
//                                          the module is there)
//
// Both halves are built from the same sources in one build; the entry point's
// name carries the version of these two types.
//
// Threads: the Page is filled in on the main thread before the module loads,
// and its GTK members are used there only; its generation is read from any
// thread. Every call of Program is made on the main thread; the entry point
// runs on the module's loading thread.

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace lorvane::shell {

// The address of the application's own page and of its files.
inline constexpr std::string_view kPagePrefix = "lorvane://localhost/";

// How either half ends the program when it cannot go on: the message on the
// standard error, code 101, nothing else run.
[[noreturn]] inline void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(101);
}

// What the launcher owns. The folders, the application and the view are set
// before the module loads; the window and its menu slot once the application
// has started (main thread only).
struct Page {
  std::filesystem::path data, cache, state;  // the application's folders of the user
  GtkApplication* application = nullptr;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  GtkContainer* menu_slot = nullptr;
  // One more at every start of a page load; read from any thread.
  std::atomic<std::uint64_t> generation{0};
  // The listening socket of the page's media origin on 127.0.0.1 (-1 when
  // there is none), its port and the run's secret (see media_origin.h). The
  // module takes the socket over when it starts.
  int media_socket = -1;
  std::uint16_t media_port = 0;
  std::string media_secret;
};

// What the module does for the launcher. Every call on the main thread.
class Program {
 public:
  virtual ~Program() = default;
  // First of all, once, when the launcher takes the module: from here until
  // finish(), the main thread runs as the page's thread, and the module's
  // checks of blocking calls there hold (core/page_thread.h).
  virtual void attached() = 0;
  // Once, when the module is there and the window exists (in either order);
  // the window is still hidden.
  virtual void window_ready() = 0;
  // A call of the page, sent during page load `generation`; the reply is
  // answered later or now (the callee takes its own references).
  virtual void message(JSCValue* value, WebKitScriptMessageReply* reply, std::uint64_t generation) = 0;
  // A lorvane-api request (the callee takes its own reference).
  virtual void api_request(WebKitURISchemeRequest* request) = 0;
  // A page load has started (the generation has already moved on).
  virtual void load_started() = 0;
  // Ends the event loop with this exit code.
  virtual void exit(int code) = 0;
  // The exit path after the event loop; answers the process's exit code.
  virtual int finish(int status) = 0;
};

// The module's entry point: makes the program on the calling thread (not the
// main thread, and nothing there touches GTK). A failure ends the process
// with code 101 and the reason on standard error.
using StartProgram = Program* (*)(Page* page);
inline constexpr const char* kStartProgramSymbol = "lorvane_start_program_3";
// The file of the module, in the executable's folder.
inline constexpr const char* kProgramModuleFile = "liblorvane_program.so";

// Whether a view shows the application's own page.
inline bool shows_own_page(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && std::string_view(uri).substr(0, kPagePrefix.size()) == kPagePrefix;
}

// Opens a link with the system's handler; empty when done, else the reason.
inline std::string open_with_system(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error && error->message ? error->message : "the link could not be opened";
  if (error) g_error_free(error);
  return text;
}

}  // namespace lorvane::shell
