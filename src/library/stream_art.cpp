#include "library/stream_art.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "library/av_file.h"
#include "library/file_stream.h"

namespace lorvane::library {

namespace {

std::string mime_of(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_PNG: return "image/png";
    case AV_CODEC_ID_TIFF: return "image/tiff";
    case AV_CODEC_ID_BMP: return "image/bmp";
    case AV_CODEC_ID_GIF: return "image/gif";
    case AV_CODEC_ID_WEBP: return "image/webp";
    default: return "image/jpeg";
  }
}

bool is_front_cover(const AVStream* stream) {
  const AVDictionaryEntry* comment = av_dict_get(stream->metadata, "comment", nullptr, 0);
  return comment && comment->value && std::strcmp(comment->value, "Cover (front)") == 0;
}

}  // namespace

std::optional<Art> stream_art(const std::filesystem::path& file) {
  const int fd = open_regular(file);
  if (fd < 0) return std::nullopt;
  auto av = AvFile::open(fd, "");
  if (!av) return std::nullopt;
  const AVFormatContext* ctx = av->context();
  const AVStream* chosen = nullptr;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* stream = ctx->streams[i];
    if (!(stream->disposition & AV_DISPOSITION_ATTACHED_PIC) || stream->attached_pic.size <= 0) continue;
    if (!chosen || (is_front_cover(stream) && !is_front_cover(chosen))) chosen = stream;
  }
  if (!chosen) return std::nullopt;
  const AVPacket& picture = chosen->attached_pic;
  return Art{mime_of(chosen->codecpar->codec_id),
             std::vector<std::uint8_t>(picture.data, picture.data + picture.size)};
}

}  // namespace lorvane::library
