/*
 * Opens the file only if it is regular, hands the descriptor to FFmpeg to probe its container, and
 * returns the attached picture's type and bytes; any failure gives none.
 */
#include "library/stream_art.h"

#include "core/av/input.h"
#include "library/file_stream.h"

namespace lorvane::library {

std::optional<Art> stream_art(const std::filesystem::path& file) {
  const int fd = open_regular(file);
  if (fd < 0) return std::nullopt;
  std::string error;
  auto input = core::av::Input::from_fd(fd, error);
  if (!input) return std::nullopt;
  auto picture = core::av::attached_picture(*input->format());
  if (!picture) return std::nullopt;
  return Art{std::move(picture->mime), std::move(picture->bytes)};
}

}  // namespace lorvane::library
