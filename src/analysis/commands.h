#pragma once

#include "core/command.h"

namespace lorvane::analysis {

// Track analysis: this subsystem's entries of the command table.
const core::CommandTable& command_table();

}  // namespace lorvane::analysis
