#pragma once

// The update check and the self-updater. The smallest form until updates
// exist.

#include <atomic>

#include "core/app.h"

namespace lorvane::update {

inline std::atomic<bool> BUSY{false};

// The update flow; clears BUSY when it ends.
inline void check(const core::AppHandle&, bool /*manual*/) { BUSY.store(false); }

inline void install_pending_on_exit() {}

}  // namespace lorvane::update
