// Decoding from memory: the bytes of a whole file, as the sampler, analysis
// and separation hand them over, then the song's peaks; straight into deck
// audio as deck loading does, from memory and from a file read while it
// decodes; and the picture embedded in the file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/decode/art.h"
#include "audio/decode/deck_audio.h"
#include "audio/decode/decode.h"
#include "audio/decode/peaks.h"

using namespace lorvane::audio::decode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  Decoded decoded = decode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (decoded.is_ok()) (void)compute_peaks(decoded.track());
  (void)decode_for_deck(bytes);
  // The same bytes as a file in memory.
  if (const int fd = memfd_create("song", MFD_CLOEXEC); fd >= 0) {
    std::size_t written = 0;
    while (written < size) {
      const ssize_t n = ::write(fd, data + written, size - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    if (written == size && ::lseek(fd, 0, SEEK_SET) == 0) {
      (void)decode_file_for_deck(fd);
    } else {
      ::close(fd);
    }
  }
  (void)embedded_art(bytes);
  return 0;
}
