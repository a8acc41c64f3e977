#pragma once

#include "core/command.h"

namespace lorvane::proxy {

// The page's own notifications: this subsystem's entry of the command table.
const core::CommandTable& command_table();

}  // namespace lorvane::proxy
