/*
 * Writes whole lines to standard output under one lock, and appends application log lines to
 * app.log through a worker thread. LogWriter::write posts each line to the worker, whose take()
 * gathers lines while more are waiting and then hands the batch to append(), which opens the file
 * for each batch. Once the worker refuses a line, write() appends it on the caller's thread.
 */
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

// Repeats until every byte is written, retrying on EINTR; any other error drops the rest of the
// text without a report.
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

LogWriter::LogWriter(std::filesystem::path dir)
    : dir_(std::move(dir)), worker_("log", [this](std::string& line) { take(line); }) {}

LogWriter::~LogWriter() { stop(); }

// A refused post, as after stop(), leaves the line to be appended here.
void LogWriter::write(std::string line) {
  if (worker_.post(line)) return;
  append(line + "\n");
}

void LogWriter::stop() { worker_.stop(true); }

void LogWriter::take(std::string& line) {
  kept_ += line;
  kept_ += '\n';
  // A steady stream is still written in pieces of bounded size.
  if (kept_.size() < (64u << 10) && worker_.waiting() > 0) return;
  append(kept_);
  kept_.clear();
}

void LogWriter::append(const std::string& text) const {
  // An empty dir_ keeps no log; the folder is created again for each batch, so a removed log
  // folder or file comes back.
  if (dir_.empty() || text.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  const auto file = (dir_ / "app.log").string();
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, text);
  ::close(fd);
}

void app_log(const App& app, const std::string& line) {
  core::forbid_on_render_path("shell::app_log");
  if (auto writer = app.state<LogWriter>()) writer->write(line);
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
