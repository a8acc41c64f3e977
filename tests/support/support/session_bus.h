#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lorvane::test {

// A private session bus for one test, so that the program under test never
// meets another instance (or a desktop's own bus). Stopped when it goes.
struct SessionBus {
  SessionBus() {
    FILE* f = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    char line[512];
    if (f && fgets(line, sizeof line, f)) address = std::string(line, strcspn(line, "\n"));
    if (f && fgets(line, sizeof line, f)) pid = std::atoi(line);
    if (f) pclose(f);
  }
  ~SessionBus() {
    if (pid > 0) kill(pid, SIGTERM);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  std::string address;
  pid_t pid = 0;
};

}  // namespace lorvane::test
