#include "core/realtime.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace lorvane::core {

namespace {

// Initial-exec: reading the mark never allocates, not even on a thread's first
// use, so the test allocator may read it from inside malloc.
__attribute__((tls_model("initial-exec"))) thread_local bool render_path = false;

}  // namespace

void write_error_text(const char* text) noexcept {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool on_render_path() noexcept { return render_path; }

RenderPathScope::RenderPathScope() noexcept : outer_(render_path) { render_path = true; }

RenderPathScope::~RenderPathScope() { render_path = outer_; }

void render_path_violation(const char* what) noexcept {
  write_error_text("render path: ");
  write_error_text(what);
  write_error_text(" called on the render path\n");
  std::abort();
}

}  // namespace lorvane::core
