/*
 * Builds audio test fixtures by running the ffmpeg tool as a child process and keeps its output in
 * the fixture folder, so later runs reuse the files. ffmpeg_fixture assembles the command and runs
 * it through run_program into a per-process temporary file, then renames that file into place.
 * ffmpeg_float_output chains these steps and reinterprets the cached raw bytes as floats.
 */
#include "support/audio_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace lorvane::testing {

int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams of the child go to /dev/null, so it neither reads the test's input
  // nor writes into its output.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp searches PATH for argv[0]; a failure to start answers -1, the same as a child
  // ended by a signal.
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other error gives up with -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path fixture_dir() {
  std::filesystem::path dir(LORVANE_FIXTURE_DIR);
  std::filesystem::create_directories(dir);
  return dir;
}

namespace {

std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  // Keeps the extension: ffmpeg picks the container from it.
  return target.parent_path() /
         ("tmp-" + std::to_string(getpid()) + "-" + target.filename().string());
}

}  // namespace

std::filesystem::path ffmpeg_fixture(const std::string& name, const std::vector<std::string>& args) {
  const auto path = fixture_dir() / name;
  // An existing file counts as complete, because a fixture only appears through the final rename.
  if (std::filesystem::exists(path)) return path;
  const auto tmp = temporary_beside(path);
  std::vector<std::string> cmd{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back(tmp.string());
  if (run_program(cmd) != 0) {
    std::filesystem::remove(tmp);
    throw std::runtime_error("ffmpeg could not make " + name);
  }
  // A rename within one folder replaces the target in one step, so a racing process sees either no
  // file or a whole one.
  std::filesystem::rename(tmp, path);
  return path;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<float> ffmpeg_float_output(const std::filesystem::path& file) {
  const auto raw = ffmpeg_fixture(file.filename().string() + ".f32le",
                                  {"-threads", "1", "-i", file.string(), "-f", "f32le"});
  const auto bytes = read_bytes(raw);
  // Trailing bytes that do not fill a float are dropped: 10 bytes give 2 floats, and only 8 bytes
  // are copied.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace lorvane::testing
