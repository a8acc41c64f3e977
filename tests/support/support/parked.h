#pragma once

// Whether a thread of this process is asleep in the kernel, read from the
// system's record of each thread's current call: a test that must show a
// call waits (or a thread stays still) looks once the thread sleeps, with no
// guess at how long the wait lasts.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "support/threads.h"

namespace lorvane::test {

// The ids of this process's threads now.
inline std::set<pid_t> thread_ids() {
  std::set<pid_t> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// The system call the thread `tid` of this process sleeps in, or -1 while
// it runs, sleeps outside a call, or has ended.
inline long sleeping_call(pid_t tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string line;
  if (!std::getline(call, line)) return -1;
  std::istringstream fields(line);
  long number = -1;
  if (!(fields >> number)) return -1;  // "running"
  return number;
}

// How often the thread `tid` of this process has been switched out so far
// (each sleep and each preemption counts once); 0 once it has ended.
inline unsigned long long switches_of(pid_t tid) {
  return switches_of_task("/proc/self/task/" + std::to_string(tid));
}

// Whether the thread `tid` sleeps in the call `number` and has not woken
// between two looks at it: a sleep that lasts, not a passing one.
inline bool stays_in_call(pid_t tid, long number) {
  if (sleeping_call(tid) != number) return false;
  const unsigned long long before = switches_of(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing between the looks
  return sleeping_call(tid) == number && switches_of(tid) == before;
}

// A call made on a thread of its own, to show that it waits for what the
// test holds: waits() answers once the call has returned or its thread sleeps
// in a lock, a condition or a join.
class CallOnThread {
 public:
  explicit CallOnThread(std::function<void()> call)
      : thread_([this, call = std::move(call)] {
          tid_.store(::gettid());
          call();
          returned_.store(true);
        }) {}
  ~CallOnThread() { join(); }
  CallOnThread(const CallOnThread&) = delete;
  CallOnThread& operator=(const CallOnThread&) = delete;

  // True when the thread sleeps inside the call; false when the call
  // returned, or neither happened within `limit`.
  bool waits(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (returned_.load()) return false;
      const pid_t tid = tid_.load();
      if (tid != 0 && stays_in_call(tid, SYS_futex)) return !returned_.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool returned() const { return returned_.load(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> returned_{false};
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace lorvane::test
