#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/runtime.h"
#include "support/temp_dir.h"

namespace lorvane::test {

// A frontend without a window: records what the application sends to the page.
class RecordingFrontend : public core::Frontend {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  bool send_channel(std::uint64_t generation, std::uint64_t id, const Json& value) override {
    if (generation != page.load()) return false;
    std::lock_guard lock(mutex_);
    channel_values_.emplace_back(id, value);
    return true;
  }
  std::uint64_t generation() const override { return page.load(); }
  void exit(int code) override { exit_code.store(code); }
  std::string open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return open_error;
  }

  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [name, payload] : events_) n += name == event;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<std::pair<std::uint64_t, Json>> channel_values() const {
    std::lock_guard lock(mutex_);
    return channel_values_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  std::string open_error;                // what the system's opener answers
  std::atomic<std::uint64_t> page{1};    // the current page load
  std::atomic<int> exit_code{-1};        // the code of the last exit request

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::pair<std::uint64_t, Json>> channel_values_;
  std::vector<std::string> opened_;
};

// A headless application whose directories lie under root (by default a
// temporary directory of its own), talking to the given origins (by default
// the build's).
struct TestApp {
  explicit TestApp(core::Origins origins = core::Origins::built_in())
      : owned_(std::make_unique<TempDir>()), app(make_app(owned_->path(), std::move(origins))) {}
  explicit TestApp(const std::filesystem::path& root, core::Origins origins = core::Origins::built_in())
      : app(make_app(root, std::move(origins))) {}
  // Joins the runtime here, so that it never ends on one of its own threads
  // when a finishing task drops the last reference to the app.
  ~TestApp() { runtime->shutdown(); }
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  std::unique_ptr<TempDir> owned_;
  std::shared_ptr<core::Runtime> runtime = std::make_shared<core::Runtime>(2, 2);
  std::shared_ptr<RecordingFrontend> frontend = std::make_shared<RecordingFrontend>();
  core::AppHandle app;

 private:
  core::AppHandle make_app(const std::filesystem::path& root, core::Origins origins) {
    return std::make_shared<core::App>(core::Paths{root / "data", root / "cache", root / "log"}, runtime, frontend,
                                       std::move(origins));
  }
};

}  // namespace lorvane::test
