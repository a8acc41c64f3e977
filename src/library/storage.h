#pragma once

// Storage accounting: how much disk the program's own data takes, in four
// kinds, and emptying each kind.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "library/library.h"
#include "core/json.h"
#include "core/result.h"
#include "core/app.h"

namespace lorvane::storage {

// One row of the answer of `storage_usage`.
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

// The entries directly inside the stems folder of the data directory, then of
// the cache directory, each in the order the system lists them.
std::vector<std::filesystem::path> stem_entries(const core::App& app);

// Command `storage_usage`: four Usage rows, downloads, stems, analysis, models.
Result<std::vector<Usage>> storage_usage(const core::AppHandle& app, library::Library& library);

// What clearing "downloads" calls: the downloads subsystem registers it as
// managed state at start-up (it cancels and forgets every download and
// deletes the downloads folder's files but the queue file).
struct DownloadsClearer {
  std::function<Status(const core::AppHandle&)> remove_everything;
};

// Command `storage_clear`: empties one kind; "unknown kind" for any other text.
Status storage_clear(const core::AppHandle& app, const std::string& kind);

}  // namespace lorvane::storage
