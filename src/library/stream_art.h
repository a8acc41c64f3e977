#pragma once

// The fallback of cover lookup: the picture attached to an audio container,
// read with FFmpeg as a stream (the container's header only, no audio
// decoded). Kept apart so that it can give way to the audio decoder's own
// embedded-picture reader.

#include <filesystem>
#include <optional>

#include "library/art.h"

namespace lorvane::library {

// The first front cover attached to the container of a regular file, else its
// first attached picture of any kind; none when there is no picture or the
// file cannot be read. The container is probed by its content alone.
std::optional<Art> stream_art(const std::filesystem::path& file);

}  // namespace lorvane::library
