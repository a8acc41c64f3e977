#pragma once

// The read side of finished downloads, which other subsystems ask: the audio
// file of a service path, the saved cover of an entry, and the export to the
// user's download directory.
//
// Threads: any thread but the render path and the page's (they touch the
// disk); the list's lock is let go before the disk is asked.

#include <filesystem>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/result.h"
#include "library/art.h"

namespace lorvane::proxy::downloads {

class Service;

// The audio file of a completed download whose source (without its query), or
// "/api/mp3/" + id, equals `path` without its query; none otherwise. Never fails.
std::optional<std::filesystem::path> local_file(const core::AppHandle& app, const std::string& path);

// The saved cover picture of a download by its entry id (type "image/jpeg"
// when its type file is missing); none when there is no cover file.
std::optional<library::Art> local_art(const core::AppHandle& app, const std::string& id);

// Copies a completed download into the user's download directory under its
// export name; answers the path written. The copy goes through a temporary
// file beside it, so that a failed copy leaves an earlier one whole.
Result<std::filesystem::path> downloads_export(const core::AppHandle& app, Service& downloads, const std::string& id);

}  // namespace lorvane::proxy::downloads
