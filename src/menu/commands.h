#pragma once

#include "core/command.h"

namespace lorvane::menu {

// Menus and updates: this subsystem's entries of the command table.
const core::CommandTable& command_table();

}  // namespace lorvane::menu
