#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/realtime.h"

namespace lorvane::core {

// The async runtime (core/runtime.h). Units that spawn tasks include that
// header themselves; the handle alone does not pull the runtime's headers in.
class Runtime;

// The per-user directories of the application identifier.
struct Paths {
  std::filesystem::path data;   // application data: library, downloads, models, stems
  std::filesystem::path cache;  // application cache: kept song copies
  std::filesystem::path log;    // application log: app.log
};

// What the application needs of the window that shows the interface. The real
// one is the web view; tests install their own.
class Frontend {
 public:
  virtual ~Frontend() = default;
  // Sends an event to every listener of the page. Any thread.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // The same with the payload already written as compact UTF-8 JSON text,
  // which the frontend passes on as it stands. Any thread.
  virtual void emit_text(const std::string& event, std::shared_ptr<const std::string> payload) {
    emit(event, parse_json(*payload));
  }
  // Sends a value on a channel of the page load `generation`. Any thread.
  // False when that page load is gone.
  virtual bool send_channel(std::uint64_t generation, std::uint64_t id, const Json& value) = 0;
  // The number of the current page load.
  virtual std::uint64_t generation() const = 0;
  // Asks the application to leave its event loop with this exit code. Any thread.
  virtual void exit(int code) = 0;
  // Opens an https address with the system's handler for web links.
  // Answers an empty text on success, else the system's error text.
  virtual std::string open_url(const std::string& url) = 0;
};

// The application handle: directories, the async runtime, the managed state
// objects by type and the frontend. Shared by every command and hook.
class App {
 public:
  App(Paths paths, std::shared_ptr<Runtime> runtime, std::shared_ptr<Frontend> frontend);

  const Paths& paths() const { return paths_; }
  Runtime& runtime() const;
  Frontend& frontend() const { return *frontend_; }

  // Registers a managed state object; one of each type, for the life of the app.
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::unique_lock lock(state_mutex_);
    state_.emplace(std::type_index(typeid(T)), std::move(object));
  }

  // The managed state object of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> state() const {
    std::shared_lock lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Registers how a service is stopped and joined at quit. shutdown() runs
  // these newest first, so a service registered after those it uses stops
  // before them.
  void on_shutdown(std::function<void()> stop) {
    std::lock_guard lock(shutdown_mutex_);
    shutdown_.push_back(std::move(stop));
  }
  // Stops the registered services, newest first; once. Not from a service's
  // own thread.
  void shutdown();

  // Events to the page; a failure to deliver is ignored. Any thread but the
  // render path.
  void emit(const std::string& event, const Json& payload = nullptr) const {
    forbid_on_render_path("core::App::emit");
    frontend_->emit(event, payload);
  }

 private:
  Paths paths_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<Frontend> frontend_;
  mutable std::shared_mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  std::mutex shutdown_mutex_;
  std::vector<std::function<void()>> shutdown_;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace lorvane::core
