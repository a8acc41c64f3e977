#pragma once

// Application statistics: the machine's processor and memory use and the disk
// space of the program's own directories.
//
// Threads: app_stats runs on the runtime's workers, several calls at once;
// they share the application's MeterState, whose lock is held across the
// reading of /proc but never across the disk walk.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/app.h"
#include "core/mutex.h"

namespace lorvane::library::storage {

// The answer of `app_stats`.
struct Stats {
  float cpu = 0;                   // percent, the mean over all processors; null in JSON when not finite
  std::uint64_t memory = 0;        // used memory in bytes
  std::uint64_t memory_total = 0;  // installed memory in bytes
  std::uint64_t disk = 0;          // bytes of the application's directories, last measured

  Json to_json() const;
};

// Processor and memory figures of the machine, from /proc. Each refresh of
// the processor use measures against the counters of the previous refresh
// (against the time since boot at the first).
class SystemStats {
 public:
  void refresh_cpu();
  void refresh_memory();

  float cpu_usage() const { return cpu_; }
  std::uint64_t used_memory() const { return used_; }
  std::uint64_t total_memory() const { return total_; }

  // The processor counters of one line of /proc/stat.
  struct Times {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };
  // The mean busy share in percent of each processor between two readings;
  // a processor whose counters did not move counts as idle, no processors at
  // all give NaN.
  static float usage(const std::vector<Times>& before, const std::vector<Times>& now);

 private:
  std::vector<Times> previous_;
  float cpu_ = 0;
  std::uint64_t used_ = 0, total_ = 0;
};

// What app_stats keeps between calls.
struct Meter {
  SystemStats system;
  std::optional<std::chrono::steady_clock::time_point> measured_at;  // when `disk` was stored
  std::uint64_t disk = 0;
};

// The application's meter: managed state, made at its first app_stats call;
// empty until that call has measured.
struct MeterState {
  // Its holder reads the system's counters from /proc.
  Mutex<std::optional<Meter>> meter{HeldAcrossIo{"the statistics meter"}};
};

// The disk is measured again at most once in this many seconds.
inline constexpr std::chrono::seconds kDiskMeasureEvery{30};

// True when app_stats must measure the disk now.
bool disk_measure_due(const std::optional<Meter>& meter, std::chrono::steady_clock::time_point now);

// The bytes under the directories, each path counted once.
std::uint64_t disk_total(const std::vector<std::filesystem::path>& dirs);

// Command `app_stats`. Runs on a runtime worker; the disk walk runs on the
// runtime's blocking pool.
Result<Stats> app_stats(const core::AppHandle& app);

}  // namespace lorvane::library::storage
