#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/realtime.h"

// The page's thread's mark. The GTK main thread runs the page: its commands,
// its callbacks, its window. Whatever may wait on the disk, the network,
// D-Bus, a device, another thread or a lock a worker holds across such waits
// (our file-writing helpers, SQLite statements, Runtime::block_on, joins,
// sleeps, opening and closing the audio outputs, synchronous D-Bus calls,
// Mutex::lock of a mutex declared HeldAcrossIo) asks whether it runs on the
// marked thread and, in debug and test builds (LORVANE_RT_GUARD), ends the
// program with a message naming itself. A frozen window then shows up as a
// failed test rather than as a stall on a slow machine. Posting to a worker,
// emitting an event and sending on a channel only queue: they may run there.
//
//   void dispatch(...) {
//     core::PageThreadScope page_thread;  // marked until the end of the scope
//     ...
//   }
//
// The program marks the main thread from the moment it takes over the page
// until its event loop has ended; the dispatcher marks whichever thread runs
// a command's main-thread part.
//
// A test that wants every blocking call of a piece of code, rather than the
// first one's abort, holds a PageThreadRecord on the marked thread: the calls
// are then written down and go on.
//
// Threads: every function here only touches the calling thread's own mark.

namespace lorvane::core {

// True while the calling thread runs as the page's thread.
bool on_page_thread() noexcept;

// Marks the calling thread as the page's thread while it lives; the mark it
// found comes back when it goes, so scopes may nest.
class PageThreadScope {
 public:
  PageThreadScope() noexcept;
  ~PageThreadScope();
  PageThreadScope(const PageThreadScope&) = delete;
  PageThreadScope& operator=(const PageThreadScope&) = delete;

 private:
  bool outer_;
};

// While it lives, a blocking call on the calling thread's page mark is
// written down here instead of ending the program. For tests that list
// every such call of a command.
class PageThreadRecord {
 public:
  PageThreadRecord() noexcept;
  ~PageThreadRecord();
  PageThreadRecord(const PageThreadRecord&) = delete;
  PageThreadRecord& operator=(const PageThreadRecord&) = delete;

  // The names of the blocking calls made so far, in order.
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  friend void page_thread_violation(const char* what, const char* of) noexcept;
  PageThreadRecord* outer_;
  std::vector<std::string> calls_;
};

// Writes "page thread: <what> called on the page's thread" to standard error
// and aborts; under a PageThreadRecord, writes the name down and returns.
// `of`, when given, names what the call is made on: "<what> of <of>".
void page_thread_violation(const char* what, const char* of = nullptr) noexcept;

// Aborts with a message when called on the page's thread, in builds that
// check it; nothing in the others.
inline void forbid_on_page_thread([[maybe_unused]] const char* what,
                                  [[maybe_unused]] const char* of = nullptr) noexcept {
#ifdef LORVANE_RT_GUARD
  if (on_page_thread()) page_thread_violation(what, of);
#endif
}

// Sleeps the calling thread, which is then neither the page's thread nor on
// the render path (ends a build that checks, as above).
template <class Rep, class Period>
void sleep_for(std::chrono::duration<Rep, Period> duration) {
  forbid_on_render_path("core::sleep_for");
  forbid_on_page_thread("core::sleep_for");
  std::this_thread::sleep_for(duration);
}

}  // namespace lorvane::core
