#pragma once

#include "core/command.h"

namespace lorvane::library {

// The local library, storage and statistics: this subsystem's entries of the command table.
const core::CommandTable& command_table();

}  // namespace lorvane::library
