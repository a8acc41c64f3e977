#pragma once

// Test helpers: temporary directories, a headless application with a
// recording frontend, audio files made with the ffmpeg command, and a way to
// poison the library lock the way a failing holder does.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "library/commands.h"
#include "library/library.h"
#include "core/app.h"
#include "core/runtime.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace lorvane::library::testing {

namespace fs = std::filesystem;

using test::RecordingFrontend;
using test::TempDir;
using test::run_program;

// A headless application whose directories live in a temporary directory.
struct TestApp : test::TestApp {
  explicit TestApp(const fs::path& root) : test::TestApp(root) {}

  // Opens the library and registers it, as the setup step does.
  std::shared_ptr<Library> open() {
    auto opened = Library::open(app);
    if (!opened) throw std::runtime_error("opening the library failed: " + opened.error());
    app->manage(*opened);
    return *opened;
  }

  fs::path database() const { return app->paths().data / kDatabaseFile; }
};

// A fixture with a temporary directory and an application with an open library.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { library = test_app.open(); }

  int known_events() const { return test_app.frontend->count("library-known"); }

  TempDir dir;
  TestApp test_app{dir.path()};
  core::AppHandle& app = test_app.app;
  std::shared_ptr<Library> library;
};

// Poisons the library lock the way the system does: a holder leaves by an
// exception.
inline void poison(Library& library) {
  try {
    auto db = library.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
}

// Holds the thread that is about to read one chosen file (see
// Library::on_file_read) until opened, and tells when one got there. Shared
// with the hook, so that a late reading never finds it gone.
class ReadGate : public std::enable_shared_from_this<ReadGate> {
 public:
  static std::shared_ptr<ReadGate> at(std::string path) { return std::shared_ptr<ReadGate>(new ReadGate(std::move(path))); }

  std::function<void(const std::string&)> hook() {
    return [gate = shared_from_this()](const std::string& path) {
      if (path != gate->path_) return;
      std::unique_lock guard(gate->mutex_);
      gate->reached_ = true;
      gate->changed_.notify_all();
      gate->changed_.wait(guard, [&] { return gate->opened_; });
    };
  }
  bool reached(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return reached_; });
  }
  void open() {
    std::lock_guard guard(mutex_);
    opened_ = true;
    changed_.notify_all();
  }

 private:
  explicit ReadGate(std::string path) : path_(std::move(path)) {}
  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool opened_ = false;
};

// Makes an audio file with ffmpeg from a sine tone of `frames` sample frames
// at `rate` Hz; `extra` goes before the output name (codec, metadata, ...).
inline void make_audio(const fs::path& out, long frames, int rate, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                "-i",
                                "sine=frequency=440:sample_rate=" + std::to_string(rate) +
                                    ",atrim=end_sample=" + std::to_string(frames),
                                "-ac", "1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(out.string());
  ASSERT_EQ(run_program(argv), 0) << "ffmpeg could not make " << out;
  ASSERT_TRUE(fs::is_regular_file(out)) << out;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace lorvane::library::testing
