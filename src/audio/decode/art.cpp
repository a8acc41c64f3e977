#include "audio/decode/art.h"

#include "core/av/input.h"
#include "core/av/pictures.h"

namespace lorvane::audio::decode {

std::optional<Picture> embedded_art(std::span<const std::uint8_t> bytes) {
  // The tag reader first: it keeps every picture with the type it declares,
  // where FFmpeg's ID3v2 and FLAC readers drop a picture whose declared type
  // is empty or unknown and replace a declared type by the image format's.
  if (auto cover = core::av::tag_cover(bytes)) {
    return Picture{cover->declared.empty() ? "image/jpeg" : std::move(cover->declared), std::move(cover->bytes)};
  }
  // Containers the tag reader does not know (Matroska attachments, say).
  std::string error;
  auto input = core::av::Input::from_memory(bytes, error);
  if (!input) return std::nullopt;
  auto picture = core::av::attached_picture(*input->format());
  if (!picture) return std::nullopt;
  return Picture{std::move(picture->mime), std::move(picture->bytes)};
}

}  // namespace lorvane::audio::decode
