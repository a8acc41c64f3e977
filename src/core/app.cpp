#include "core/app.h"

#include "core/runtime.h"

namespace lorvane::core {

App::App(Paths paths, std::shared_ptr<Runtime> runtime, std::shared_ptr<Frontend> frontend)
    : paths_(std::move(paths)), runtime_(std::move(runtime)), frontend_(std::move(frontend)) {}

Runtime& App::runtime() const { return *runtime_; }

}  // namespace lorvane::core
