#pragma once

#include <cstddef>
#include <cstdint>

// A lossless form of decoded floats in fewer than four bytes each, for a song
// held until its peak is known. The floats go in blocks of up to kBlock
// samples. A whole block whose nonzero exponents lie within 14 of its
// largest is kept as a 4-byte header (that largest exponent), then each
// sample's sign and mantissa in three bytes (the low 16 bits, then the sign
// and the top 7 bits), then a 4-bit offset from the largest exponent a sample
// (15 for the exponent of zero and the denormals), the first half of the
// block in the low nibbles and the second in the high ones: 3.5 bytes a
// sample. Any other block, and a last block that is not whole, is kept as
// the header and the floats as they are. Every float comes back bit for bit,
// -0, denormals, infinities and NaNs included.
namespace lorvane::audio::decode::packed {

inline constexpr std::size_t kBlock = 256;

// The most bytes a block of n samples takes.
constexpr std::size_t bound(std::size_t n) { return 4 + 4 * n; }

// Writes the block in[0, n), n ≤ kBlock, at out (bound(n) bytes of room);
// answers the bytes written. Raises `peak` to the largest magnitude among
// the block's finite values.
std::size_t pack(const float* in, std::size_t n, std::uint8_t* out, float& peak);

// Reads the block of n samples at in into out[0, n); answers the bytes read.
std::size_t unpack(const std::uint8_t* in, std::size_t n, float* out);

// The same two on the baseline instruction set whatever the processor has
// (pack takes AVX-512 or AVX2, unpack AVX2, where they are there): the same
// bytes and floats.
std::size_t pack_baseline(const float* in, std::size_t n, std::uint8_t* out, float& peak);
std::size_t unpack_baseline(const std::uint8_t* in, std::size_t n, float* out);

}  // namespace lorvane::audio::decode::packed
