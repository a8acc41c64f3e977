#pragma once

// A mixer wired to its two rings, as the engine wires it, for offline
// rendering in tests.

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "audio/mixer/mixer.h"
#include "audio/rt/ring.h"

namespace lorvane::audio::test {

// The rate, channel fader and master gain the mixer tests play at.
inline constexpr std::uint32_t kRate = 48000;
inline constexpr float kFader = 0.7225f;
inline constexpr float kMaster = 0.81f;

struct Rig {
  static constexpr std::size_t kBlock = 256;

  explicit Rig(std::uint32_t rate = 48000)
      : Rig(rt::make_ring<mixer::Command>(mixer::kCommandRingSize), rt::make_ring<mixer::Trash>(mixer::kTrashRingSize), rate) {}

  void send(mixer::Command command) { ASSERT_TRUE(commands.push(std::move(command))); }

  // Master and cue output, interleaved stereo.
  struct Output {
    std::vector<float> master;
    std::vector<float> cue;
    std::vector<float> left() const;
    std::vector<float> cue_left() const;
  };

  // Renders `frames` frames in blocks of 256, as the render thread does.
  Output render(std::size_t frames) {
    Output out;
    out.master.resize(2 * frames);
    out.cue.resize(2 * frames);
    for (std::size_t done = 0; done < frames; done += kBlock) {
      const std::size_t n = std::min(kBlock, frames - done);
      mixer->render(std::span<float>(out.master).subspan(2 * done, 2 * n),
                    std::span<float>(out.cue).subspan(2 * done, 2 * n));
    }
    return out;
  }

  // Everything the mixer handed back since the last call.
  std::vector<mixer::Trash> drain() {
    std::vector<mixer::Trash> out;
    while (auto t = trash.pop()) out.push_back(std::move(*t));
    return out;
  }

  template <class K>
  static std::size_t count(const std::vector<mixer::Trash>& entries) {
    std::size_t n = 0;
    for (const auto& e : entries) n += std::holds_alternative<K>(e.kind) ? 1 : 0;
    return n;
  }

  std::shared_ptr<mixer::Meters> meters = std::make_shared<mixer::Meters>();
  rt::RingProducer<mixer::Command> commands;
  rt::RingConsumer<mixer::Trash> trash;
  std::unique_ptr<mixer::Mixer> mixer;

 private:
  Rig(std::pair<rt::RingProducer<mixer::Command>, rt::RingConsumer<mixer::Command>> c,
      std::pair<rt::RingProducer<mixer::Trash>, rt::RingConsumer<mixer::Trash>> t, std::uint32_t rate)
      : commands(std::move(c.first)),
        trash(std::move(t.second)),
        mixer(std::make_unique<mixer::Mixer>(rate, std::move(c.second), std::move(t.first), meters)) {}
};

inline std::vector<float> Rig::Output::left() const {
  std::vector<float> v(master.size() / 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = master[2 * i];
  return v;
}

inline std::vector<float> Rig::Output::cue_left() const {
  std::vector<float> v(cue.size() / 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = cue[2 * i];
  return v;
}

}  // namespace lorvane::audio::test
