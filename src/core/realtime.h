#pragma once

// The render path's mark. The audio engine's render loop and its two device
// feeds run with the calling thread marked; whatever may block, allocate or
// wait on another thread (the program's mutex, the runtime's spawn, the
// application log, events to the page) asks whether it runs there and, in
// debug and test builds (LORVANE_RT_GUARD), ends the program with a message
// naming itself. A test then catches a blocking call on the render path that
// a review would miss.
//
//   void render(...) noexcept {
//     core::RenderPathScope render_path;  // marked until the end of the scope
//     ...
//   }
//
// Threads: every function here only touches the calling thread's own mark.

namespace lorvane::core {

// True while the calling thread runs on the render path.
bool on_render_path() noexcept;

// Marks the calling thread as on the render path while it lives; the mark it
// found comes back when it goes, so scopes may nest.
class RenderPathScope {
 public:
  RenderPathScope() noexcept;
  ~RenderPathScope();
  RenderPathScope(const RenderPathScope&) = delete;
  RenderPathScope& operator=(const RenderPathScope&) = delete;

 private:
  bool outer_;
};

// Writes text to standard error without allocating (for messages made just
// before aborting).
void write_error_text(const char* text) noexcept;

// Writes "render path: <what> called on the render path" to standard error
// without allocating, and aborts.
[[noreturn]] void render_path_violation(const char* what) noexcept;

// True in builds that check the render path (debug and test builds).
#ifdef LORVANE_RT_GUARD
inline constexpr bool kRenderPathChecked = true;
#else
inline constexpr bool kRenderPathChecked = false;
#endif

// Aborts with a message when called on the render path, in builds that check
// it; nothing in the others.
inline void forbid_on_render_path([[maybe_unused]] const char* what) noexcept {
#ifdef LORVANE_RT_GUARD
  if (on_render_path()) render_path_violation(what);
#endif
}

}  // namespace lorvane::core
