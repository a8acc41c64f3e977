/*
 * Makes writes and copies crash-safe with POSIX calls. Content goes to a temporary file in the
 * target's folder, is fsynced and closed, renamed into place, and then the folder is fsynced.
 * copy_through_temp serves both public copies. For its whole run it keeps a Note naming its
 * temporary file, which remove_copy_leftovers reads at the next start to delete what a crash left
 * behind. rename_new refuses a taken destination, with fallbacks for file systems that lack
 * RENAME_NOREPLACE.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/page_thread.h"

namespace lorvane::core {

namespace fs = std::filesystem;

namespace {

// Closes a non-negative descriptor on destruction; sync_and_close sets it to -1 first, so the
// descriptor is not closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Syncs and closes a file this code wrote; 0 or the errno.
int sync_and_close(Fd& file) {
  // The descriptor is closed either way. An fsync error takes priority, and a close error is
  // reported only when fsync succeeded.
  int error = 0;
  if (::fsync(file.fd) != 0) error = errno;
  if (::close(std::exchange(file.fd, -1)) != 0 && error == 0) error = errno;
  return error;
}

Status rename_and_sync(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Failure{errno_text(errno)};
  return sync_folder_of(to);
}

constexpr std::string_view kCopyPrefix = ".lorvane-export-";
constexpr std::string_view kCopySuffix = ".part";

// The prefix and suffix alone, with nothing between them, do not count; remove_copy_leftovers
// unlinks only names that pass this test.
bool is_copy_temp(const std::string& name) {
  return name.size() > kCopyPrefix.size() + kCopySuffix.size() && name.starts_with(kCopyPrefix) &&
         name.ends_with(kCopySuffix);
}

}  // namespace

std::string random_hex() {
  std::uint64_t value = 0;
  // On a failed or short getrandom, the clock, the thread id shifted by 40 bits and the process id
  // are mixed instead.
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint64_t>(::gettid()) << 40) ^ static_cast<std::uint64_t>(::getpid());
  }
  // %016llx zero-pads, so the text is always 16 digits plus its terminator.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

namespace {

// The note of one copy's temporary file, in the folder of notes: written
// and synced before the temporary file is made, removed when the copy has
// ended either way. Without a folder, or when the note cannot be written,
// the copy goes on without one.
class Note {
 public:
  Note() = default;
  ~Note() { forget(); }
  Note(const Note&) = delete;
  Note& operator=(const Note&) = delete;

  // Notes `temp` in the folder `notes`, in place of what was noted before.
  void write(const fs::path& notes, const fs::path& temp) {
    // The earlier note goes first, so a Note names at most one temporary file even when the copy
    // retries with a new name.
    forget();
    if (notes.empty()) return;
    std::error_code ec;
    fs::create_directories(notes, ec);
    if (ec) return;
    const fs::path path = notes / random_hex();
    // Stored absolute because remove_copy_leftovers ignores relative paths.
    const std::string text = fs::absolute(temp, ec).native();
    if (ec) return;
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (file.fd < 0) return;
    // path_ is set only after the note, its content and its folder are all synced; on any failure
    // the partial note is unlinked.
    if (write_all(file.fd, text.data(), text.size()) != 0 || sync_and_close(file) != 0 || !sync_folder_of(path)) {
      ::unlink(path.c_str());
      return;
    }
    path_ = path;
  }

 private:
  void forget() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  fs::path path_;
};

// The copy of copy_file_safely and copy_to_new_file: true once in place;
// false when `replace` is off and something is at the destination.
Result<bool> copy_through_temp(const fs::path& source, const fs::path& destination, const fs::path& notes,
                               bool replace) {
  forbid_on_page_thread("core::copy_file_safely");
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Failure{errno_text(errno)};
  struct stat st {};
  // Nothing is copied for a name that is taken; the rename decides in the end.
  if (!replace && ::lstat(destination.c_str(), &st) == 0) return false;
  fs::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  fs::path temp;
  Note note;
  Fd out;
  // Attempts 0 to 8: an EEXIST on the ninth attempt, or any other error at once, ends the copy.
  // Each note is written before its temporary file exists.
  for (int attempt = 0; out.fd < 0; ++attempt) {
    temp = folder / (std::string(kCopyPrefix) + random_hex() + std::string(kCopySuffix));
    note.write(notes, temp);
    out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out.fd < 0 && (errno != EEXIST || attempt == 8)) return Failure{errno_text(errno)};
  }
  int error = 0;
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    if ((error = write_all(out.fd, buffer.data(), static_cast<std::size_t>(n))) != 0) break;
  }
  // The content is on disk before the rename makes it visible under the destination's name.
  if (error == 0) error = sync_and_close(out);
  if (error == 0) {
    if (replace) error = ::rename(temp.c_str(), destination.c_str()) == 0 ? 0 : errno;
    else error = rename_new(temp, destination);
  }
  if (error != 0) {
    ::unlink(temp.c_str());
    // The destination was taken between the lstat and rename_new: the temporary file is removed
    // and the answer is false.
    if (error == EEXIST && !replace) return false;
    return Failure{errno_text(error)};
  }
  // The file is already in place here; only the folder sync failed.
  if (auto synced = sync_folder_of(destination); !synced) return Failure{synced.error()};
  return true;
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
  // EINVAL means the file system cannot sync folders, which counts as synced.
  if (::fsync(dir.fd) != 0 && errno != EINVAL) return Failure{errno_text(errno)};
  return {};
}

Status write_file_safely(const fs::path& target, const std::function<int(int fd)>& fill, const fs::path& temp) {
  forbid_on_page_thread("core::write_file_safely");
  // "queue.json" gives "queue.json.tmp" by default; O_TRUNC overwrites a leftover temporary file
  // from an earlier run.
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
    // errno is saved before unlink can overwrite it.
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
  // Opened only to fsync data that the caller wrote through another descriptor.
  Fd file{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Failure{errno_text(errno)};
  if (const int error = sync_and_close(file)) return Failure{errno_text(error)};
  return rename_and_sync(from, to);
}

int rename_new(const fs::path& from, const fs::path& to) {
  forbid_on_page_thread("core::rename_new");
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL, ENOSYS or EOPNOTSUPP mean the flag or the call is unsupported; other errors, EEXIST
  // among them, are answered as they are.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A file system that cannot refuse a rename: a second name, if it has
  // hard links, then the first goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  // No hard links here: an lstat check, then a plain rename, with a gap between them.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Status copy_file_safely(const fs::path& source, const fs::path& destination, const fs::path& notes) {
  // With replace on, copy_through_temp never answers false, so only failures matter here.
  auto copied = copy_through_temp(source, destination, notes, true);
  if (!copied) return Failure{copied.error()};
  return {};
}

Result<bool> copy_to_new_file(const fs::path& source, const fs::path& destination, const fs::path& notes) {
  return copy_through_temp(source, destination, notes, false);
}

void remove_copy_leftovers(const fs::path& notes) {
  forbid_on_page_thread("core::remove_copy_leftovers");
  std::error_code ec;
  fs::directory_iterator it(notes, ec), end;
  if (ec) return;
  // The paths are gathered before any removal, so the unlinks do not disturb the iteration.
  std::vector<fs::path> found;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    found.push_back(it->path());
  }
  for (const auto& note : found) {
    std::ifstream in(note, std::ios::binary);
    // The whole note is the temporary file's path.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const fs::path temp = text;
    // A note cut short by the crash names no file yet.
    if (temp.is_absolute() && is_copy_temp(temp.filename().string())) ::unlink(temp.c_str());
    ::unlink(note.c_str());
  }
}

}  // namespace lorvane::core
