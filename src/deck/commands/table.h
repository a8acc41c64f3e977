#pragma once

#include "core/command.h"

namespace lorvane::deck::commands {

// Deck control and the audio engine: this subsystem's entries of the command table.
const core::CommandTable& command_table();

}  // namespace lorvane::deck::commands
