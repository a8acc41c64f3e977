// The mixer alone, rendering the set that page_cpu_bench plays, offline on
// this thread: two songs of a beat and a bass line at 44100 Hz on a 48000 Hz
// mixer, deck A at its own tempo, deck B with key lock on and its tempo at
// −3.13 %, both decks in the headphones, the crossfader in the middle; a
// jump back to the start of both decks a third of the way in and a tempo
// nudge of deck B at two thirds.
//
//   mixer_set_driver SECONDS [OUT]
//
// Renders SECONDS of it in blocks of 256 frames, as the render thread does,
// and prints the processor time this thread took per second of audio and a
// hash of every master and cue sample; OUT, when given, receives the samples
// themselves (master left and right, then cue left and right, per frame, as
// 32-bit floats). Two builds that render the same set give the same hash
// when their output is the same bit for bit. Run it pinned (taskset -c N),
// or under perf record to see where the render path's time goes.

#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "audio/mixer/mixer.h"
#include "audio/rt/ring.h"

namespace {

using namespace lorvane::audio;
using mixer::Command;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kSongRate = 44100;
constexpr std::size_t kBlock = 256;
constexpr double kPi = 3.141592653589793;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A kick on every beat, a snare on two and four, hats on the off-beats and a
// bass line on 8ths around `root`, slightly wider on the right.
voice::SharedPcm make_song(double bpm, double root, double seconds) {
  decode::Track track;
  track.rate = kSongRate;
  const auto n = static_cast<std::size_t>(seconds * kSongRate);
  track.samples.resize(2 * n);
  const double beat = 60.0 / bpm, eighth = beat / 2.0;
  const double steps[8] = {1.0, 1.0, 1.5, 1.0, 1.0, 2.0, 1.0, 1.5};
  std::uint32_t noise_state = 0x1234567u;
  double bass_phase = 0.0, kick_phase = 0.0, last_noise = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kSongRate;
    const double in_beat = std::fmod(t, beat), in_eighth = std::fmod(t, eighth);
    const auto beat_index = static_cast<long>(t / beat), eighth_index = static_cast<long>(t / eighth);
    kick_phase += 2.0 * kPi * (50.0 + 100.0 * std::exp(-in_beat * 30.0)) / kSongRate;
    double v = 0.55 * std::sin(kick_phase) * std::exp(-in_beat * 9.0);
    noise_state = noise_state * 1664525u + 1013904223u;
    const double white = static_cast<double>(noise_state >> 8) / 8388608.0 - 1.0;
    if (beat_index % 2 == 1) v += (0.25 * white + 0.15 * std::sin(2.0 * kPi * 190.0 * in_beat)) * std::exp(-in_beat * 18.0);
    const double hats = eighth_index % 2 == 1 ? 0.12 * (white - last_noise) * std::exp(-in_eighth * 60.0) : 0.0;
    last_noise = white;
    bass_phase += 2.0 * kPi * root * steps[eighth_index % 8] / kSongRate;
    if (bass_phase > 2.0 * kPi) bass_phase -= 2.0 * kPi;
    const double env = 0.35 + 0.65 * std::exp(-in_eighth * 6.0);
    v += 0.28 * env * (std::sin(bass_phase) + 0.35 * std::sin(2.0 * bass_phase) + 0.15 * std::sin(3.0 * bass_phase));
    track.samples[2 * i] = static_cast<float>((v + hats) * 0.8);
    track.samples[2 * i + 1] = static_cast<float>((v - hats) * 0.8);
  }
  return std::make_shared<const decode::Pcm>(decode::Pcm::from_track(track));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SECONDS [OUT]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  if (!(seconds > 0.0)) {
    std::fprintf(stderr, "SECONDS must be positive\n");
    return 2;
  }
  std::FILE* out = nullptr;
  if (argc > 2 && !(out = std::fopen(argv[2], "wb"))) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }

  auto [commands_in, commands_out] = rt::make_ring<Command>(mixer::kCommandRingSize);
  auto [trash_in, trash_out] = rt::make_ring<mixer::Trash>(mixer::kTrashRingSize);
  mixer::Mixer mixer(kRate, std::move(commands_out), std::move(trash_in), std::make_shared<mixer::Meters>());
  auto send = [&](Command c) {
    if (!commands_in.push(std::move(c))) throw std::runtime_error("command ring full");
  };

  // Songs long enough that the jump back leaves them playing to the end.
  const double song_seconds = seconds / 3.0 + seconds + 5.0;
  send(Command::Attach{0, make_song(124.0, 55.0, song_seconds), 1});
  send(Command::Attach{1, make_song(128.0, 73.42, song_seconds), 1});
  send(Command::Rate{0, 1.0, true});
  send(Command::Rate{1, 1.0 - 0.0313, true});
  for (std::size_t deck = 0; deck < 2; ++deck) {
    send(Command::CueSend{deck, 1.0f});
    send(Command::Play{deck, 2});
  }
  send(Command::HeadsetMix{1.0f, 0.0f});

  const auto blocks = static_cast<std::size_t>(seconds * kRate / kBlock);
  std::vector<float> master(2 * kBlock), cue(2 * kBlock), frames(4 * kBlock);
  std::uint64_t hash = 1469598103934665603ull;
  double cpu = 0.0;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b == blocks / 3) {
      send(Command::Seek{0, 0.0, 3});
      send(Command::Seek{1, 0.0, 3});
    }
    if (b == 2 * blocks / 3) send(Command::Rate{1, 1.0 - 0.0297, true});
    const double start = thread_cpu_seconds();
    mixer.render(master, cue);
    cpu += thread_cpu_seconds() - start;
    while (trash_out.pop()) {
    }
    for (std::size_t f = 0; f < kBlock; ++f) {
      frames[4 * f] = master[2 * f];
      frames[4 * f + 1] = master[2 * f + 1];
      frames[4 * f + 2] = cue[2 * f];
      frames[4 * f + 3] = cue[2 * f + 1];
    }
    for (float v : frames) {
      std::uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      for (int i = 0; i < 4; ++i) hash = (hash ^ ((bits >> (8 * i)) & 0xffu)) * 1099511628211ull;
    }
    if (out && std::fwrite(frames.data(), sizeof(float), frames.size(), out) != frames.size()) {
      std::fprintf(stderr, "write failed\n");
      return 1;
    }
  }
  if (out) std::fclose(out);
  const double audio = static_cast<double>(blocks * kBlock) / kRate;
  std::printf("rendered %.1f s of the set: %.3f %% of one core (%.1f us a block), hash %016llx\n", audio,
              100.0 * cpu / audio, cpu / static_cast<double>(blocks) * 1e6, static_cast<unsigned long long>(hash));
  return 0;
}
