#pragma once

// Offline downloads: this subsystem's entries of the command table.
//
// Threads: the table is constant; its entries start on the page's thread.

#include "core/command.h"

namespace lorvane::proxy::downloads {

const core::CommandTable& command_table();

}  // namespace lorvane::proxy::downloads
