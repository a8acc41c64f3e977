/*
 * Walks the program's data on disk: it measures a tree by recursion with lstat and opendir, lists
 * one directory's entries, removes one entry, and gathers the stem folders' entries. Each
 * directory visited is read whole into a Listing before its children are measured. The chain of
 * Ancestor records on the stack stops a walk that a symbolic link leads back up the tree.
 */
#include "library/storage/storage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <system_error>

namespace lorvane::library::storage {

namespace fs = std::filesystem;

namespace {

// The directories from the measured path down to the one being listed.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  const Ancestor* parent;
};

// Matches by device and inode, not by name, so a link that reaches an ancestor under another path
// is still caught.
bool on_chain(const Ancestor* at, dev_t dev, ino_t ino) {
  for (; at; at = at->parent)
    if (at->dev == dev && at->ino == ino) return true;
  return false;
}

// The names in a directory (symbolic links followed) and its identity; none
// when it cannot be listed.
struct Listing {
  dev_t dev;
  ino_t ino;
  std::vector<std::string> names;
};

std::optional<Listing> list(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  struct stat st;
  // The identity is taken from the opened descriptor, so it belongs to the directory a followed
  // link actually reached.
  if (::fstat(::dirfd(dir), &st) != 0) {
    ::closedir(dir);
    return std::nullopt;
  }
  Listing listing{st.st_dev, st.st_ino, {}};
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    listing.names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return listing;
}

std::string join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Directories are read whole and closed before descending, so that a deep
// tree never holds more than one open directory.
Size measure(const std::string& path, const Ancestor* parent) {
  struct stat st;
  // lstat keeps a link to a file out of the regular case; opendir then fails on it, so it counts
  // nothing, while a link to a directory is listed through.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {static_cast<std::uint64_t>(st.st_size), 1};
  auto listing = list(path);
  if (!listing || on_chain(parent, listing->dev, listing->ino)) return {};
  const Ancestor self{listing->dev, listing->ino, parent};
  Size total;
  for (const auto& name : listing->names) {
    const Size part = measure(join(path, name), &self);
    total.bytes += part.bytes;
    total.files += part.files;
  }
  return total;
}

}  // namespace

std::optional<fs::path> data(const core::App& app, const std::string& name) {
  if (app.paths().data.empty()) return std::nullopt;
  return app.paths().data / name;
}

Size size(const fs::path& path) { return measure(path.native(), nullptr); }

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  if (auto listing = list(dir.native())) {
    for (const auto& name : listing->names) out.push_back(dir / name);
  }
  return out;
}

void remove_entry(const fs::path& entry) {
  std::error_code ec;
  // symlink_status keeps a link to a directory out of remove_all, so only the link itself is
  // removed.
  if (fs::symlink_status(entry, ec).type() == fs::file_type::directory) {
    fs::remove_all(entry, ec);
  } else {
    fs::remove(entry, ec);
  }
}

std::vector<fs::path> stem_entries(const core::App& app) {
  std::vector<fs::path> out;
  if (auto dir = data(app, "stems")) out = entries_of(*dir);
  if (!app.paths().cache.empty()) {
    auto cached = entries_of(app.paths().cache / "stems");
    out.insert(out.end(), cached.begin(), cached.end());
  }
  return out;
}

}  // namespace lorvane::library::storage
