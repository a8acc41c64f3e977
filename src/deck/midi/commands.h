#pragma once

#include "core/command.h"

namespace lorvane::midi {

// MIDI controllers: this subsystem's entries of the command table.
const core::CommandTable& command_table();

}  // namespace lorvane::midi
