#include "library/art.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/av/pictures.h"
#include "library/file_stream.h"
#include "library/registry.h"
#include "library/stream_art.h"

namespace lorvane::library {

namespace {

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return text;
}

// The cover among the file's tag pictures; none when the tag reader cannot
// read it or no tag holds a picture.
std::optional<core::av::TagPicture> tag_picture(const std::filesystem::path& file) {
  const int fd = open_regular(file);
  if (fd < 0) return std::nullopt;
  NamedStream stream(fd, file.native());
  if (!stream.isOpen()) {
    ::close(fd);
    return std::nullopt;
  }
  return core::av::tag_cover(stream);
}

}  // namespace

std::string art_mime(const std::string& declared) {
  static const std::array<std::pair<const char*, const char*>, 6> kKnown = {{
      {"image/png", "image/png"},
      {"image/jpeg", "image/jpeg"},
      {"image/jpg", "image/jpeg"},
      {"image/tiff", "image/tiff"},
      {"image/bmp", "image/bmp"},
      {"image/gif", "image/gif"},
  }};
  if (declared.empty()) return "image/jpeg";
  const std::string lower = ascii_lower(declared);
  for (const auto& [name, mime] : kKnown)
    if (lower == name) return mime;
  return declared;
}

std::optional<Art> read_art(const std::filesystem::path& file) {
  if (auto picture = tag_picture(file)) return Art{art_mime(picture->declared), std::move(picture->bytes)};
  // Read as a stream: only the container's header, never the whole file.
  return stream_art(file);
}

std::optional<Art> local_art(const core::AppHandle& app, const std::string& id) {
  auto path = local_path(app, id);
  if (!path) return std::nullopt;
  return read_art(*path);
}

}  // namespace lorvane::library
