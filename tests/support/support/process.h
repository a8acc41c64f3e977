#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" char** environ;

namespace lorvane::test {

// A child process with its standard output and error in files.
struct Process {
  pid_t pid = -1;
  std::filesystem::path out, err;

  // Waits up to timeout for the exit; answers the exit code (128 + signal when
  // killed), or none when it is still running.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool running() {
    if (pid <= 0) return false;
    return waitpid(pid, nullptr, WNOHANG) == 0;
  }

  ~Process() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Adds the sanitizer run-time options (and so the leak suppressions) of this
// test to a child's environment: a sanitizer build's program reads them too.
// A child records whole stacks of its allocations: the web view's EGL driver
// (built without frame pointers, and unloaded before the leak check) keeps
// an X display that it never frees, and only a whole stack reaches the
// suppressed WebKit frames above it.
inline void pass_sanitizer_options(std::vector<std::string>& env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = getenv(name)) {
      std::string value = v;
      if (std::string_view(name) == "ASAN_OPTIONS") value += ":fast_unwind_on_malloc=0";
      env.push_back(std::string(name) + "=" + value);
    }
  }
}

// `death_signal` reaches the child when the test ends without stopping it.
// The child leads a process group of its own; with `own_session`, a session
// of its own as well, as a desktop's services run. A kernel that groups
// threads by session (its automatic grouping) shares the processor between
// sessions first and only then between the threads of each: a server in the
// test's session waits behind the test's own busy threads whenever their
// session has had its share.
inline Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::filesystem::path& out, const std::filesystem::path& err,
                     int death_signal = SIGKILL, bool own_session = false) {
  Process p;
  p.out = out;
  p.err = err;
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  p.pid = fork();
  if (p.pid == 0) {
    // The child ends with the test even when the test is killed (a timeout):
    // a recorder left behind would fill the disk.
    prctl(PR_SET_PDEATHSIG, death_signal);
    if (getppid() != parent) _exit(127);
    if (own_session) {
      setsid();
    } else {
      setpgid(0, 0);
    }
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  return p;
}

// Runs a program with arguments (no shell), its output discarded; answers its
// exit status, or -1 when it could not run or was killed.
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

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) out.push_back(line);
  return out;
}

}  // namespace lorvane::test
