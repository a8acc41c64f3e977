#pragma once

// The interface's read-only view of what the library holds per track id:
// which tracks have stems on disk or saved analysis, and the saved analysis.

#include <string>
#include <vector>

#include "library/library.h"
#include "core/answer.h"

namespace lorvane::library {

// The answer of `library_known`.
struct Known {
  std::vector<std::string> stems;     // ids whose recorded stems directory exists now
  std::vector<std::string> analysed;  // ids with saved analysis

  Json to_json() const { return Json{{"stems", stems}, {"analysed", analysed}}; }
};

// Command `library_known`: a Known, or the database's error text.
core::Answer library_known(Library& library);

// Command `library_analysis`: an object from each asked id with saved analysis
// to that analysis, or the database's error text.
core::Answer library_analysis(Library& library, const std::vector<std::string>& ids);

}  // namespace lorvane::library
