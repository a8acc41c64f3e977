/*
 * Opens an FFmpeg demuxer over a caller's descriptor through custom I/O. read_packet and
 * seek_packet carry FFmpeg's reads and seeks to the descriptor, through an AVIOContext with a 64
 * KiB buffer that the format context uses as its pb. AvFile owns the descriptor, the I/O context
 * and the format context. Its destructor releases them in the reverse order of creation.
 */
#include "library/av_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace lorvane::library {

namespace {

constexpr int kBufferSize = 64 * 1024;

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
  // opaque points at the heap-held AvFile's fd_ member, whose address stays fixed while the file
  // lives.
  const int fd = *static_cast<int*>(opaque);
  const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
  if (n < 0) return AVERROR(errno);
  // A zero count becomes AVERROR_EOF, the end-of-file code FFmpeg expects.
  if (n == 0) return AVERROR_EOF;
  return static_cast<int>(n);
}

std::int64_t seek_packet(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  // With AVSEEK_SIZE, FFmpeg asks for the total size rather than a move. fstat answers it without
  // touching the position.
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  // AVSEEK_FORCE is masked off, so lseek gets a plain SEEK_SET, SEEK_CUR or SEEK_END.
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

}  // namespace

std::unique_ptr<AvFile> AvFile::open(int fd, const std::string& name) {
  std::unique_ptr<AvFile> file(new AvFile);
  // fd_ is set first. Every early null return below then frees the AvFile, and its destructor
  // closes the descriptor and any I/O context already made.
  file->fd_ = fd;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (!buffer) return nullptr;
  file->io_ = avio_alloc_context(buffer, kBufferSize, 0, &file->fd_, read_packet, nullptr, seek_packet);
  if (!file->io_) {
    av_free(buffer);
    return nullptr;
  }
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) return nullptr;
  ctx->pb = file->io_;
  // The custom-I/O flag keeps avformat_close_input from freeing pb. The destructor frees it
  // instead.
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  // A failed open frees the context.
  if (avformat_open_input(&ctx, name.c_str(), nullptr, nullptr) != 0) return nullptr;
  file->ctx_ = ctx;
  return file;
}

AvFile::~AvFile() {
  // The format context is closed before the I/O context it reads through.
  if (ctx_) avformat_close_input(&ctx_);
  if (io_) {
    // The buffer is freed through io_->buffer, because FFmpeg may have replaced the one allocated
    // in open.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace lorvane::library
