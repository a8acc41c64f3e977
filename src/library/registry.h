#pragma once

// What other subsystems use of the library: local track paths, saved analysis
// and the stems registry. These functions never fail: a missing row, a
// database error or a poisoned library lock give the empty result (or change
// nothing) without a message.
//
// Threads: any; each holds the library lock (the reading lock, for those that
// only read) for its statements, never while it looks at the disk. Those that
// wait for the library service are never called on the page's thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "library/library.h"
#include "core/json.h"
#include "core/result.h"

namespace lorvane::library {

// The file path of a local track id; none when the id has no row.
std::optional<std::string> local_path(const core::AppHandle& app, const std::string& id);

// The saved analysis of a track id; none without a row or when its text no
// longer parses.
std::optional<Json> analysis_of(const core::AppHandle& app, const std::string& id);

// Saves (or replaces) a track's analysis with its version and sends
// "library-known". With the library service, on its writing thread, in turn
// with the commands' changes; returns once saved. Not on the page's thread.
void save_analysis(const core::AppHandle& app, const std::string& id, const Json& analysis, std::int64_t version);
// What save_analysis does, on the caller's thread.
void record_analysis(const core::App& app, Library& library, const std::string& id, const Json& analysis,
                     std::int64_t version);

// The "features" member of the saved analysis of each id that has one.
std::unordered_map<std::string, Json> local_features(const core::AppHandle& app, const std::vector<std::string>& ids);

// Records where a track's stems lie and sends "library-known". With the
// library service, as save_analysis.
void remember_stems(const core::AppHandle& app, const std::string& id, const std::filesystem::path& dir);
// What remember_stems does, on the caller's thread.
void record_stems(const core::App& app, Library& library, const std::string& id, const std::filesystem::path& dir);

// The recorded stems directory of a track, only when it is a directory now.
std::optional<std::filesystem::path> stems_dir(const core::AppHandle& app, const std::string& id);

// Forget every stems row (the files stay) and send "library-known".
void forget_all_stems(const core::AppHandle& app);

// Forget every saved analysis and send "library-known".
void forget_all_analysis(const core::AppHandle& app);

// Command `stems_clear`: forgets a track's stems row and deletes its directory
// when that is a stem separation output (extension "htdemucs"), then sends
// "library-known". Answers null.
Status stems_clear(const core::AppHandle& app, Library& library, const std::string& track);
// The same on the library service's writing thread, waiting for it (not on
// the page's thread); without the service, on the managed library here.
Status stems_clear(const core::AppHandle& app, const std::string& track);

}  // namespace lorvane::library
