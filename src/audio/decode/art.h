#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lorvane::audio::decode {

// A picture stored in an audio file's own metadata.
struct Picture {
  std::string mime;  // the picture's media type; "image/jpeg" when it names none
  std::vector<std::uint8_t> bytes;
};

// The cover picture inside an audio file held in memory: the first picture
// marked as the front cover, else the first picture of any kind. Reads the
// container's metadata only, decodes no audio. Nothing for unreadable files
// and files without pictures; never reports an error.
std::optional<Picture> embedded_art(std::span<const std::uint8_t> bytes);

}  // namespace lorvane::audio::decode
