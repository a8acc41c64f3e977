#pragma once

#include <filesystem>
#include <string>

#include "core/answer.h"
#include "core/app.h"
#include "core/worker.h"
#include "shell/selftest.h"

namespace lorvane::shell {

using core::Answer;
using core::App;
using core::AppHandle;

// The log and the standard output lines write to files and take a lock: none
// of them runs on the render path (checked in debug and test builds).

// Writes one whole line to standard output, never interleaved with another.
void print_line(const std::string& line);

// The application log's writer, a managed state object of the application:
// lines are appended to app.log in the log directory on a thread of its own,
// in the order given; the lines that wait together are written at once.
// Nothing waits for the disk but that thread and stop().
//
// Threads: write() from any thread but the render path; stop() once at quit,
// not on the page's thread.
class LogWriter {
 public:
  explicit LogWriter(std::filesystem::path dir);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Hands one line to the thread. After stop(), writes it on the caller's
  // thread instead.
  void write(std::string line);
  // Writes what is left and joins the thread; idempotent.
  void stop();

 private:
  // On the thread: keeps the line, and writes the lines kept once no more
  // wait.
  void take(std::string& line);
  // Appends `text` (whole lines) to the file, opening it (and its folder) first.
  void append(const std::string& text) const;

  const std::filesystem::path dir_;
  std::string kept_;  // touched only on the thread
  core::Worker<std::string> worker_;  // last: its thread starts once the rest is built
};

// Hands the line to the application's LogWriter (without one, the line is
// not kept); echoes it as "APPLOG " in self-test mode.
void app_log(const App& app, const std::string& line);
void selftest_log(const std::string& line);
// Prints "SELFTEST " and the report; in self-test mode the program then exits with 0.
void selftest_report(const App& app, const std::string& report);
// Opens https links only, with the system's handler.
Answer open_in_browser(const App& app, const std::string& url);

}  // namespace lorvane::shell
