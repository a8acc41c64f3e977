#include "analysis/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

namespace lorvane::analysis {

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The remainder of `limit` once `used` is taken, 0 when it is all taken.
std::uint64_t remainder(std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; }

// "MemAvailable" and "SwapFree" of /proc/meminfo together; unlimited when
// the file cannot be read.
std::uint64_t system_available() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  std::uint64_t value = 0, sum = 0;
  int found = 0;
  while (found < 2 && in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemAvailable:" || key == "SwapFree:") {
      sum += value * 1024;
      ++found;
    }
  }
  return found == 2 ? sum : kUnlimited;
}

// What remains under RLIMIT_AS and RLIMIT_DATA, from the sizes in
// /proc/self/statm (pages: the whole address space; data and stack).
std::uint64_t process_limits() {
  std::uint64_t reach = kUnlimited;
  std::uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  std::ifstream statm("/proc/self/statm");
  if (!(statm >> size >> resident >> shared >> text >> lib >> data)) return reach;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    reach = std::min(reach, remainder(limit.rlim_cur, size * page));
  }
  if (::getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    reach = std::min(reach, remainder(limit.rlim_cur, data * page));
  }
  return reach;
}

// A number in a control group's file, unlimited for "max" or no file.
std::uint64_t group_value(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text == "max") return kUnlimited;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  return end && *end == '\0' ? v : kUnlimited;
}

// What remains under the limit of control group `group` (a path from
// /proc/self/cgroup) and of each group above it, read in `base`; a group that
// is not to be seen there (a container shows its own group as the root) is
// passed over.
std::uint64_t group_walk(const std::string& base, std::string group, const char* limit_file,
                         const char* usage_file) {
  std::uint64_t reach = kUnlimited;
  for (;;) {
    const std::string dir = base + (group == "/" ? std::string() : group);
    const std::uint64_t limit = group_value(dir + "/" + limit_file);
    const std::uint64_t usage = group_value(dir + "/" + usage_file);
    if (limit != kUnlimited && usage != kUnlimited) reach = std::min(reach, remainder(limit, usage));
    if (group == "/") break;
    const auto slash = group.rfind('/');
    group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
  }
  return reach;
}

// What remains under the memory limits of the process's control groups:
// version 2 (memory.max) and version 1 (memory.limit_in_bytes, whose
// "no limit" is a number near 2^63 that never wins).
std::uint64_t group_limits() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::uint64_t reach = kUnlimited;
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    if (group.empty() || group.front() != '/') continue;
    if (line.starts_with("0::")) {
      reach = std::min(reach, group_walk("/sys/fs/cgroup", group, "memory.max", "memory.current"));
    } else if (controllers == "memory") {
      reach = std::min(reach, group_walk("/sys/fs/cgroup/memory", group, "memory.limit_in_bytes",
                                         "memory.usage_in_bytes"));
    }
  }
  return reach;
}

}  // namespace

std::uint64_t memory_within_reach() {
  return std::min({system_available(), process_limits(), group_limits()});
}

}  // namespace lorvane::analysis
