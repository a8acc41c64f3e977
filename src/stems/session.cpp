#include "stems/session.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>

#include "analysis/models.h"
#include "stems/platform.h"
#include "stems/stems.h"

namespace lorvane::stems {

namespace {

namespace fs = std::filesystem;

// The execution-provider selection policy every options object starts with.
constexpr int kSelectionPolicy = 5;

// One built session, read without waiting for a build.
class Slot {
 public:
  SharedSession get() const {
    std::lock_guard lock(mutex_);
    return session_;
  }
  void put(SharedSession s) {
    std::lock_guard lock(mutex_);
    session_ = std::move(s);
  }

 private:
  mutable std::mutex mutex_;
  SharedSession session_;
};

Slot& shared_slot() {
  static Slot slot;
  return slot;
}
Slot& cpu_slot() {
  static Slot slot;
  return slot;
}

bool present(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

Result<SharedSession> build(const core::AppHandle& app, const fs::path& model, bool graphics_allowed) {
  Slot& slot = graphics_allowed ? shared_slot() : cpu_slot();
  if (auto s = slot.get()) return s;
  auto building = BUILDING.lock();
  if (building.poisoned()) return Failure{kPoisonedLock};
  if (auto s = slot.get()) return s;

  auto rt = runtime(app);
  if (!rt) return Failure{rt.error()};
  onnx::SessionOptions options;
  options.selection_policy = kSelectionPolicy;
  options.threads = onnx::inference_threads();

  if (graphics_allowed) {
    auto models = folder(app, "models");
    if (!models) return Failure{models.error()};
    const fs::path trial = *models / kTrialMarker, failed = *models / kFailedMarker;
    if (present(trial)) (void)std::rename(trial.c_str(), failed.c_str());
    if (present(failed)) {
      DEVICE.set("processor");
    } else {
      { std::ofstream(trial, std::ios::binary); }
      DEVICE.set("graphics");
      options.provider = platform::graphics_provider();
    }
  }
  auto loaded = (*rt)->load(model, options);
  if (!loaded) return Failure{loaded.error()};
  auto session = std::make_shared<Session>(std::shared_ptr<const onnx::Session>(*loaded));
  slot.put(session);
  return session;
}

}  // namespace

Result<std::shared_ptr<onnx::Runtime>> runtime(const core::AppHandle&) { return onnx::Runtime::shared(); }

Result<SharedSession> session(const core::AppHandle& app, const fs::path& model) { return build(app, model, true); }

Result<SharedSession> cpu_session(const core::AppHandle& app, const fs::path& model) {
  return build(app, model, false);
}

void stems_warm(const core::AppHandle& app) {
  auto dir = models::folder(app);
  if (!dir) return;
  const fs::path model = *dir / std::string(models::SEPARATION);
  if (!present(model)) return;
  try {
    std::thread([app, model] {
      platform::background_thread();
      try {
        (void)session(app, model);
      } catch (const std::exception& e) {
        // The first separation builds the session itself, and says why not.
        std::fprintf(stderr, "[stems] preparing the separation: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[stems] preparing the separation failed\n");
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the first separation builds the session itself.
  }
}

}  // namespace lorvane::stems
