#include "audio/rt/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace lorvane::audio::rt {

namespace {

// The largest inaccessible mapping right below a mapping that marks the
// latter as a thread stack.
constexpr std::uintptr_t kLargestGuard = 64 << 10;

std::uintptr_t page_size() { return static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

NewMemory::NewMemory() : before_(mappings(true)) {}

std::vector<NewMemory::Mapping> NewMemory::mappings(bool with_present_pages) {
  std::vector<Mapping> out;
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return out;
  char line[512];
  std::uintptr_t previous_end = 0;
  bool previous_guard = false;
  while (std::fgets(line, sizeof line, maps)) {
    // start-end perms offset dev inode [path]
    std::uintptr_t begin = 0, end = 0;
    char perms[8] = {};
    unsigned long long offset = 0, inode = 0;
    char dev[32] = {};
    int path_at = 0;
    const bool whole = std::strchr(line, '\n') != nullptr;
    const int fields = std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %llx %31s %llu %n", &begin, &end, perms,
                                   &offset, dev, &inode, &path_at);
    // A line longer than the buffer goes on in the next read: skip the rest.
    while (!whole && std::fgets(line, sizeof line, maps) && !std::strchr(line, '\n')) {
    }
    if (fields < 6 || end <= begin) continue;
    const char* path = line + path_at;
    // Private, writable, not backed by a file: the heap has a bracketed name,
    // other anonymous memory none.
    const bool anonymous = inode == 0 && (!whole || *path == '\n' || *path == '\0' ||
                                          std::strncmp(path, "[heap]", 6) == 0);
    const bool stack = previous_guard && previous_end == begin;
    if (perms[0] == 'r' && perms[1] == 'w' && perms[3] == 'p' && anonymous && !stack &&
        end - begin <= kLargestMapping) {
      Mapping m{begin, end, {}};
      if (with_present_pages) {
        m.present.resize((end - begin) / page_size());
        if (mincore(reinterpret_cast<void*>(begin), end - begin, m.present.data()) != 0) m.present.clear();
      }
      out.push_back(std::move(m));
    }
    previous_guard = std::strncmp(perms, "---p", 4) == 0 && end - begin <= kLargestGuard;
    previous_end = end;
  }
  std::fclose(maps);
  std::sort(out.begin(), out.end(), [](const Mapping& a, const Mapping& b) { return a.begin < b.begin; });
  return out;
}

std::vector<NewMemory::Mapping> NewMemory::built_into(const std::vector<Mapping>& before,
                                                      const std::vector<Mapping>& after) {
  std::vector<Mapping> out;
  const std::uintptr_t page = page_size();
  std::size_t i = 0;
  for (const Mapping& m : after) {
    // Skip the old mappings that end before this one starts.
    while (i < before.size() && before[i].end <= m.begin) ++i;
    bool written = false;
    std::uintptr_t at = m.begin;
    std::vector<Mapping> fresh;
    for (std::size_t j = i; j < before.size() && before[j].begin < m.end; ++j) {
      const Mapping& old = before[j];
      if (old.begin > at) fresh.push_back({at, old.begin, {}});
      at = std::max(at, old.end);
      if (written) continue;
      // A page of the overlap that was not present then and is now.
      const std::uintptr_t from = std::max(old.begin, m.begin), to = std::min(old.end, m.end);
      std::vector<unsigned char> now((to - from) / page);
      if (old.present.empty() || mincore(reinterpret_cast<void*>(from), to - from, now.data()) != 0) continue;
      for (std::size_t k = 0; k < now.size() && !written; ++k) {
        written = (now[k] & 1) && !(old.present[(from - old.begin) / page + k] & 1);
      }
    }
    if (at < m.end) fresh.push_back({at, m.end, {}});
    if (written) {
      out.push_back({m.begin, m.end, {}});
    } else {
      out.insert(out.end(), fresh.begin(), fresh.end());
    }
  }
  return out;
}

std::size_t NewMemory::populate() const {
  std::size_t bytes = 0;
  for (const Mapping& m : built_into(before_, mappings(false))) {
    // Unmapped meanwhile, or a kernel without this advice: nothing to do.
    if (madvise(reinterpret_cast<void*>(m.begin), m.end - m.begin, MADV_POPULATE_WRITE) == 0) {
      bytes += m.end - m.begin;
    }
  }
  return bytes;
}

}  // namespace lorvane::audio::rt
