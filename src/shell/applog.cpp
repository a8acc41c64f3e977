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

LogWriter::LogWriter(std::filesystem::path dir) : dir_(std::move(dir)) {
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() { stop(); }

void LogWriter::write(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      inbox_.push_back(std::move(line));
      changed_.notify_one();
      return;
    }
  }
  append({std::move(line)});
}

void LogWriter::stop() {
  std::lock_guard joining(joining_);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void LogWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !inbox_.empty(); });
    if (inbox_.empty()) return;
    std::vector<std::string> lines;
    lines.swap(inbox_);
    lock.unlock();
    append(lines);
    lock.lock();
  }
}

void LogWriter::append(const std::vector<std::string>& lines) const {
  if (dir_.empty() || lines.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  const auto file = (dir_ / "app.log").string();
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string text;
  for (const auto& line : lines) text += line + "\n";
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
