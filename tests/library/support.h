#pragma once

// Test helpers: temporary directories, a headless application with a
// recording frontend, audio files made with the ffmpeg command, and a way to
// poison the library lock the way a failing holder does.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "library/library.h"
#include "shell/core/app.h"
#include "shell/core/runtime.h"

extern char** environ;

namespace lorvane::library::testing {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lorvane-library-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A frontend without a window that records every event.
class RecordingFrontend : public shell::Frontend {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  bool send_channel(std::uint64_t, std::uint64_t, const Json&) override { return false; }
  std::uint64_t generation() const override { return 1; }
  void exit(int) override {}
  std::string open_url(const std::string&) override { return {}; }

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

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// A headless application whose directories live in a temporary directory.
struct TestApp {
  explicit TestApp(const fs::path& root) : frontend(std::make_shared<RecordingFrontend>()) {
    shell::Paths paths{root / "data", root / "cache", root / "log"};
    app = std::make_shared<shell::App>(paths, std::make_shared<shell::Runtime>(1, 1), frontend);
  }

  // Opens the library and registers it, as the setup step does.
  std::shared_ptr<Library> open() {
    auto opened = Library::open(app);
    if (!opened) throw std::runtime_error("opening the library failed: " + opened.error());
    app->manage(*opened);
    return *opened;
  }

  fs::path database() const { return app->paths().data / kDatabaseFile; }

  std::shared_ptr<RecordingFrontend> frontend;
  shell::AppHandle app;
};

// A fixture with a temporary directory and an application with an open library.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { library = test_app.open(); }

  int known_events() const { return test_app.frontend->count("library-known"); }

  TempDir dir;
  TestApp test_app{dir.path()};
  shell::AppHandle& app = test_app.app;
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

// Runs a program with arguments (no shell), its output discarded; answers its
// exit status.
inline int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
