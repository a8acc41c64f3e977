/*
 * Finds embedded assets by path in table(), with an empty path or "/" taken as "/index.html", and
 * decompresses an asset's Brotli bytes into a string.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace lorvane::shell::assets {

const Asset* find(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& a : table()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::optional<std::string> contents(const Asset& asset) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  size_t in_left = asset.size;
  const uint8_t* in = asset.data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buffer[65536];
  // Decodes through a 64 KiB buffer, appending each pass's output and looping while the decoder
  // reports its output full; truncated input stops the loop without success and yields nullopt.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t out_left = sizeof buffer;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
    result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next_out, nullptr);
    out.append(buffer, sizeof buffer - out_left);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace lorvane::shell::assets
