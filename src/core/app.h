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
#include "core/origin.h"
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

// The application handle: directories, web origins, the async runtime, the
// managed state objects by type and the frontend. Shared by every command and
// hook.
//
// Threads: one App is shared by every thread but the render path. paths(),
// origins(), runtime() and frontend() are fixed when it is made; manage(),
// state(), obtain(), start() and emit() may be called from any of them at
// once. shutdown() waits for the services' threads, so it is never called
// from one of them.
class App {
 public:
  App(Paths paths, std::shared_ptr<Runtime> runtime, std::shared_ptr<Frontend> frontend,
      Origins origins = Origins::built_in());

  const Paths& paths() const { return paths_; }
  const Origins& origins() const { return origins_; }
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

  // The managed state object of type T, made by its default constructor and
  // registered on the first call; every caller gets the same one. Any thread.
  template <class T>
  std::shared_ptr<T> obtain() {
    if (auto found = state<T>()) return found;
    auto made = std::make_shared<T>();
    std::unique_lock lock(state_mutex_);
    auto it = state_.emplace(std::type_index(typeid(T)), std::move(made)).first;
    return std::static_pointer_cast<T>(it->second);
  }

  // A service the application stops at quit: a thread, pool or connection
  // that outlives the commands which use it.
  struct Service {
    std::string name;
    // The services it calls while it runs. Each must have started before it,
    // so that it stops before each of them.
    std::vector<std::string> uses;
    // First step of quitting: takes no new work and ends what it waits on
    // (transfers, the desktop), without waiting for its threads. May be empty.
    std::function<void()> close;
    // Second step: stops and joins its threads, writes what it keeps. May be
    // empty.
    std::function<void()> join;
  };

  // Registers a started service. The stop order is the reverse of the start
  // order: shutdown() runs every service's close step, newest first, then
  // every join step, newest first. Throws std::logic_error when the service
  // uses one that has not started (or its name is taken), since that one
  // would stop first. Any thread.
  void start(Service service);
  // The same for a service that only joins; no other service names it.
  void on_shutdown(std::function<void()> join) { start(Service{{}, {}, {}, std::move(join)}); }
  // Stops the started services, as start() says; once. A step that throws is
  // logged and the rest go on. Not from a service's own thread.
  void shutdown();

  // Events to the page; a failure to deliver is ignored. Any thread but the
  // render path.
  void emit(const std::string& event, const Json& payload = nullptr) const {
    forbid_on_render_path("core::App::emit");
    frontend_->emit(event, payload);
  }

 private:
  Paths paths_;
  Origins origins_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<Frontend> frontend_;
  mutable std::shared_mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  mutable std::mutex services_mutex_;
  std::vector<Service> services_;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace lorvane::core
