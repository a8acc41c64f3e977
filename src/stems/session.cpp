/*
 * Builds and caches the separation model's two sessions on the shared ONNX Runtime environment.
 * shared() and processor() both go through build(), which returns a cached slot, otherwise takes
 * the build lock, checks the slot again, loads the model and stores it. For the shared session
 * only, the models folder's markers pick the device: a failed marker means processor, otherwise a
 * trial marker is written and the graphics provider is used.
 */
#include "stems/session.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "stems/platform/platform.h"
#include "stems/stems.h"

namespace lorvane::stems {

namespace {

namespace fs = std::filesystem;

// The execution-provider selection policy every options object starts with.
constexpr int kSelectionPolicy = 5;

bool present(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Result<std::shared_ptr<analysis::onnx::Runtime>> runtime(const core::AppHandle& app) {
  return analysis::onnx::Runtime::shared(*app);
}

Result<SharedSession> Sessions::shared(const core::AppHandle& app, const fs::path& model) {
  return build(app, model, true);
}

Result<SharedSession> Sessions::processor(const core::AppHandle& app, const fs::path& model) {
  return build(app, model, false);
}

std::optional<std::string> Sessions::device() const {
  const char* v = device_.load();
  if (!v) return std::nullopt;
  return std::string(v);
}

void Sessions::decide(const char* device) {
  const char* none = nullptr;
  // Only replaces a null pointer, so the first build's decision stays for the process.
  device_.compare_exchange_strong(none, device);
}

Result<SharedSession> Sessions::build(const core::AppHandle& app, const fs::path& model, bool graphics_allowed) {
  Slot& slot = graphics_allowed ? shared_ : processor_;
  if (auto s = slot.get()) return s;
  auto building = building_.lock();
  if (building.poisoned()) return Failure{kPoisonedLock};
  // Another thread may have finished the same build while this one waited for the lock.
  if (auto s = slot.get()) return s;

  auto rt = runtime(app);
  if (!rt) return Failure{rt.error()};
  analysis::onnx::SessionOptions options;
  options.selection_policy = kSelectionPolicy;
  options.threads = analysis::onnx::inference_threads();

  if (graphics_allowed) {
    auto models = folder(app, "models");
    if (!models) return Failure{models.error()};
    const fs::path trial = *models / kTrialMarker, failed = *models / kFailedMarker;
    // A trial marker left from an earlier build means that graphics attempt never reached a
    // successful model run.
    if (present(trial)) (void)std::rename(trial.c_str(), failed.c_str());
    if (present(failed)) {
      decide("processor");
    } else {
      { std::ofstream(trial, std::ios::binary); }
      decide("graphics");
      options.provider = platform::graphics_provider();
    }
  }
  auto loaded = (*rt)->load(model, options);
  if (!loaded) return Failure{loaded.error()};
  auto session = std::make_shared<Session>(std::shared_ptr<const analysis::onnx::Session>(*loaded));
  slot.put(session);
  return session;
}

}  // namespace lorvane::stems
