#pragma once

// The pictures that the tag reader (TagLib) finds in a file's tags. It keeps
// what FFmpeg's readers drop: pictures whose declared media type is empty or
// unknown, and the declared type itself.
//
// Threads: any; nothing is shared between calls.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace TagLib {
class IOStream;
}

namespace lorvane::core::av {

// The attached-picture type of a front cover (ID3v2 numbering).
inline constexpr int kFrontCoverType = 3;

struct TagPicture {
  int type = 0;              // ID3v2 picture type; 0 ("other") where the tag has no such field
  std::string declared;      // the declared media type, exactly as written; empty when none
  std::vector<std::uint8_t> bytes;
};

// The cover among the pictures of all the file's tags (the tags in the
// reader's order, each tag's pictures in order): the first front cover, else
// the first picture. None when the reader cannot read the stream or no tag
// holds a picture. The stream's name, when it has one, tells the format;
// otherwise the content does.
std::optional<TagPicture> tag_cover(TagLib::IOStream& stream);

// The same for a file held in memory, recognised by its content.
std::optional<TagPicture> tag_cover(std::span<const std::uint8_t> bytes);

}  // namespace lorvane::core::av
