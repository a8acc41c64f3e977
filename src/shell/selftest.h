#pragma once

#include <cstdlib>

namespace lorvane::shell {

// Self-test mode is on while LORVANE_SELFTEST is set, to any value; read at each use.
inline bool selftest_mode() { return std::getenv("LORVANE_SELFTEST") != nullptr; }

}  // namespace lorvane::shell
