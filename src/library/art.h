#pragma once

// Cover pictures of local tracks.
//
// Threads: any but the page's (both read the disk); local_art shares the
// library, under a reading lock for the path lookup only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"

namespace lorvane::library {

// A cover picture: its MIME type and its bytes.
struct Art {
  std::string mime;
  std::vector<std::uint8_t> bytes;
};

// The MIME text of a picture from the type it declares: the usual image types
// in their standard spelling, any other text unchanged, "image/jpeg" for none.
std::string art_mime(const std::string& declared);

// The cover of a file: among the pictures of its tags, the first front cover,
// else the first picture; else the first picture attached to the audio
// container. Only a regular file is opened, and it is read as a stream, never
// whole. None when there is no picture or the file cannot be read. Any thread.
std::optional<Art> read_art(const std::filesystem::path& file);

// The cover of a recorded local track by its id; none when the id is not
// recorded, the library cannot be used or the file has no picture. Holds the
// reading lock only for the path lookup.
std::optional<Art> local_art(const core::AppHandle& app, const std::string& id);

}  // namespace lorvane::library
