#pragma once

// Opening audio files for reading without ever waiting on something that is
// not a regular file (a named pipe or a device with an audio name).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include <taglib/tfilestream.h>

namespace lorvane::library {

// Opens a regular file read-only (symbolic links followed); -1 for anything
// else. The open never blocks, and the type is checked on what was opened.
inline int open_regular(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TagLib stream over an open descriptor that keeps the file's name, so that
// TagLib recognises the format by its extension. Owns the descriptor.
class NamedStream : public TagLib::FileStream {
 public:
  NamedStream(int fd, std::string name) : TagLib::FileStream(fd, true), name_(std::move(name)) {}
  ~NamedStream() override = default;
  TagLib::FileName name() const override { return name_.c_str(); }

 private:
  std::string name_;
};

}  // namespace lorvane::library
