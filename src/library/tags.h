#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lorvane::library {

// What the library records of an audio file's tags.
struct Tags {
  std::string title;                         // first non-blank title, else the file name without extension
  std::string artist;                        // first non-blank artist, else empty
  std::string album;                         // first non-blank album, else empty
  std::optional<std::int64_t> duration_ms;   // whole milliseconds, only when above 0
};

// Reads a file's title, artist, album and duration. Never fails: a file that
// cannot be read (or is not a regular file) gives the fallback title, empty
// artist and album and no duration. Keeps no state; any thread.
Tags read_tags(const std::filesystem::path& file);

// The same for a regular file the caller has opened for reading (see
// open_regular) and whose size it has just taken: the descriptor is taken
// over and closed.
Tags read_tags(int fd, std::int64_t size, const std::filesystem::path& file);

// The local track id of a path: "local:" and the first 10 bytes of the SHA-256
// of the path text, in lowercase hexadecimal. Any thread.
std::string local_id(const std::filesystem::path& file);

}  // namespace lorvane::library
