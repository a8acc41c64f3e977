#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

struct AVFrame;

// The decoding loop that decode() and decode_for_deck() share. Not for other
// callers: they take one of those two.
namespace lorvane::audio::decode::frames {

// What a frame sink answers: go on, stop decoding (a success), or an FFmpeg
// error code (negative) that ends decoding with its text.
inline constexpr int kGoOn = 0;
inline constexpr int kStop = 1;

// Called with each decoded frame in order, and the number of interleaved
// stereo samples the container announces for the whole song (0 when unknown;
// a hint for reserving, never believed beyond what the file can hold).
using Sink = std::function<int(const AVFrame& frame, std::size_t expected_samples)>;

// An announced number of samples with room for a container whose duration
// is a little short: what to reserve for a buffer that would otherwise have
// to grow by copying.
std::size_t with_room(std::size_t samples);

// Decodes the first audio stream of `bytes`, frame by frame, into `sink`.
// Answers nothing on success, or the error text decode() documents (without
// "no audio decoded", which is the caller's to tell).
std::optional<std::string> run(std::span<const std::uint8_t> bytes, const Sink& sink);

// The same over an open file, read a little at a time as the demuxer asks.
// Takes the descriptor over: it is closed in every case.
std::optional<std::string> run(int fd, const Sink& sink);

// The number of float samples a frame gives as interleaved stereo.
std::size_t stereo_samples(const AVFrame& frame);

// Writes the frame's first two channels (or its one channel twice) as
// interleaved floats, stereo_samples(frame) of them. False for a sample
// format this code does not know (nothing written).
bool to_stereo_floats(const AVFrame& frame, float* out);

}  // namespace lorvane::audio::decode::frames
