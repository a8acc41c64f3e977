/*
 * Keeps the application's directories, origins, runtime and frontend, and a list of started
 * services guarded by a mutex. start() admits a service only if every service it uses has already
 * started, so list order is dependency order. shutdown() takes the list and stops services in
 * reverse: every close step first, then every join step.
 */
#include "core/app.h"

#include "core/runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace lorvane::core {

App::App(Paths paths, std::shared_ptr<Runtime> runtime, std::shared_ptr<Frontend> frontend, Origins origins)
    : paths_(std::move(paths)),
      origins_(std::move(origins)),
      runtime_(std::move(runtime)),
      frontend_(std::move(frontend)) {}

Runtime& App::runtime() const { return *runtime_; }

void App::start(Service service) {
  std::lock_guard lock(services_mutex_);
  auto started = [&](const std::string& name) {
    return std::any_of(services_.begin(), services_.end(), [&](const Service& s) { return s.name == name; });
  };
  // Unnamed services, such as those from on_shutdown(), skip the duplicate check, so several may
  // coexist.
  if (!service.name.empty() && started(service.name)) {
    throw std::logic_error("the service " + service.name + " has already started");
  }
  for (const auto& used : service.uses) {
    if (!started(used)) {
      throw std::logic_error("the service " + service.name + " uses " + used + ", which has not started");
    }
  }
  services_.push_back(std::move(service));
}

namespace {

void run_step(const std::string& name, const std::function<void()>& step) {
  // An empty step is skipped; only a std::exception is caught and logged, so the remaining steps
  // still run.
  if (!step) return;
  try {
    step();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[app] the service %s failed while stopping: %s\n", name.empty() ? "(unnamed)" : name.c_str(),
                 e.what());
  }
}

}  // namespace

void App::shutdown() {
  std::vector<Service> stopping;
  {
    std::lock_guard lock(services_mutex_);
    // Swapping leaves the list empty, so a second shutdown() stops nothing, and steps run without
    // holding the lock.
    stopping.swap(services_);
  }
  for (auto it = stopping.rbegin(); it != stopping.rend(); ++it) run_step(it->name, it->close);
  for (auto it = stopping.rbegin(); it != stopping.rend(); ++it) run_step(it->name, it->join);
}

}  // namespace lorvane::core
