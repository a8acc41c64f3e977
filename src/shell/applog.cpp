#include "shell/applog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/realtime.h"

namespace lorvane::shell {

namespace {

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::mutex stdout_mutex;

}  // namespace

void print_line(const std::string& line) {
  core::forbid_on_render_path("shell::print_line");
  std::lock_guard lock(stdout_mutex);
  write_all(STDOUT_FILENO, line + "\n");
}

void app_log(const App& app, const std::string& line) {
  core::forbid_on_render_path("shell::app_log");
  const auto& dir = app.paths().log;
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto file = (dir / "app.log").string();
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    write_all(fd, line + "\n");
    ::close(fd);
  }
  if (selftest_mode()) print_line("APPLOG " + line);
}

void selftest_log(const std::string& line) { print_line("LOG " + line); }

void selftest_report(const App& app, const std::string& report) {
  print_line("SELFTEST " + report);
  if (selftest_mode()) app.frontend().exit(0);
}

Answer open_in_browser(const App& app, const std::string& url) {
  if (url.size() < 8 || url.compare(0, 8, "https://") != 0) {
    return Answer::fail("only https links open outside the app");
  }
  std::string error = app.frontend().open_url(url);
  if (!error.empty()) return Answer::fail(error);
  return Answer::ok();
}

}  // namespace lorvane::shell
