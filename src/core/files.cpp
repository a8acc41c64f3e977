#include "core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/page_thread.h"

namespace lorvane::core {

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Syncs and closes a file this code wrote; 0 or the errno.
int sync_and_close(Fd& file) {
  int error = 0;
  if (::fsync(file.fd) != 0) error = errno;
  if (::close(std::exchange(file.fd, -1)) != 0 && error == 0) error = errno;
  return error;
}

Status rename_and_sync(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Failure{errno_text(errno)};
  return sync_folder_of(to);
}

}  // namespace

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

int write_all(int fd, const void* data, std::size_t size) {
  forbid_on_page_thread("core::write_all");
  auto* at = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing would be repeated for ever: the disk is
    // taken as full.
    if (n == 0) return ENOSPC;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

Status sync_folder_of(const fs::path& path) {
  forbid_on_page_thread("core::sync_folder_of");
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return Failure{errno_text(errno)};
  if (::fsync(dir.fd) != 0 && errno != EINVAL) return Failure{errno_text(errno)};
  return {};
}

Status write_file_safely(const fs::path& target, const std::function<int(int fd)>& fill, const fs::path& temp) {
  forbid_on_page_thread("core::write_file_safely");
  const fs::path tmp = temp.empty() ? fs::path(target.string() + ".tmp") : temp;
  Fd file{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (file.fd < 0) return Failure{errno_text(errno)};
  int error = fill(file.fd);
  if (error == 0) error = sync_and_close(file);
  if (error != 0) {
    ::unlink(tmp.c_str());
    return Failure{errno_text(error)};
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Failure{errno_text(e)};
  }
  return sync_folder_of(target);
}

Status write_file_safely(const fs::path& target, std::string_view bytes, const fs::path& temp) {
  return write_file_safely(target, [bytes](int fd) { return write_all(fd, bytes.data(), bytes.size()); }, temp);
}

Status replace_file_safely(const fs::path& from, const fs::path& to) {
  forbid_on_page_thread("core::replace_file_safely");
  Fd file{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Failure{errno_text(errno)};
  if (const int error = sync_and_close(file)) return Failure{errno_text(error)};
  return rename_and_sync(from, to);
}

}  // namespace lorvane::core
