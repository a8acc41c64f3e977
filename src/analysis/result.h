#pragma once

// The analysis result that track analysis builds. The record itself lives in
// the library layer (library/analysis_result.h), below both the analysis and
// the request server that answers it; these are its names here.

#include "library/analysis_result.h"

namespace lorvane::analysis {

using library::AnalysisResult;
using library::Cue;
using library::Features;
using library::kAnalysisVersion;
using library::VocalRegion;

}  // namespace lorvane::analysis
