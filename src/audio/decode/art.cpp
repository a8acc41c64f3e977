#include "audio/decode/art.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <cstring>

#include "audio/decode/memory_input.h"

namespace lorvane::audio::decode {

namespace {

// How the containers' picture types read once opened.
constexpr const char* kFrontCover = "Cover (front)";

bool is_front_cover(const AVStream& st) {
  const AVDictionaryEntry* e = av_dict_get(st.metadata, "comment", nullptr, 0);
  return e && std::strcmp(e->value, kFrontCover) == 0;
}

// The picture's own media type where the container kept it, else the one its
// image format stands for.
std::string media_type(const AVStream& st) {
  if (const AVDictionaryEntry* e = av_dict_get(st.metadata, "mimetype", nullptr, 0); e && e->value[0]) {
    return e->value;
  }
  switch (st.codecpar->codec_id) {
    case AV_CODEC_ID_MJPEG: return "image/jpeg";
    case AV_CODEC_ID_PNG: return "image/png";
    case AV_CODEC_ID_BMP: return "image/bmp";
    case AV_CODEC_ID_GIF: return "image/gif";
    case AV_CODEC_ID_TIFF: return "image/tiff";
    case AV_CODEC_ID_WEBP: return "image/webp";
    default: return "image/jpeg";
  }
}

}  // namespace

std::optional<Picture> embedded_art(std::span<const std::uint8_t> bytes) {
  std::string error;
  auto input = MemoryInput::open(bytes, error);
  if (!input) return std::nullopt;
  const AVFormatContext* fmt = input->format();

  const AVStream* chosen = nullptr;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC) || st->attached_pic.size <= 0) continue;
    if (!chosen || (is_front_cover(*st) && !is_front_cover(*chosen))) chosen = st;
  }
  if (!chosen) return std::nullopt;

  Picture picture;
  picture.mime = media_type(*chosen);
  picture.bytes.assign(chosen->attached_pic.data, chosen->attached_pic.data + chosen->attached_pic.size);
  return picture;
}

}  // namespace lorvane::audio::decode
