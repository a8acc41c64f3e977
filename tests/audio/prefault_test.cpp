#include "audio/rt/prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace lorvane::audio::rt {
namespace {

constexpr std::size_t kPages = 64;
// Inaccessible pages between the mappings: more than a thread stack's guard.
constexpr std::size_t kGap = 32;

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Room for three mappings of kPages pages, inaccessible until one is made.
struct Reserve {
  char* at = static_cast<char*>(
      mmap(nullptr, (3 * kPages + 4 * kGap) * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  Reserve() = default;
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;
  ~Reserve() {
    if (at != MAP_FAILED) munmap(at, (3 * kPages + 4 * kGap) * kPage);
  }
  // The i-th mapping, writable, none of its pages written.
  char* make(std::size_t i) {
    char* where = at + (kGap + i * (kPages + kGap)) * kPage;
    return static_cast<char*>(
        mmap(where, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0));
  }
};

std::size_t present(const char* at) {
  std::vector<unsigned char> pages(kPages);
  if (mincore(const_cast<char*>(at), kPages * kPage, pages.data()) != 0) return 0;
  std::size_t n = 0;
  for (unsigned char p : pages) n += p & 1;
  return n;
}

// What a control thread builds goes into mappings made while it builds, and
// into older ones where it writes the start of a block: all their pages are
// made present. Memory it did not touch stays as it was.
TEST(NewMemory, MakesPresentTheMappingsBuiltInto) {
  Reserve reserve;
  ASSERT_NE(reserve.at, MAP_FAILED);
  char* written_into = reserve.make(0);
  char* untouched = reserve.make(1);
  ASSERT_NE(written_into, MAP_FAILED);
  ASSERT_NE(untouched, MAP_FAILED);
  written_into[0] = 1;  // present before the note
  const NewMemory memory;
  char* made = reserve.make(2);
  ASSERT_NE(made, MAP_FAILED);
  written_into[10 * kPage] = 1;
  EXPECT_EQ(present(made), 0u);
  EXPECT_EQ(present(written_into), 2u);

  EXPECT_GE(memory.populate(), 2 * kPages * kPage);
  EXPECT_EQ(present(made), kPages);
  EXPECT_EQ(present(written_into), kPages);
  EXPECT_EQ(present(untouched), 0u);
  EXPECT_EQ(written_into[0], 1);  // the contents stay
  EXPECT_EQ(written_into[10 * kPage], 1);
  EXPECT_EQ(made[5 * kPage], 0);
}

}  // namespace
}  // namespace lorvane::audio::rt
