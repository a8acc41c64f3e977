#pragma once

// How much memory the process can still have: asked before a song's analysis
// or separation allocates what it needs, so that a song beyond reach is
// refused with a clear text instead of ending the program.

#include <cstdint>

namespace lorvane::analysis {

// The bytes this process may still allocate and touch: the least of what the
// system has available (free memory the kernel can reclaim, and free swap),
// what remains under the process's address-space and data limits, and what
// remains under the memory limits of its control groups and those above them.
// Any thread.
std::uint64_t memory_within_reach();

}  // namespace lorvane::analysis
