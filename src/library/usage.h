#pragma once

// Storage accounting: how much disk the program's own data takes, in four
// kinds, and emptying each kind. The files are measured and removed through
// library/storage; the analysis lives in the library's rows.
//
// Threads: storage_usage on a library reading thread, storage_clear on the
// library's writing thread (both through the library service).

#include <string>
#include <vector>

#include "core/app.h"
#include "core/result.h"
#include "library/library.h"
#include "library/storage/storage.h"

namespace lorvane::library {

// Command `storage_usage`: four Usage rows, downloads, stems, analysis, models.
Result<std::vector<storage::Usage>> storage_usage(const core::AppHandle& app, Library& library);

// Command `storage_clear`: empties one kind; "unknown kind" for any other text.
Status storage_clear(const core::AppHandle& app, const std::string& kind);

}  // namespace lorvane::library
