#include "core/av/input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace lorvane::core::av {

namespace {

constexpr int kReadAhead = 64 * 1024;

// The demuxers of the containers the program plays: MP4 and its relatives,
// Matroska/WebM, Ogg, RIFF/WAV, CAF, MPEG audio, AIFF, FLAC and raw AAC.
// Anything else (playlists, concatenation lists, image sequences, network
// descriptions) is refused.
constexpr const char* kContainers = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,ogg,wav,caf,mp3,aiff,flac,aac";

// Matches no protocol: whatever a demuxer tries to reach by address, even
// through a context that does not inherit the nested-open guard, is refused.
constexpr const char* kNoProtocol = "none";

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

// What it sets is FFmpeg's own, kept once per process: its settings are the
// same for every caller and never change after the first call, so the flag
// that keeps a second call from writing them again is all the state there is.
void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxAllocation);
  });
}

std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

int Input::read_memory(void* opaque, std::uint8_t* buf, int size) {
  auto* s = static_cast<Memory*>(opaque);
  const std::int64_t left = s->size - s->pos;
  if (left <= 0) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<std::int64_t>(left, size));
  std::memcpy(buf, s->data + s->pos, static_cast<std::size_t>(n));
  s->pos += n;
  return n;
}

std::int64_t Input::seek_memory(void* opaque, std::int64_t offset, int whence) {
  auto* s = static_cast<Memory*>(opaque);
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
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > s->size) return AVERROR(EINVAL);
  s->pos = target;
  return target;
}

int Input::read_fd(void* opaque, std::uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
  if (n < 0) return AVERROR(errno);
  if (n == 0) return AVERROR_EOF;
  return static_cast<int>(n);
}

std::int64_t Input::seek_fd(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

std::unique_ptr<Input> Input::from_memory(std::span<const std::uint8_t> bytes, std::string& error) {
  init();
  std::unique_ptr<Input> in(new Input());
  in->memory_ = Memory{bytes.data(), static_cast<std::int64_t>(bytes.size()), 0};
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadAhead));
  if (!buffer) {
    error = error_text(AVERROR(ENOMEM));
    return nullptr;
  }
  in->io_ = avio_alloc_context(buffer, kReadAhead, 0, &in->memory_, &Input::read_memory, nullptr, &Input::seek_memory);
  if (!in->io_) {
    av_free(buffer);
    error = error_text(AVERROR(ENOMEM));
    return nullptr;
  }
  return open(std::move(in), error);
}

std::unique_ptr<Input> Input::from_fd(int fd, std::string& error) {
  init();
  std::unique_ptr<Input> in(new Input());
  in->fd_ = fd;  // closed by the destructor from here on
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadAhead));
  if (!buffer) {
    error = error_text(AVERROR(ENOMEM));
    return nullptr;
  }
  in->io_ = avio_alloc_context(buffer, kReadAhead, 0, &in->fd_, &Input::read_fd, nullptr, &Input::seek_fd);
  if (!in->io_) {
    av_free(buffer);
    error = error_text(AVERROR(ENOMEM));
    return nullptr;
  }
  return open(std::move(in), error);
}

std::unique_ptr<Input> Input::open(std::unique_ptr<Input> in, std::string& error) {
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) {
    error = error_text(AVERROR(ENOMEM));
    return nullptr;
  }
  fmt->pb = in->io_;
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  fmt->io_open = &refuse_nested_open;
  fmt->format_whitelist = av_strdup(kContainers);
  fmt->protocol_whitelist = av_strdup(kNoProtocol);
  if (!fmt->format_whitelist || !fmt->protocol_whitelist) {
    avformat_free_context(fmt);
    error = error_text(AVERROR(ENOMEM));
    return nullptr;
  }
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

Input::~Input() {
  if (format_) avformat_close_input(&format_);
  if (io_) {
    // The reader may have replaced its buffer; free the one it holds now.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool is_front_cover(const AVStream& st) {
  const AVDictionaryEntry* e = av_dict_get(st.metadata, "comment", nullptr, 0);
  return e && e->value && std::strcmp(e->value, "Cover (front)") == 0;
}

std::string media_type(const AVStream& st) {
  if (const AVDictionaryEntry* e = av_dict_get(st.metadata, "mimetype", nullptr, 0); e && e->value && e->value[0]) {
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

std::optional<AttachedPicture> attached_picture(const AVFormatContext& format) {
  const AVStream* chosen = nullptr;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream* st = format.streams[i];
    if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC) || st->attached_pic.size <= 0) continue;
    if (!chosen || (is_front_cover(*st) && !is_front_cover(*chosen))) chosen = st;
  }
  if (!chosen) return std::nullopt;
  const AVPacket& pic = chosen->attached_pic;
  return AttachedPicture{media_type(*chosen), std::vector<std::uint8_t>(pic.data, pic.data + pic.size)};
}

}  // namespace lorvane::core::av
