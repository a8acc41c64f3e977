#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/core/app.h"

namespace lorvane::test {

// A frontend without a window: records what the application sends to the page.
class RecordingFrontend : public shell::Frontend {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, payload);
  }
  bool send_channel(std::uint64_t generation, std::uint64_t id, const Json& value) override {
    if (generation != page.load()) return false;
    std::lock_guard lock(mutex);
    channel_values.emplace_back(id, value);
    return true;
  }
  std::uint64_t generation() const override { return page.load(); }
  void exit(int code) override { exit_code.store(code); }
  std::string open_url(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    return open_error;
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::pair<std::uint64_t, Json>> channel_values;
  std::vector<std::string> opened;
  std::string open_error;
  std::atomic<std::uint64_t> page{1};
  std::atomic<int> exit_code{-1};
};

// A fresh temporary folder, removed with its contents at the end of the test.
struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lorvane-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// A headless application over a temporary folder.
struct TestApp {
  TestApp()
      : runtime(std::make_shared<shell::Runtime>(2, 2)),
        frontend(std::make_shared<RecordingFrontend>()),
        app(std::make_shared<shell::App>(shell::Paths{dir.path / "data", dir.path / "cache", dir.path / "log"},
                                         runtime, frontend)) {}
  TempDir dir;
  // Held here too, so that the runtime always ends on the test's thread, even
  // when a finishing task drops the last reference to the app.
  std::shared_ptr<shell::Runtime> runtime;
  std::shared_ptr<RecordingFrontend> frontend;
  shell::AppHandle app;
};

}  // namespace lorvane::test
