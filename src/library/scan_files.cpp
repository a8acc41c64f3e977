/*
 * Walks a folder tree depth-first with an explicit stack of pending directories and collects the
 * paths whose extension is in the audio list. Each pending directory carries a shared chain of the
 * (device, inode) pairs of its ancestors, so a symbolic link back up the tree is recognised and
 * skipped. file_stamp and stamp_of turn a file's status into the size and time a scan compares,
 * and path_less gives the order the scan sorts the collected paths into, since the walk itself
 * yields them unsorted.
 */
#include "library/scan_files.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "library/library.h"
#include "library/scan.h"

namespace lorvane::library {

namespace {

// All entries are lower case, because is_audio_path lower-cases only the extension before
// comparing, so "FLAC" matches "flac".
constexpr std::array<std::string_view, 9> kAudioExtensions = {"mp3", "wav", "aif",  "aiff", "m4a",
                                                               "aac", "ogg", "flac", "opus"};

// The directories from the scanned folder down to one being listed, so that a
// symbolic link back up the tree is recognised and not walked again.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const Ancestor> parent;
};
using Chain = std::shared_ptr<const Ancestor>;

// Follows parent links up to the scanned root, so the cost grows with the depth of the directory
// being listed.
bool on_chain(const Ancestor* at, dev_t dev, ino_t ino) {
  for (; at; at = at->parent.get())
    if (at->dev == dev && at->ino == ino) return true;
  return false;
}

std::string join(const std::string& dir, const char* name) {
  std::string path;
  path.reserve(dir.size() + 1 + std::strlen(name));
  path = dir;
  // The separator is added only when missing: join("/music", "a.mp3") and join("/music/", "a.mp3")
  // both give "/music/a.mp3".
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace

bool is_audio_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name whose only dot is its first character, such as ".mp3", has no extension here. A name
  // like "song." yields an empty extension, which matches no entry.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view known : kAudioExtensions) {
    if (known.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < ext.size() && same; ++i) {
      char c = ext[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == known[i];
    }
    if (same) return true;
  }
  return false;
}

FileStamp file_stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

FileStamp stamp_of(const struct stat& st) {
  // A modification time at or before the epoch becomes 0, so such times all compare equal.
  return {static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0};
}

Result<std::vector<std::string>> walk(const std::string& root, const Library& library) {
  struct Pending {
    std::string path;
    Chain parent;
  };
  std::vector<std::string> files;
  std::vector<Pending> stack;
  stack.push_back({root, nullptr});
  bool at_root = true;
  while (!stack.empty()) {
    if (library.stopping()) return Failure{kScanStopped};
    Pending dir = std::move(stack.back());
    stack.pop_back();
    DIR* listing = ::opendir(dir.path.c_str());
    struct stat st;
    // The status is read through the listing's own descriptor, so the device and inode belong to
    // the directory actually opened. errno is saved across closedir so that the error reported is
    // the one from fstat.
    if (listing && ::fstat(::dirfd(listing), &st) != 0) {
      const int error = errno;
      ::closedir(listing);
      listing = nullptr;
      errno = error;
    }
    if (!listing) {
      // Only the root's failure ends the walk. at_root is cleared once the root has been listed,
      // so a subdirectory that cannot be opened is just skipped.
      if (at_root) return Failure{system_text(errno)};
      continue;
    }
    at_root = false;
    // Compared only with the ancestors, because this directory's own link is added to the chain
    // afterwards.
    if (on_chain(dir.parent.get(), st.st_dev, st.st_ino)) {
      ::closedir(listing);
      continue;
    }
    auto chain = std::make_shared<const Ancestor>(Ancestor{st.st_dev, st.st_ino, dir.parent});
    while (const dirent* entry = ::readdir(listing)) {
      const char* name = entry->d_name;
      if (name[0] == '.') continue;  // also "." and ".."
      std::string path = join(dir.path, name);
      bool is_dir = false;
      if (entry->d_type == DT_DIR) {
        is_dir = true;
      } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        struct stat target;
        is_dir = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
      }
      if (is_dir) {
        stack.push_back({std::move(path), chain});
      } else if (is_audio_path(name)) {
        files.push_back(std::move(path));
      }
    }
    ::closedir(listing);
  }
  return files;
}

bool path_less(const std::string& a, const std::string& b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end()) return ib != b.end();
  if (ib == b.end()) return false;
  // The separator maps to 0 and every other byte to its value plus one. For example, "a/b" sorts
  // before "a-b" because '/' becomes 0 and '-' becomes 46, so a folder's contents come before
  // sibling names that extend it.
  const int ca = *ia == '/' ? 0 : static_cast<unsigned char>(*ia) + 1;
  const int cb = *ib == '/' ? 0 : static_cast<unsigned char>(*ib) + 1;
  return ca < cb;
}

}  // namespace lorvane::library
