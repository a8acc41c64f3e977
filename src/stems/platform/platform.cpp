/*
 * Supplies the platform-specific parts of stem separation. One function picks the execution
 * provider for the graphics path: CoreML on Apple builds, and elsewhere only when forced by an
 * environment variable. The other lowers the calling thread's scheduling priority.
 */
#include "stems/platform/platform.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace lorvane::stems::platform {

namespace {

analysis::onnx::SessionOptions::Provider coreml() {
  return {"CoreMLExecutionProvider",
          {{"ModelFormat", "NeuralNetwork"}, {"MLComputeUnits", "CPUAndGPU"}, {"RequireStaticInputShapes", "true"}}};
}

}  // namespace

std::optional<analysis::onnx::SessionOptions::Provider> graphics_provider() {
#if defined(__APPLE__)
  return coreml();
#else
  const char* force = std::getenv("LORVANE_STEMS_APPEND_COREML");
  // Only the exact value "1" forces CoreML; any other value, or an unset variable, gives no
  // provider.
  if (force && std::strcmp(force, "1") == 0) return coreml();
  return std::nullopt;
#endif
}

void background_thread() {
  // Per-thread niceness on Linux; failure leaves the thread as it was.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, 10);
}

}  // namespace lorvane::stems::platform
