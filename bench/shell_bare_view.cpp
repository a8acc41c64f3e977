// The reference of the start-up benchmark: a bare GTK window holding a
// WebKitGTK view, nothing else. Its page's first script prints the same line
// as the program's self-test ("LOG first-script-ms <epoch ms>"), then the
// window closes.
//
// The one setting it shares with the program is the rendering policy the
// program chooses for the machine: without a graphics card's render node the
// view composites nothing on a software GL, so that both sides pay the same
// price for drawing and the difference measures only what the program adds.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title>"
    "<script>document.title = 'first-script-ms ' + Date.now();</script>"
    "</head><body></body></html>";

constexpr const char* kPrefix = "first-script-ms ";

bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (!title || std::strncmp(title, kPrefix, std::strlen(kPrefix)) != 0) return;
  std::printf("LOG %s\n", title);
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (!has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_main();
  return 0;
}
