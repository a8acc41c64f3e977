#pragma once

// Click tracks for the beat tests: short decaying tone bursts on every beat,
// a high one (4 kHz) on the first beat of every bar of four and a low one
// (1 kHz) on the others, and a WAV writer for them.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

namespace lorvane::test {

struct ClickTrack {
  double seconds = 60.0;
  double bpm = 120.0;
  std::uint32_t rate = 44100;
  double first = 0.5;  // time of the first click; the bar starts there
  float amplitude = 0.5f;
};

// Mono samples of the click track.
inline std::vector<float> click_track(const ClickTrack& c) {
  std::vector<float> x(static_cast<std::size_t>(c.seconds * c.rate));
  const double period = 60.0 / c.bpm;
  const auto burst = static_cast<std::size_t>(0.03 * c.rate);
  for (int k = 0;; ++k) {
    const double t0 = c.first + k * period;
    const auto at = static_cast<std::size_t>(std::llround(t0 * c.rate));
    if (at >= x.size()) break;
    const double f = k % 4 == 0 ? 4000.0 : 1000.0;
    for (std::size_t i = 0; i < burst && at + i < x.size(); ++i) {
      const double t = static_cast<double>(i) / c.rate;
      x[at + i] += static_cast<float>(c.amplitude * std::sin(2 * std::numbers::pi * f * t) * std::exp(-t / 0.004));
    }
  }
  return x;
}

// A 16-bit stereo WAV file with the mono samples in both channels.
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& mono, std::uint32_t rate) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<std::uint32_t>(mono.size() * 4);
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(data);
  std::vector<std::int16_t> frames(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    const float v = std::fmax(-1.0f, std::fmin(1.0f, mono[i]));
    frames[2 * i] = frames[2 * i + 1] = static_cast<std::int16_t>(std::lround(v * 32767.0f));
  }
  out.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * 2));
}

}  // namespace lorvane::test
