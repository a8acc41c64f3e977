// Decoding from memory: the bytes of a whole file, as the sampler, analysis
// and separation hand them over, then the song's peaks; straight into deck
// audio as deck loading does; and the picture embedded in the file.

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
  (void)embedded_art(bytes);
  return 0;
}
