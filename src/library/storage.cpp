/*
 * Measures and clears the application's stored data by kind: downloads, stems, analysis rows in
 * the library's database, and models. storage_usage() totals bytes and items for each kind by
 * walking directories and counting analysis rows under the library's read lock; storage_clear()
 * removes one kind. The walk follows symbolic links to directories but tracks the device and inode
 * of every directory on the current path, so a link back to an ancestor ends that branch. Only
 * regular files add bytes; a link to a file adds nothing, because lstat sees a link and opening it
 * as a directory fails.
 */
#include "library/storage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <system_error>

#include "core/answer.h"
#include "library/registry.h"

namespace lorvane::storage {

namespace fs = std::filesystem;

namespace {

// The directories from the measured path down to the one being listed.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  const Ancestor* parent;
};

// Walks up the parent pointers; true when the directory is already on the path from the measured
// root.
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
  // opendir follows symbolic links, and fstat on the opened descriptor gives the identity of what
  // was actually opened.
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  struct stat st;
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
  // "a/" and "b" give "a/b", with no doubled slash.
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Directories are read whole and closed before descending, so that a deep
// tree never holds more than one open directory.
Size measure(const std::string& path, const Ancestor* parent) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {static_cast<std::uint64_t>(st.st_size), 1};
  auto listing = list(path);
  // Anything that cannot be listed as a directory, or a directory already on the current path,
  // counts zero.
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

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  if (auto listing = list(dir.native())) {
    for (const auto& name : listing->names) out.push_back(dir / name);
  }
  return out;
}

// A directory is removed with all it holds, anything else (a symbolic link to
// a directory included) as a file. Failures are ignored.
void remove_entry(const fs::path& entry) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a directory is removed as a link and its
  // target is left alone.
  if (fs::symlink_status(entry, ec).type() == fs::file_type::directory) {
    fs::remove_all(entry, ec);
  } else {
    fs::remove(entry, ec);
  }
}

}  // namespace

std::optional<fs::path> data(const core::App& app, const std::string& name) {
  // An empty data path answers none, and callers then skip that kind.
  if (app.paths().data.empty()) return std::nullopt;
  return app.paths().data / name;
}

Size size(const fs::path& path) { return measure(path.native(), nullptr); }

std::vector<fs::path> stem_entries(const core::App& app) {
  std::vector<fs::path> out;
  if (auto dir = data(app, "stems")) out = entries_of(*dir);
  if (!app.paths().cache.empty()) {
    auto cached = entries_of(app.paths().cache / "stems");
    out.insert(out.end(), cached.begin(), cached.end());
  }
  return out;
}

Result<std::vector<Usage>> storage_usage(const core::AppHandle& app, library::Library& library) {
  // Every kind starts at zero and is returned in this fixed order.
  Usage downloads{"downloads", 0, 0}, stems{"stems", 0, 0}, analysis{"analysis", 0, 0}, models{"models", 0, 0};
  const auto downloads_dir = data(*app, "downloads");
  if (downloads_dir) downloads.bytes = size(*downloads_dir).bytes;

  for (const auto& entry : stem_entries(*app)) {
    stems.bytes += size(entry).bytes;
    // Bytes count every stem entry, but items count only those ending in ".htdemucs".
    if (entry.extension() == ".htdemucs") ++stems.items;
  }

  {
    // Scoped so that the read lock is let go before the models tree is walked.
    auto db = library.read();
    if (db.poisoned()) return Failure{kPoisonedLock};
    // COALESCE turns the NULL sum of an empty table into 0, so an empty table reads as (0, 0).
    auto stmt = db->prepare("SELECT COALESCE(SUM(LENGTH(data)), 0), COUNT(*) FROM analysis");
    if (!stmt) return Failure{stmt.error()};
    auto row = stmt->step();
    if (!row) return Failure{row.error()};
    if (!*row) return Failure{library::sql::kNoRows};
    auto bytes = stmt->integer(0);
    auto items = stmt->integer(1);
    // Negative values are refused before the cast to unsigned.
    if (!bytes || !items || *bytes < 0 || *items < 0) return Failure{"the analysis sizes cannot be read"};
    analysis.bytes = static_cast<std::uint64_t>(*bytes);
    analysis.items = static_cast<std::uint64_t>(*items);
  }

  if (auto dir = data(*app, "models")) {
    const Size measured = size(*dir);
    models.bytes = measured.bytes;
    models.items = measured.files;
  }

  if (downloads_dir) {
    // Only top-level entries ending in ".mp3" count as items, while the bytes cover the whole
    // tree.
    for (const auto& entry : entries_of(*downloads_dir))
      if (entry.extension() == ".mp3") ++downloads.items;
  }

  return std::vector<Usage>{downloads, stems, analysis, models};
}

Status storage_clear(const core::AppHandle& app, const std::string& kind) {
  if (kind == "stems") {
    // Entries in both stems directories go first, then the library forgets the stems; removal
    // failures are ignored and the answer is success.
    for (const auto& entry : stem_entries(*app)) remove_entry(entry);
    library::forget_all_stems(app);
    return {};
  }
  if (kind == "models") {
    if (auto dir = data(*app, "models")) {
      std::error_code ec;
      fs::remove_all(*dir, ec);
    }
    return {};
  }
  if (kind == "analysis") {
    library::forget_all_analysis(app);
    return {};
  }
  if (kind == "downloads") {
    auto clearer = app->state<DownloadsClearer>();
    // Without a registered clearer holding a function, the answer is the not-available failure.
    if (!clearer || !clearer->remove_everything) return Failure{core::not_available().error()};
    return clearer->remove_everything(app);
  }
  return Failure{"unknown kind"};
}

}  // namespace lorvane::storage
