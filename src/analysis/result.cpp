// The record and its JSON form are defined in library/analysis_result.cpp.
#include "analysis/result.h"
