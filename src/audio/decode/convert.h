#pragma once

#include <cstddef>
#include <cstdint>

// The float-to-16-bit conversion of deck audio, shared by Pcm::from_track and
// decode_for_deck so that both give the same samples. Sample i of a song is
// converted as
//   v = finite(s) ? s / divisor * 32767 : 0,  t = (u2 − 0.5) + ((u1 − 0.5) + v)
// rounded half away from zero and saturated, where u1, u2 are the song's
// draws 2i and 2i + 1 of a 32-bit xorshift generator from a fixed seed, as
// fractions of 2^32.
namespace lorvane::audio::decode::convert {

// The largest magnitude among the finite values of in[0, n), 0 for none.
float finite_peak(const float* in, std::size_t n);

// The generator's state before the draws of sample `index`.
std::uint32_t state_at(std::uint64_t index);

// Converts n samples whose draws start at generator state `state`; answers
// the state after them. One thread.
std::uint32_t run(const float* in, std::int16_t* out, std::size_t n, float divisor, std::uint32_t state);

// The instruction sets a conversion may take, narrowest first.
enum class Isa { kBaseline, kAvx2, kAvx512 };

// The widest this processor has.
Isa widest();

// run() on no wider instructions than `isa` (nor than the processor has):
// the same samples whichever it takes.
std::uint32_t run_on(Isa isa, const float* in, std::int16_t* out, std::size_t n, float divisor, std::uint32_t state);

// How many processors this process may run on (its affinity), at least 1.
std::size_t processors();

// Converts in[0, n), samples `first`.. of a song, on up to eight threads when
// there are many and the process may run on more than one processor (the
// result does not depend on how many).
void parallel(const float* in, std::int16_t* out, std::size_t n, float divisor, std::uint64_t first);

}  // namespace lorvane::audio::decode::convert
