#include "library/storage/app_stats.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "library/storage/storage.h"
#include "core/runtime.h"

namespace lorvane::library::storage {

Json Stats::to_json() const {
  return Json{{"cpu", std::isfinite(cpu) ? Json(core::shortest(cpu)) : Json(nullptr)},
              {"memory", memory},
              {"memory_total", memory_total},
              {"disk", disk}};
}

namespace {

// The per-processor lines "cpuN user nice system idle iowait irq softirq steal ...".
std::vector<SystemStats::Times> read_cpu_times() {
  std::vector<SystemStats::Times> out;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0) break;
    if (line.size() < 4 || line[3] < '0' || line[3] > '9') continue;  // the "cpu" sum line
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    std::uint64_t value[8] = {};
    for (auto& v : value) fields >> v;
    SystemStats::Times t;
    for (auto v : value) t.total += v;
    t.busy = t.total - value[3] - value[4];  // less idle and iowait
    out.push_back(t);
  }
  return out;
}

}  // namespace

float SystemStats::usage(const std::vector<Times>& before, const std::vector<Times>& now) {
  if (now.empty()) return NAN;
  double sum = 0;
  for (std::size_t i = 0; i < now.size(); ++i) {
    const Times old = i < before.size() ? before[i] : Times{};
    if (now[i].total <= old.total || now[i].busy < old.busy) continue;
    const double busy = static_cast<double>(now[i].busy - old.busy);
    const double total = static_cast<double>(now[i].total - old.total);
    sum += std::min(100.0, 100.0 * busy / total);
  }
  return static_cast<float>(sum / static_cast<double>(now.size()));
}

void SystemStats::refresh_cpu() {
  auto now = read_cpu_times();
  cpu_ = usage(previous_, now);
  previous_ = std::move(now);
}

void SystemStats::refresh_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  std::uint64_t value = 0, total = 0, available = 0;
  bool have_total = false, have_available = false;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemTotal:") total = value * 1024, have_total = true;
    if (key == "MemAvailable:") available = value * 1024, have_available = true;
    if (have_total && have_available) break;
  }
  total_ = total;
  used_ = have_available && available <= total ? total - available : 0;
}

bool disk_measure_due(const std::optional<Meter>& meter, std::chrono::steady_clock::time_point now) {
  if (!meter || !meter->measured_at) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *meter->measured_at) >= kDiskMeasureEvery;
}

std::uint64_t disk_total(const std::vector<std::filesystem::path>& dirs) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = dirs[j] == dirs[i];
    if (!seen) total += size(dirs[i]).bytes;
  }
  return total;
}

namespace {

// The application's meter, made and registered at the first call; a second
// caller at the same time keeps whichever was registered first.
std::shared_ptr<MeterState> meter_of(const core::AppHandle& app) {
  if (auto kept = app->state<MeterState>()) return kept;
  app->manage(std::make_shared<MeterState>());
  return app->state<MeterState>();
}

}  // namespace

Result<Stats> app_stats(const core::AppHandle& app) {
  const auto state = meter_of(app);
  bool due;
  {
    auto meter = state->meter.lock();
    if (meter.poisoned()) return Failure{kPoisonedLock};
    due = disk_measure_due(*meter, std::chrono::steady_clock::now());
  }

  std::optional<std::uint64_t> measured;
  if (due) {
    // The data, cache and local data directories, in that order; the log
    // directory is not counted. The local data directory is the data
    // directory on Linux (both live in XDG_DATA_HOME), so disk_total counts
    // it once.
    const auto& paths = app->paths();
    std::vector<std::filesystem::path> dirs;
    for (const auto* dir : {&paths.data, &paths.cache, &paths.data})
      if (!dir->empty()) dirs.push_back(*dir);
    // Only the job holds the promise: a job the pool drops breaks it.
    auto result = std::make_shared<std::promise<std::uint64_t>>();
    auto future = result->get_future();
    app->runtime().spawn_blocking([result = std::move(result), dirs = std::move(dirs)] {
      try {
        result->set_value(disk_total(dirs));
      } catch (...) {
        result->set_exception(std::current_exception());
      }
    });
    try {
      measured = future.get();
    } catch (const std::exception& e) {
      return Failure{e.what()};
    }
  }

  Stats stats;
  {
    auto meter = state->meter.lock();
    if (meter.poisoned()) return Failure{kPoisonedLock};
    if (!*meter) meter->emplace();
    Meter& m = **meter;
    if (measured) {
      m.disk = *measured;
      m.measured_at = std::chrono::steady_clock::now();
    }
    m.system.refresh_cpu();
    m.system.refresh_memory();
    stats = Stats{m.system.cpu_usage(), m.system.used_memory(), m.system.total_memory(), m.disk};
  }
  return stats;
}

}  // namespace lorvane::library::storage
