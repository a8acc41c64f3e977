#pragma once

// The HTTP library's process-wide set-up, as an object: whoever makes
// requests holds one for as long as it may make them. The library counts
// its users; the last one out tears the set-up down.
//
// Threads: any; made and dropped on any thread, also while others run.

namespace lorvane::proxy::http {

class LibraryUse {
 public:
  // Throws std::runtime_error when the library cannot be set up.
  LibraryUse();
  ~LibraryUse();
  LibraryUse(const LibraryUse&) = delete;
  LibraryUse& operator=(const LibraryUse&) = delete;
};

}  // namespace lorvane::proxy::http
