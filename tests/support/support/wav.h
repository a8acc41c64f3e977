/*
 * Writes a PCM WAV file: a fixed header, then interleaved 16-bit samples with each mono value
 * written to both channels.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace lorvane::test {

// A 16-bit stereo WAV file with the mono samples in both channels (clipped to
// full scale).
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& mono, std::uint32_t rate) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Each mono sample becomes two 2-byte samples, so 1000 samples give 4000 bytes.
  const auto data = static_cast<std::uint32_t>(mono.size() * 4);
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(rate);
  // Byte rate and block align follow from 2 channels × 2 bytes: 48000 Hz gives 192000 bytes per
  // second.
  u32(rate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(data);
  std::vector<std::int16_t> frames(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    const float v = std::fmax(-1.0f, std::fmin(1.0f, mono[i]));
    // The clamped value is scaled by 32767: 1.0 gives 32767, and 0.5 rounds 16383.5 to 16384.
    frames[2 * i] = frames[2 * i + 1] = static_cast<std::int16_t>(std::lround(v * 32767.0f));
  }
  out.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * 2));
}

}  // namespace lorvane::test
