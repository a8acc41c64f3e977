#pragma once

#include <nlohmann/json.hpp>

namespace lorvane {

// JSON as it crosses the bridge: objects keep the order of their members, so
// records reach the page in the order they were written.
using Json = nlohmann::ordered_json;

}  // namespace lorvane
