#pragma once

namespace lorvane::shell {

// The whole program: start-up, the event loop until exit, and the exit path.
// Answers the process's exit code.
int run();

}  // namespace lorvane::shell
