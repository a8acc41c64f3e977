#pragma once

// Stem separation's services to other subsystems. The smallest form until
// stem separation exists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/app.h"

namespace lorvane::stems {

// Keeps a loaded song's bytes for a later separation and answers the file;
// keeps nothing until stem separation exists.
inline std::optional<std::filesystem::path> keep_source(const core::AppHandle&, std::uint64_t /*deck*/,
                                                        const std::vector<std::uint8_t>& /*bytes*/) {
  return std::nullopt;
}

}  // namespace lorvane::stems
