#pragma once

// The separation model's sessions on the process's one ONNX Runtime
// environment, and the choice of device that survives a crash.
//
// Two marker files in the models folder: "intel-gpu-trial" is written before
// a graphics attempt and removed after its first successful model run
// (separate_song); a trial marker found at the next build means that attempt
// did not survive, and it becomes "intel-gpu-failed": from then on the shared
// session is built for the processor.
//
// Threads: worker threads of separation runs and the warm-up thread; builds
// of both sessions are serialised by BUILDING.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "analysis/onnx/onnx.h"
#include "core/app.h"
#include "core/mutex.h"
#include "core/result.h"

namespace lorvane::stems {

inline constexpr const char* kTrialMarker = "intel-gpu-trial";
inline constexpr const char* kFailedMarker = "intel-gpu-failed";

// A session behind the mutex that each model run holds.
using Session = Mutex<std::shared_ptr<const onnx::Session>>;
using SharedSession = std::shared_ptr<Session>;

// A text set once for the process; later sets are ignored.
class OnceText {
 public:
  // True when this call stored the value.
  bool set(const char* value) {
    const char* none = nullptr;
    return value_.compare_exchange_strong(none, value);
  }
  std::optional<std::string> get() const {
    const char* v = value_.load();
    if (!v) return std::nullopt;
    return std::string(v);
  }

 private:
  std::atomic<const char*> value_{nullptr};
};

// "graphics" or "processor", decided by the first build of the shared session.
inline OnceText DEVICE;

// Held for the whole of any session build.
inline Mutex<bool> BUILDING{HeldAcrossIo{"the session build lock"}, false};

// The process's ONNX Runtime environment (loaded once; a failure is kept).
Result<std::shared_ptr<onnx::Runtime>> runtime(const core::AppHandle& app);

// The shared session: graphics path unless a trial marker or the failed
// marker says otherwise. Built once per process; a failed build is tried
// again at the next call.
Result<SharedSession> session(const core::AppHandle& app, const std::filesystem::path& model);

// The processor-only session: no markers, no provider, DEVICE untouched.
Result<SharedSession> cpu_session(const core::AppHandle& app, const std::filesystem::path& model);

// Command `stems_warm`: builds the shared session on a thread of its own when
// the model file is on disk; never downloads, never fails.
void stems_warm(const core::AppHandle& app);

}  // namespace lorvane::stems
