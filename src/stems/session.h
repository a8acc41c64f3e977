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
// Threads: the stems service's run threads and its warm-up thread; builds of
// both sessions of one Sessions are serialised.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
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
using Session = Mutex<std::shared_ptr<const analysis::onnx::Session>>;
using SharedSession = std::shared_ptr<Session>;

// The process's ONNX Runtime environment (loaded once; a failure is kept).
Result<std::shared_ptr<analysis::onnx::Runtime>> runtime(const core::AppHandle& app);

// The two sessions of the stems service, each built once (a failed build is
// tried again at the next call), and the device the shared one was built
// for. Any thread; the builds of one Sessions never overlap.
class Sessions {
 public:
  // The shared session: graphics path unless a trial marker or the failed
  // marker says otherwise.
  Result<SharedSession> shared(const core::AppHandle& app, const std::filesystem::path& model);
  // The processor-only session: no markers, no provider, the device untouched.
  Result<SharedSession> processor(const core::AppHandle& app, const std::filesystem::path& model);
  // "graphics" or "processor", decided by the first build of the shared
  // session and kept from then on; nothing before it.
  std::optional<std::string> device() const;

 private:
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

  Result<SharedSession> build(const core::AppHandle& app, const std::filesystem::path& model, bool graphics_allowed);
  // Sets the device unless it is decided already.
  void decide(const char* device);

  Slot shared_;
  Slot processor_;
  std::atomic<const char*> device_{nullptr};
  Mutex<bool> building_{HeldAcrossIo{"the session build lock"}, false};  // held for the whole of any build
};

}  // namespace lorvane::stems
