#pragma once

// The interface's read-only view of what the library holds per track id:
// which tracks have stems on disk or saved analysis, and the saved analysis.
//
// Threads: the library service's reading threads, each under a reading lock.

#include <string>
#include <utility>
#include <vector>

#include "library/library.h"
#include "core/json.h"
#include "core/result.h"

namespace lorvane::library {

// The answer of `library_known`.
struct Known {
  std::vector<std::string> stems;     // ids whose recorded stems directory exists now
  std::vector<std::string> analysed;  // ids with saved analysis

  Json to_json() const { return Json{{"stems", stems}, {"analysed", analysed}}; }
};

// Command `library_known`: a Known, or the database's error text.
Result<Known> library_known(Library& library);

// Command `library_analysis`: an object from each asked id with saved analysis
// to that analysis, or the database's error text.
// The saved analyses of the asked ids that have one, in the order asked.
using SavedAnalyses = std::vector<std::pair<std::string, Json>>;
Result<SavedAnalyses> library_analysis(Library& library, const std::vector<std::string>& ids);

}  // namespace lorvane::library
