#pragma once

// Opening a user's audio file for reading without ever waiting on something
// that is not a regular file (a named pipe or a device with an audio name).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace lorvane::library {

// What a caller says when open_regular refused something that is there but
// is no regular file.
inline constexpr const char* kNotRegularFile = "not a regular file";

// Opens a regular file read-only (symbolic links followed); -1 for anything
// else. The open never blocks, and the type is checked on what was opened.
// On -1, errno holds the system's reason: EISDIR for a folder, 0 for
// anything else that is no regular file.
inline int open_regular(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : 0;
    return -1;
  }
  return fd;
}

}  // namespace lorvane::library
