// The decode benchmark's stand-in for the ffmpeg tool: one whole process that
// reads an audio file, decodes it with our decoder and writes the samples,
// interleaved stereo 16-bit little-endian as `ffmpeg -i IN -f s16le OUT`
// writes them (ours with the deck's dithered conversion).
//
//   decode_driver IN OUT

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "audio/decode/decode.h"
#include "audio/decode/track.h"

namespace {

// The whole file, read the plain way: its size, then read() until the end.
bool read_file(const char* path, std::unique_ptr<std::uint8_t[]>& bytes, std::size_t& size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size <= 0) {
    ::close(fd);
    return false;
  }
  const auto capacity = static_cast<std::size_t>(info.st_size);
  bytes.reset(new std::uint8_t[capacity]);  // not zeroed: read() fills it
  size = 0;
  while (size < capacity) {
    const ssize_t n = ::read(fd, bytes.get() + size, capacity - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: decode_driver IN OUT\n");
    return 2;
  }
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  if (!read_file(argv[1], bytes, size)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  auto decoded = lorvane::audio::decode::decode(std::span<const std::uint8_t>(bytes.get(), size));
  if (!decoded.is_ok()) {
    std::fprintf(stderr, "%s\n", decoded.error().c_str());
    return 1;
  }
  const auto pcm = lorvane::audio::decode::Pcm::from_track(decoded.track());
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  // x86-64 is little-endian: the samples go out as they are in memory.
  const std::size_t n = pcm.samples.size();
  const bool written = std::fwrite(pcm.samples.data(), sizeof(std::int16_t), n, out) == n;
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "%s: write failed\n", argv[2]);
    return 1;
  }
  return 0;
}
