#pragma once

#include <sys/syscall.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "support/wait.h"

namespace lorvane::test {

// How many threads of this process run under the system name `name`.
inline std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Whether no thread of this process runs under `name`, or none does within
// `within`: a thread just joined may stay listed for a moment while the
// kernel takes it down.
inline bool no_threads_named(const std::string& name,
                             std::chrono::milliseconds within = std::chrono::seconds(1)) {
  return wait_for(within, [&] { return threads_named(name) == 0; });
}

// How often the thread of the /proc task folder `task` has been switched out
// so far (each sleep and each preemption counts once); 0 once it has ended.
inline unsigned long long switches_of_task(const std::filesystem::path& task) {
  unsigned long long sum = 0;
  std::ifstream status(task / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      sum += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return sum;
}

// The same summed over the threads of this process named `name`.
inline unsigned long long switches_of_threads_named(const std::string& name) {
  unsigned long long sum = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    sum += switches_of_task(entry.path());
  }
  return sum;
}

// Whether a thread of this process named `name` is blocked in a futex wait
// on `word`: asleep until someone changes the word and wakes it, whatever
// the time. Read from the system's record of each thread's current call.
inline bool thread_waits_on(const std::string& name, const void* word) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream call(entry.path() / "syscall");
    if (!std::getline(call, line)) continue;
    std::istringstream fields(line);
    long number = -1;
    std::string first;
    if (!(fields >> number >> first) || number != SYS_futex) continue;
    if (std::stoull(first, nullptr, 16) == reinterpret_cast<std::uintptr_t>(word)) return true;
  }
  return false;
}

}  // namespace lorvane::test
