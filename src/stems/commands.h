#pragma once

#include "core/command.h"

namespace lorvane::stems {

// Stem separation: this subsystem's entries of the command table.
const core::CommandTable& command_table();

}  // namespace lorvane::stems
