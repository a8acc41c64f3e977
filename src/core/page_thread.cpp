#include "core/page_thread.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace lorvane::core {

namespace {

thread_local bool page_thread = false;
thread_local PageThreadRecord* record = nullptr;

void write_text(const char* text) noexcept {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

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
  write_text("page thread: ");
  write_text(what);
  if (of) {
    write_text(" of ");
    write_text(of);
  }
  write_text(" called on the page's thread\n");
  std::abort();
}

}  // namespace lorvane::core
