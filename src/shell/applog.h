#pragma once

#include <string>

#include "core/answer.h"
#include "core/app.h"
#include "shell/selftest.h"

namespace lorvane::shell {

using core::Answer;
using core::App;
using core::AppHandle;

// The log and the standard output lines write to files and take a lock: none
// of them runs on the render path (checked in debug and test builds).

// Writes one whole line to standard output, never interleaved with another.
void print_line(const std::string& line);

// Appends the line to app.log in the log directory; echoes it as "APPLOG "
// in self-test mode.
void app_log(const App& app, const std::string& line);
void selftest_log(const std::string& line);
// Prints "SELFTEST " and the report; in self-test mode the program then exits with 0.
void selftest_report(const App& app, const std::string& report);
// Opens https links only, with the system's handler.
Answer open_in_browser(const App& app, const std::string& url);

}  // namespace lorvane::shell
