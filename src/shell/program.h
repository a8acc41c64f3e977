#pragma once

#include <memory>

#include "shell/page.h"

namespace lorvane::shell {

// Makes the program around the launcher's page: the runtime, the application
// handle and its managed state, the command table's check; the audio engine
// and the library start on threads of their own. A failure ends the process
// with code 101 and "error while running the application: " and the reason.
std::unique_ptr<Program> start_program(Page& page);

}  // namespace lorvane::shell
