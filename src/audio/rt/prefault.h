#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Memory that a library allocates and then leaves unwritten until its first
// use costs a page fault at that use, one page at a time. On the render
// thread such a fault can wait on the process's memory-map lock, which every
// other thread that maps or unmaps memory (the page's drawing among them)
// takes too. NewMemory notes the process's private anonymous memory before a
// control thread builds something for the render thread, and afterwards has
// the kernel make present every page of the memory that building went into:
// the mappings that came into being meanwhile (large blocks get mappings of
// their own), and the mappings in which pages were written meanwhile (a block
// can reuse heap memory that was freed without ever having been written; the
// building writes at least the start of each of its blocks). Pages already
// present stay as they are, and so do the memory's contents. Not reached: a
// block that reuses, in a mapping where nothing new was written, memory
// whose start was written before and whose rest never was.
//
// Threads: a control thread. Memory that another thread mapped or wrote in
// the meantime is made present too; thread stacks (a mapping right above a
// small inaccessible guard) are left alone, and so are mappings larger than
// kLargestMapping (no heap is that large; a sanitizer's shadow memory is).

namespace lorvane::audio::rt {

inline constexpr std::size_t kLargestMapping = std::size_t{1} << 30;

class NewMemory {
 public:
  // Notes the writable private anonymous memory mapped now, and which of its
  // pages are present.
  NewMemory();

  // Makes the pages of the memory built into since the note present; answers
  // how many bytes it asked for. Silently does nothing where the system
  // cannot do it (a kernel before 5.14, no /proc).
  std::size_t populate() const;

  // A writable private anonymous mapping (heap memory or a block of its
  // own; not a thread stack) and which of its pages were present.
  struct Mapping {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::vector<unsigned char> present;  // a byte a page; empty when not asked
  };
  // Those of this process now, sorted; with their present pages when asked.
  static std::vector<Mapping> mappings(bool with_present_pages);
  // The ranges of `after` to make present: whatever lies outside every
  // mapping of `before`, and every mapping of `after` that overlaps one of
  // `before` in which a page came to be present. Both sorted.
  static std::vector<Mapping> built_into(const std::vector<Mapping>& before, const std::vector<Mapping>& after);

 private:
  std::vector<Mapping> before_;
};

}  // namespace lorvane::audio::rt
