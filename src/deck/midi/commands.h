#pragma once

#include "core/command.h"

namespace lorvane::deck::midi {

// MIDI controllers: this subsystem's entries of the command table.
const core::CommandTable& command_table();

}  // namespace lorvane::deck::midi
