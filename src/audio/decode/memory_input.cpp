#include "audio/decode/memory_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <mutex>

namespace lorvane::audio::decode {

namespace {

constexpr int kReadAhead = 64 * 1024;

// The demuxers of the containers the program plays: MP4 and its relatives,
// Matroska/WebM, Ogg, RIFF/WAV, CAF, MPEG audio, AIFF, FLAC and raw AAC.
// Anything else (playlists, concatenation lists, image sequences) is refused,
// so a crafted file cannot make the demuxer read other files or addresses.
constexpr const char* kContainers = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,ogg,wav,caf,mp3,aiff,flac,aac";

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

void quiet_decoder_log() {
  // Decoding problems come back as error texts; the decoder's own console
  // lines about damaged packets are not wanted.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

std::string MemoryInput::error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

int MemoryInput::read(void* opaque, std::uint8_t* buf, int size) {
  auto* s = static_cast<Source*>(opaque);
  const std::int64_t left = s->size - s->pos;
  if (left <= 0) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<std::int64_t>(left, size));
  std::memcpy(buf, s->data + s->pos, static_cast<std::size_t>(n));
  s->pos += n;
  return n;
}

std::int64_t MemoryInput::seek(void* opaque, std::int64_t offset, int whence) {
  auto* s = static_cast<Source*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return s->size;
  std::int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = s->pos; break;
    case SEEK_END: base = s->size; break;
    default: return AVERROR(EINVAL);
  }
  std::int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > s->size) {
    return AVERROR(EINVAL);
  }
  s->pos = target;
  return target;
}

std::unique_ptr<MemoryInput> MemoryInput::open(std::span<const std::uint8_t> bytes, std::string& error) {
  quiet_decoder_log();
  std::unique_ptr<MemoryInput> in(new MemoryInput());
  in->source_ = Source{bytes.data(), static_cast<std::int64_t>(bytes.size()), 0};

  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadAhead));
  if (!buffer) {
    error = error_text(AVERROR(ENOMEM));
    return nullptr;
  }
  in->io_ = avio_alloc_context(buffer, kReadAhead, 0, &in->source_, &MemoryInput::read, nullptr,
                               &MemoryInput::seek);
  if (!in->io_) {
    av_free(buffer);
    error = error_text(AVERROR(ENOMEM));
    return nullptr;
  }

  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) {
    error = error_text(AVERROR(ENOMEM));
    return nullptr;
  }
  fmt->pb = in->io_;
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  fmt->io_open = &refuse_nested_open;
  fmt->format_whitelist = av_strdup(kContainers);

  // No file name and no format hint: the content alone decides.
  const int ret = avformat_open_input(&fmt, nullptr, nullptr, nullptr);
  if (ret < 0) {
    // avformat_open_input has freed the context.
    error = error_text(ret);
    return nullptr;
  }
  in->format_ = fmt;
  return in;
}

MemoryInput::~MemoryInput() {
  if (format_) avformat_close_input(&format_);
  if (io_) {
    // The reader may have replaced its buffer; free the one it holds now.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

}  // namespace lorvane::audio::decode
