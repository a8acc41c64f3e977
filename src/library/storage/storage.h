#pragma once

// The program's own data on disk: where each kind lives, how much it takes,
// and removing it. The commands that measure and empty the four kinds
// (library/usage.h) add the library's rows to these files.
//
// Threads: any but the page's (measuring, listing and removing wait on the
// disk). The DownloadsClearer is registered once at start-up and then only
// called, from the library's writing thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/app.h"

namespace lorvane::library::storage {

// One row of the answer of `storage_usage` (library/usage.h).
struct Usage {
  std::string kind;  // "downloads", "stems", "analysis" or "models"
  std::uint64_t bytes = 0;
  std::uint64_t items = 0;

  Json to_json() const { return Json{{"kind", kind}, {"bytes", bytes}, {"items", items}}; }
};

// Bytes and regular files under a path.
struct Size {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// The application data directory joined with name; none when that directory
// is unknown. Nothing is created.
std::optional<std::filesystem::path> data(const core::App& app, const std::string& name);

// A regular file counts its length and 1; a symbolic link is not followed to a
// file, but anything else is listed as a directory and counted through, except
// a directory already on the current path (a link back up the tree). What
// cannot be read counts nothing.
Size size(const std::filesystem::path& path);

// The entries directly inside a directory, in the order the system lists
// them; none when it cannot be listed.
std::vector<std::filesystem::path> entries_of(const std::filesystem::path& dir);

// Removes a directory with all it holds, anything else (a symbolic link to a
// directory included) as a file. Failures are ignored.
void remove_entry(const std::filesystem::path& entry);

// The entries directly inside the stems folder of the data directory, then of
// the cache directory, each in the order the system lists them.
std::vector<std::filesystem::path> stem_entries(const core::App& app);

// What clearing "downloads" calls: the downloads subsystem registers it as
// managed state at start-up (it cancels and forgets every download and
// deletes the downloads folder's files but the queue file).
struct DownloadsClearer {
  std::function<Status(const core::AppHandle&)> remove_everything;
};

}  // namespace lorvane::library::storage
