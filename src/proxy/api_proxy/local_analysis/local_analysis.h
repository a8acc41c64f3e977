#pragma once

// Local analysis in the service's answers: the playback-analysis request is
// answered from the library's saved analysis, and JSON answers that list
// tracks get the locally measured features where the service has no usable
// tempo. JSON written here is compact with the members of every object in
// ascending byte order of their names.
//
// Threads: any but the main one (each call reads the library).

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "proxy/api_proxy/api_proxy.h"

namespace lorvane::proxy::api_proxy::local_analysis {

// Service answers larger than this are passed on without a look.
inline constexpr std::size_t kLargestMergedBody = 8388608;
// Answers nested deeper than this are passed on unchanged.
inline constexpr std::size_t kDeepestMerged = 512;

// The answer to "/api/playback/analysis?…id=<id>…" from the library's saved
// analysis of that id ("%3A" and "%3a" read as ":"); none when the query has
// no part starting "id=" or nothing is saved for the id.
std::optional<Response> saved_analysis(const core::AppHandle& app, std::string_view query);

// The id that the query's first part starting with "id=" names; none without.
std::optional<std::string> analysis_id(std::string_view query);

// A forwarded answer with local features merged in: only successful JSON
// answers of at most kLargestMergedBody bytes that name a track with saved
// analysis are rewritten (and lose their content-length); any other answer,
// and any that cannot be read or written, comes back as it was.
Response with_local_analysis(const core::AppHandle& app, Response answer);

// The two walks of the merge, for a JSON value in the sorted form.
using Value = nlohmann::json;
using FeatureMap = std::unordered_map<std::string, Value>;

// Appends, depth first, the string "id" of every object that has a
// "trackName" or an "audioFeatures" member. False (ids unusable) when the
// value is nested deeper than kDeepestMerged.
bool rows(const Value& value, std::vector<std::string>& ids);

// Sets "audioFeatures" of every object whose string "id" has local features,
// unless its "audioFeatures" already has a "bpm" number above 0. The features
// set are copies and are not walked again.
void fill(Value& value, const FeatureMap& features);

}  // namespace lorvane::proxy::api_proxy::local_analysis
