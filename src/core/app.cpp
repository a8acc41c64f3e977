#include "core/app.h"

#include "core/runtime.h"

#include <cstdio>
#include <exception>

namespace lorvane::core {

App::App(Paths paths, std::shared_ptr<Runtime> runtime, std::shared_ptr<Frontend> frontend)
    : paths_(std::move(paths)), runtime_(std::move(runtime)), frontend_(std::move(frontend)) {}

Runtime& App::runtime() const { return *runtime_; }

void App::shutdown() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(shutdown_mutex_);
    stops.swap(shutdown_);
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[app] a service failed while stopping: %s\n", e.what());
    }
  }
}

}  // namespace lorvane::core
