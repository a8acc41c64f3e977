/*
 * Keeps, per thread, the page mark and the innermost PageThreadRecord; each scope saves the value
 * it found and restores it on leaving, so nesting works. A violation is appended to the innermost
 * record when there is one, and otherwise is written without allocating before aborting.
 */
#include "core/page_thread.h"
#include "core/realtime.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace lorvane::core {

namespace {

thread_local bool page_thread = false;
thread_local PageThreadRecord* record = nullptr;

}  // namespace

bool on_page_thread() noexcept { return page_thread; }

PageThreadScope::PageThreadScope() noexcept : outer_(page_thread) { page_thread = true; }

PageThreadScope::~PageThreadScope() { page_thread = outer_; }

PageThreadRecord::PageThreadRecord() noexcept : outer_(record) { record = this; }

PageThreadRecord::~PageThreadRecord() { record = outer_; }

void page_thread_violation(const char* what, const char* of) noexcept {
  if (record) {
    try {
      record->calls_.push_back(of ? std::string(what) + " of " + of : std::string(what));
      return;
    } catch (...) {
      // Out of memory: ends the program like an unrecorded call.
    }
  }
  // write_error_text does not allocate, so this message still goes out after a failed allocation.
  write_error_text("page thread: ");
  write_error_text(what);
  if (of) {
    write_error_text(" of ");
    write_error_text(of);
  }
  write_error_text(" called on the page's thread\n");
  std::abort();
}

}  // namespace lorvane::core
