#pragma once

#include "core/command.h"

namespace lorvane::downloads {

// Offline downloads and notifications: this subsystem's entries of the command table.
const core::CommandTable& command_table();

}  // namespace lorvane::downloads
