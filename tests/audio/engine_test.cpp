// The engine on the in-process test host: its devices are declared here and
// their streams are pumped by hand, playing the devices' side, while the real
// render thread runs and the real mixer renders.

#include "audio/engine.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "mixer_rig.h"
#include "render_support.h"
#include "support/alloc_guard.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_host.h"
#include "support/threads.h"
#include "support/wait.h"

namespace lorvane::audio {
namespace {

using namespace std::chrono_literals;
using mixer::Command;
using testing::TestDevice;
using testing::TestDeviceSetup;
using testing::TestHost;
using testing::TestStreamPort;
using testing::TestSystem;

using lorvane::test::wait_for;

std::vector<float> floats_of(const std::vector<std::byte>& bytes) {
  std::vector<float> f(bytes.size() / sizeof(float));
  std::memcpy(f.data(), bytes.data(), f.size() * sizeof(float));
  return f;
}

// The channel `c` of interleaved samples with `k` channels.
std::vector<float> channel(const std::vector<float>& v, std::size_t k, std::size_t c) {
  std::vector<float> out(v.size() / k);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = v[i * k + c];
  return out;
}

// Test devices in a host "test" (the first one is the default output) and a
// second host "other", and an engine on them.
struct EngineRig {
  explicit EngineRig(std::vector<TestDeviceSetup> specs, std::vector<TestDeviceSetup> other_specs = {})
      : host(std::make_shared<TestHost>("test")), other(std::make_shared<TestHost>("other")) {
    for (auto& s : specs) devices.push_back(host->add(s));
    for (auto& s : other_specs) devices.push_back(other->add(s));
    if (!specs.empty()) host->set_default(specs.front().name);
    system = std::make_unique<TestSystem>(std::vector<std::shared_ptr<TestHost>>{host, other});
    engine = Engine::create(256, *system);
  }
  ~EngineRig() { engine->release(); }

  std::shared_ptr<TestDevice> device(const std::string& name) const {
    for (const auto& d : devices) {
      if (d->id().name == name) return d;
    }
    ADD_FAILURE() << "no test device " << name;
    return nullptr;
  }

  // The stream of that device which the engine opened last.
  std::shared_ptr<TestStreamPort> port(const std::string& name) const { return device(name)->port(); }

  std::uint64_t rendered() const { return engine->timing()->rendered_blocks.load(); }

  std::shared_ptr<TestHost> host;
  std::shared_ptr<TestHost> other;
  std::vector<std::shared_ptr<TestDevice>> devices;
  std::unique_ptr<TestSystem> system;
  std::shared_ptr<Engine> engine;
};

// Steps the render thread: waits until it has looked at the ring twice more
// (each look takes the lowest spare fill that callbacks left since the one
// before; here one that grows nothing). The first look may have begun before
// the call; the second begins after the first has ended, so by then the thread
// has rendered whatever it would for the ring as it stands.
bool render_thread_looked_twice(Timing& timing) {
  constexpr std::int64_t kPlentyLeft = std::int64_t{1} << 40;
  for (int look = 0; look < 2; ++look) {
    timing.lowest_spare_frames.store(kPlentyLeft);
    if (!wait_for(5000ms, [&] { return timing.lowest_spare_frames.load() == kNoSpareSeen; })) return false;
  }
  return true;
}

// Standard error sent to a file of its own while it lives, which the test
// reads as it grows.
class StderrFile {
 public:
  StderrFile() : file_(::memfd_create("stderr", 0)), kept_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(kept_, STDERR_FILENO);
    ::close(kept_);
    ::close(file_);
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;

  std::string text() const {
    std::string text(static_cast<std::size_t>(::lseek(file_, 0, SEEK_END)), '\0');
    const ssize_t read = ::pread(file_, text.data(), text.size(), 0);
    text.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    return text;
  }

 private:
  int file_;
  int kept_;
};

// Plays a master device's side as a running device would find the ring: each
// callback comes once the render thread has filled the ring to its target.
class MasterPlayer {
 public:
  MasterPlayer(const EngineRig& rig, std::shared_ptr<TestStreamPort> port) : rig_(rig), port_(std::move(port)) {}

  // One callback of `frames` frames; the device buffer's bytes.
  std::vector<std::byte> pump_bytes(std::size_t frames = 256) {
    const std::uint64_t wanted = consumed_ + fill_target(last_);
    EXPECT_TRUE(wait_for(5000ms, [&] { return rig_.rendered() * kBlockFrames >= wanted; }))
        << "the render thread rendered " << rig_.rendered() << " blocks";
    consumed_ += frames;
    last_ = static_cast<std::uint32_t>(frames);
    return port_->pump(frames);
  }
  std::vector<float> pump(std::size_t frames = 256) { return floats_of(pump_bytes(frames)); }

  // `callbacks` callbacks of 256 frames, one after the other.
  std::vector<float> play(std::size_t callbacks) {
    std::vector<float> out;
    for (std::size_t i = 0; i < callbacks; ++i) {
      const auto b = pump();
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }

 private:
  const EngineRig& rig_;
  std::shared_ptr<TestStreamPort> port_;
  std::uint64_t consumed_ = 0;
  std::uint32_t last_ = 0;
};

constexpr TestDeviceSetup kDac{.name = "dac", .channels = 2, .sample_rate = 48000};
constexpr TestDeviceSetup kPhones{.name = "phones", .channels = 2, .sample_rate = 44100};

// --- Status, queue and release without any device ---

TEST(EngineStatus, BeforeAnyDeviceItAnswersTheDefaults) {
  EngineRig rig({kDac});
  const Status s = rig.engine->status();
  EXPECT_EQ(s.positions, (std::array<double, 2>{0.0, 0.0}));
  EXPECT_EQ(s.playing, (std::array<bool, 2>{false, false}));
  EXPECT_EQ(s.master_rate, 48000u);
  EXPECT_EQ(s.headset_rate, std::nullopt);
  for (std::uint64_t counter : {std::uint64_t{s.master_callback_frames}, std::uint64_t{s.headset_callback_frames},
                                s.master_callbacks, s.stream_errors, s.headset_underruns, s.master_underruns,
                                s.rendered_blocks}) {
    EXPECT_EQ(counter, 0u);
  }
  EXPECT_EQ(s.master_reported_ms, 0.0);
  const double delay = static_cast<double>(rig.engine->mixer()->lock()->key_lock_start_delay());
  EXPECT_DOUBLE_EQ(s.key_lock_latency_ms, delay * 1000.0 / 48000.0);
  // The stretcher's start delay at 48 kHz before any device opens: 21.333 ms.
  EXPECT_NEAR(s.key_lock_latency_ms, 21.333, 0.001);
  EXPECT_FALSE(rig.engine->is_open());
  EXPECT_EQ(rig.engine->device_rate(), 48000u);
}

// While no render thread takes commands, the ring holds 256; the next one is
// refused and whatever it carries is freed at once on the calling thread.
// The next render block, or a release, applies the queue and makes room.
TEST(EngineQueue, The257thCommandIsRefusedAndTheRingEmptiesAtTheNextBlockOrRelease) {
  EngineRig rig({kDac});
  Engine& engine = *rig.engine;
  auto fill_up = [&](voice::SharedPcm first) {
    ASSERT_TRUE(engine.send(Command::Attach{0, std::move(first), 1}).ok());
    for (int i = 1; i < 256; ++i) ASSERT_TRUE(engine.send(Command::Volume{0.5f}).ok()) << i;
  };
  auto refused_song = test::tone(440, 0.1, 48000);
  std::weak_ptr<const decode::Pcm> refused = refused_song;
  auto attached_song = test::tone(330, 0.1, 48000);
  std::weak_ptr<const decode::Pcm> attached = attached_song;

  fill_up(std::move(attached_song));
  const lorvane::Status full = engine.send(Command::Attach{1, std::move(refused_song), 1});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "audio command queue full");
  EXPECT_TRUE(refused.expired());

  // The first render block applies them all.
  ASSERT_TRUE(engine.set_devices("test:dac", "test:dac").ok());
  ASSERT_TRUE(wait_for(5000ms, [&] { return rig.rendered() >= 2; }));
  EXPECT_TRUE(engine.send(Command::Volume{0.6f}).ok());
  EXPECT_FALSE(attached.expired());  // deck 0 holds it

  // Two blocks fill the ring before the first callback; then the thread
  // renders no more and commands pile up again, until a release.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(engine.send(Command::Volume{0.5f}).ok()) << i;
  EXPECT_EQ(engine.send(Command::Volume{0.5f}).error(), "audio command queue full");
  engine.release();
  EXPECT_TRUE(attached.expired());  // unloaded and freed by the release
  EXPECT_TRUE(engine.send(Command::Volume{0.5f}).ok());
}

TEST(EngineQueue, ReleaseOnAClosedEngineAppliesThenClearsTheQueueAndFreesTheTrash) {
  EngineRig rig({kDac});
  Engine& engine = *rig.engine;
  auto first = test::tone(440, 0.1, 48000);
  auto second = test::tone(550, 0.1, 48000);
  std::weak_ptr<const decode::Pcm> w1 = first, w2 = second;
  ASSERT_TRUE(engine.send(Command::Attach{0, std::move(first), 1}).ok());
  ASSERT_TRUE(engine.send(Command::Attach{0, std::move(second), 2}).ok());  // the first goes to the trash
  ASSERT_TRUE(engine.send(Command::Play{0, 3}).ok());
  engine.release();
  EXPECT_TRUE(w1.expired());
  EXPECT_TRUE(w2.expired());
  auto mixer = engine.mixer()->lock();
  EXPECT_EQ(mixer->channel(0).voice.song(), nullptr);
  EXPECT_FALSE(mixer->channel(0).voice.playing());
}

TEST(EngineStaging, EachDeckHasOneSlotThatTheAttachTakesOutAndReleaseEmpties) {
  EngineRig rig({kDac});
  Engine& engine = *rig.engine;
  auto a = test::tone(440, 0.1, 48000);
  auto b = test::tone(550, 0.1, 48000);
  std::weak_ptr<const decode::Pcm> wa = a;
  engine.stage_song(0, a);
  engine.stage_song(0, b);  // a newer load replaces the staged song
  a.reset();
  EXPECT_TRUE(wa.expired());
  engine.stage_song(2, test::tone(660, 0.1, 48000));  // no such deck: dropped
  EXPECT_FALSE(engine.has_staged_song(1));
  EXPECT_EQ(engine.take_staged_song(2), nullptr);

  EXPECT_EQ(engine.take_staged_song(0), b);
  EXPECT_FALSE(engine.has_staged_song(0));
  EXPECT_EQ(engine.take_staged_song(0), nullptr);  // taken once only

  engine.stage_song(1, b);
  std::weak_ptr<const decode::Pcm> wb = b;
  b.reset();
  engine.release();
  EXPECT_FALSE(engine.has_staged_song(1));
  EXPECT_TRUE(wb.expired());
}

// --- The render path ---

TEST(EngineRender, FillTargetIsOneCallbackAndOneBlockWithinTheRing) {
  struct Case {
    std::uint32_t callback;
    std::size_t margin;
    std::size_t target;
  };
  for (const Case& c : {Case{0, 0, 512}, Case{64, 0, 512}, Case{256, 0, 512}, Case{1024, 0, 1280},
                        Case{7680, 0, 7936}, Case{100000, 0, 7936}, Case{256, 512, 1024}, Case{1024, 256, 1536},
                        Case{7680, 256, 7936}}) {
    EXPECT_EQ(fill_target(c.callback, kRingFloats / 4, c.margin), c.target) << c.callback << " + " << c.margin;
  }
}

// The latency a deck position is compensated by: until the first callback,
// the ring's target alone; then the time from the block's instant until its
// last frame is heard, as the last callback's stream timing placed the ring's
// frames, never below 0.
TEST(EngineRender, OutputLatencyComesFromTheStreamsPlaybackInstant) {
  constexpr std::int64_t kMs = 1'000'000;
  EXPECT_DOUBLE_EQ(output_latency(std::nullopt, 256, 0, 512, 48000), 512.0 / 48000.0);
  // Ring frame 1000 is heard at 100 ms; the block ends at frame 1480 (480
  // frames, 10 ms later), rendered at 63 ms.
  const HeardClock::Anchor anchor{1000, 100 * kMs};
  EXPECT_NEAR(output_latency(anchor, 1480, 63 * kMs, 512, 48000), 0.047, 1e-9);
  // Silence down the path: the same frame heard 200 ms later.
  EXPECT_NEAR(output_latency(HeardClock::Anchor{1000, 300 * kMs}, 1480, 63 * kMs, 512, 48000), 0.247, 1e-9);
  // A stream that stalled long ago says nothing about the future: 0.
  EXPECT_EQ(output_latency(anchor, 1480, 903 * kMs, 512, 48000), 0.0);
}

// Readers carry a block's positions on for two master callbacks (at least
// two blocks) and 5 ms more.
TEST(EngineRender, HeardHorizonIsTwoCallbacksAndALittleSlack) {
  struct Case {
    std::uint32_t callback, rate;
    std::int64_t horizon_ns;
  };
  for (const Case& c : {Case{0, 48000, 15'666'666}, Case{256, 48000, 15'666'666}, Case{512, 48000, 26'333'333},
                        Case{2048, 44100, 97'879'818}, Case{512, 0, 0}}) {
    EXPECT_EQ(heard_horizon_ns(c.callback, c.rate), c.horizon_ns) << c.callback << " frames at " << c.rate;
  }
}

// A deck's reported position is what is heard: it follows the playback
// instant of the stream's own callbacks, so that silence the device inserts
// further down the path (its playback instant moves 300 ms later from one
// callback to the next) holds the position back by that much.
TEST(EnginePosition, FollowsTheStreamsPlaybackInstantWhenSilenceIsInsertedDownThePath) {
  EngineRig rig({kDac});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.set_devices("test:dac", "test:dac").ok());
  ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(440, 10.0, 48000), 1}).ok());
  ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
  auto port = rig.port("dac");
  const auto timing = engine.timing();
  const Timing& t = *timing;
  std::uint64_t consumed = 0;
  // One callback; once the render thread filled the ring again, the
  // position it published and the blocks rendered by then.
  auto callback = [&](double latency) {
    EXPECT_FALSE(port->pump(kBlockFrames, StreamTimes{1.0, 1.0 + latency}).empty());
    consumed += kBlockFrames;
    EXPECT_TRUE(wait_for(5000ms, [&] {
      return t.ring_target_frames.load() > 0 && rig.rendered() * kBlockFrames >= consumed + t.ring_target_frames.load();
    }));
    return std::pair{engine.status().positions[0], rig.rendered()};
  };
  ASSERT_TRUE(wait_for(5000ms, [&] { return rig.rendered() >= 2; }));
  for (int i = 0; i < 120; ++i) callback(0.010);  // 0.64 s played
  const auto [steady, steady_blocks] = callback(0.010);
  const auto [after, after_blocks] = callback(0.310);
  const double rendered_s = static_cast<double>((after_blocks - steady_blocks) * kBlockFrames) / 48000.0;
  // Played on: the blocks rendered in between, less the 300 ms of silence
  // (give or take how long the render thread took to come each time).
  EXPECT_NEAR(after - steady, rendered_s - 0.300, 0.05) << "from " << steady << " s to " << after << " s";
  // The status's latency covers the device's part as well as the ring's.
  EXPECT_GT(t.output_latency_frames.load(), 0.3 * 48000);
}

// Between two blocks the reported position moves on with the time, as the
// audio heard does; when no callback comes (the device stalled, so nothing
// more is heard) it stops within the horizon past the last block, where it
// stays, and only moves on with the next callback.
TEST(EnginePosition, MovesOnBetweenBlocksAndStopsWhenTheDeviceStalls) {
  EngineRig rig({kDac});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.set_devices("test:dac", "test:dac").ok());
  ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(440, 10.0, 48000), 1}).ok());
  ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
  auto port = rig.port("dac");
  const auto timing = engine.timing();
  const mixer::Meters::Deck& deck = engine.meters()->decks[0];
  ASSERT_TRUE(wait_for(5000ms, [&] { return rig.rendered() >= 2; }));
  // Callbacks until the deck plays and the thread filled the ring after the
  // last one: nothing more is rendered until the next callback.
  std::uint64_t consumed = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(port->pump(kBlockFrames, StreamTimes{1.0, 1.010}).empty());
    consumed += kBlockFrames;
    ASSERT_TRUE(wait_for(5000ms, [&] {
      return timing->ring_target_frames.load() > 0 &&
             rig.rendered() * kBlockFrames >= consumed + timing->ring_target_frames.load();
    }));
  }
  const mixer::HeardPosition last = deck.heard();
  ASSERT_GT(last.heard_ns, 0);
  ASSERT_EQ(last.speed, 1.0);
  EXPECT_EQ(last.horizon_ns, heard_horizon_ns(kBlockFrames, 48000));

  const double first = engine.status().positions[0];
  EXPECT_GE(first, last.position);
  ASSERT_TRUE(wait_for(5000ms, [&] { return rt::monotonic_ns() > last.heard_ns + last.horizon_ns; }));
  const double stopped = engine.status().positions[0];
  EXPECT_NEAR(stopped, last.position + static_cast<double>(last.horizon_ns) / 1e9, 1e-9);
  EXPECT_GE(stopped, first);
  EXPECT_EQ(deck.heard().heard_ns, last.heard_ns) << "no block came in between";
  EXPECT_EQ(engine.status().positions[0], stopped);

  ASSERT_FALSE(port->pump(kBlockFrames, StreamTimes{1.0, 1.010}).empty());
  EXPECT_TRUE(wait_for(5000ms, [&] { return engine.status().positions[0] != stopped; }));
}

// Before the first callback the thread renders two blocks and waits; a
// callback of 1024 frames finds 512 (an underrun) and the ring is then kept
// at 1280 frames and one block more of margin, since the thread came late:
// six blocks more. A callback that finds enough never adds any.
TEST(EngineRender, TheRenderThreadKeepsTheRingAtItsTarget) {
  EngineRig rig({kDac});
  ASSERT_TRUE(rig.engine->set_devices("test:dac", "test:dac").ok());
  const auto timing = rig.engine->timing();
  Timing& t = *timing;
  ASSERT_TRUE(wait_for(5000ms, [&] { return rig.rendered() >= 2; }));
  ASSERT_TRUE(render_thread_looked_twice(t));
  EXPECT_EQ(rig.rendered(), 2u);

  auto port = rig.device("dac")->ports().back();
  ASSERT_FALSE(port->pump(1024).empty());
  EXPECT_EQ(t.master_underruns.load(), 1u);
  EXPECT_EQ(t.master_callbacks.load(), 1u);
  EXPECT_EQ(t.master_callback_frames.load(), 1024u);
  ASSERT_TRUE(wait_for(5000ms, [&] { return rig.rendered() >= 8; }));
  ASSERT_TRUE(render_thread_looked_twice(t));
  EXPECT_EQ(rig.rendered(), 8u);
  EXPECT_EQ(t.ring_raises.load(), 1u);
  EXPECT_EQ(t.ring_margin_frames.load(), 256u);
  EXPECT_EQ(t.ring_target_frames.load(), 1536u);

  // 1024 frames taken from 1536 leave 512: no more margin, two blocks more.
  ASSERT_FALSE(port->pump(1024).empty());
  ASSERT_TRUE(wait_for(5000ms, [&] { return rig.rendered() >= 12; }));
  ASSERT_TRUE(render_thread_looked_twice(t));
  EXPECT_EQ(rig.rendered(), 12u);
  EXPECT_EQ(t.master_underruns.load(), 1u);
  EXPECT_EQ(t.ring_raises.load(), 1u);
}

// The margin grows a block at a time up to its cap, one step for each time
// the thread finds that a callback found the ring short.
TEST(EngineRender, TheMarginStopsAtItsCap) {
  EngineRig rig({kDac});
  ASSERT_TRUE(rig.engine->set_devices("test:dac", "test:dac").ok());
  auto port = rig.device("dac")->ports().back();
  const auto timing = rig.engine->timing();
  const Timing& t = *timing;
  constexpr std::size_t kSteps = kRingMarginCap / kRingMarginStep;
  for (std::size_t i = 0; i < kSteps + 3; ++i) {
    // Each callback asks for more than the ring can ever hold.
    ASSERT_FALSE(port->pump(kRingFloats / 4).empty());
    ASSERT_TRUE(wait_for(5000ms, [&] { return t.ring_raises.load() >= std::min(i + 1, kSteps); }));
  }
  // One more: the block the thread renders after it comes after it looked.
  const std::uint64_t before = rig.rendered();
  ASSERT_FALSE(port->pump(kRingFloats / 4).empty());
  ASSERT_TRUE(wait_for(5000ms, [&] { return rig.rendered() > before; }));
  EXPECT_EQ(t.ring_raises.load(), kSteps);
  EXPECT_EQ(t.ring_margin_frames.load(), kRingMarginCap);
  EXPECT_EQ(t.master_underruns.load(), kSteps + 4);
}

// What the devices get is exactly what the mixer renders offline from the
// same commands: master on channels 1 and 2, the cue on 3 and 4 of a
// four-channel device picked for both, in 32- and 64-bit float.
TEST(EngineRender, TheDeviceGetsExactlyWhatTheMixerRenders) {
  for (SampleFormat format : {SampleFormat::F32, SampleFormat::F64}) {
    SCOPED_TRACE(format_name(format));
    EngineRig rig({{.name = "quad", .channels = 4, .sample_rate = 48000, .format = format}});
    test::Rig offline;
    const auto song = test::tone(440, 2.0, 44100);
    offline.send(Command::Attach{0, song, 1});
    offline.send(Command::CueSend{0, 0.8f});
    offline.send(Command::Play{0, 2});
    ASSERT_TRUE(rig.engine->send(Command::Attach{0, song, 1}).ok());
    ASSERT_TRUE(rig.engine->send(Command::CueSend{0, 0.8f}).ok());
    ASSERT_TRUE(rig.engine->send(Command::Play{0, 2}).ok());

    ASSERT_TRUE(rig.engine->set_devices("test:quad", "test:quad").ok());
    EXPECT_EQ(rig.engine->headset_rate(), 48000u);
    ASSERT_EQ(rig.device("quad")->ports().size(), 1u);  // no stream of its own for the cue
    MasterPlayer player(rig, rig.port("quad"));
    constexpr std::size_t kCallbacks = 40;
    std::vector<double> got;
    for (std::size_t i = 0; i < kCallbacks; ++i) {
      const auto bytes = player.pump_bytes();
      ASSERT_EQ(bytes.size(), 256 * 4 * bytes_per_sample(format));
      for (std::size_t s = 0; s < 256 * 4; ++s) {
        if (format == SampleFormat::F32) {
          float v;
          std::memcpy(&v, bytes.data() + 4 * s, 4);
          got.push_back(v);
        } else {
          double v;
          std::memcpy(&v, bytes.data() + 8 * s, 8);
          got.push_back(v);
        }
      }
    }
    const auto expected = offline.render(kCallbacks * 256);
    std::size_t mismatches = 0;
    for (std::size_t f = 0; f < kCallbacks * 256; ++f) {
      const double want[4] = {expected.master[2 * f], expected.master[2 * f + 1], expected.cue[2 * f],
                              expected.cue[2 * f + 1]};
      for (int c = 0; c < 4; ++c) mismatches += got[4 * f + c] != want[c];
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(test::peak(expected.master), 0.1f);
    EXPECT_GT(test::peak(expected.cue), 0.1f);
    EXPECT_EQ(rig.engine->timing()->master_underruns.load(), 0u);
  }
}

// Commands reach the render thread; what it lets go of comes back through
// the trash ring and is freed by the next send, on the sending thread.
TEST(EngineRender, CommandsReachTheRenderThreadAndItsTrashIsFreedBySend) {
  EngineRig rig({kDac, kPhones});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.set_devices("test:dac", "test:phones").ok());
  MasterPlayer player(rig, rig.port("dac"));
  player.play(4);

  auto first = test::tone(1000, 5.0, 48000);
  std::weak_ptr<const decode::Pcm> first_weak = first;
  engine.stage_song(0, std::move(first));
  ASSERT_TRUE(engine.send(Command::Attach{0, engine.take_staged_song(0), 1}).ok());
  ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
  const auto out = player.play(60);
  const auto left = channel(out, 2, 0);
  EXPECT_NEAR(test::frequency(left, 48000, left.size() / 2), 1000.0, 0.5);
  EXPECT_GT(test::rms(left, left.size() / 2), 0.1);

  const Status s = engine.status();
  EXPECT_TRUE(s.playing[0]);
  EXPECT_FALSE(s.playing[1]);
  // 64 callbacks of 256 frames were played; the song started during the 5th.
  EXPECT_NEAR(s.positions[0], 60 * 256 / 48000.0, 0.03);
  EXPECT_EQ(s.master_callbacks, 64u);
  EXPECT_EQ(s.master_callback_frames, 256u);
  EXPECT_EQ(s.master_underruns, 0u);
  EXPECT_GE(s.rendered_blocks, 65u);

  // A second song replaces the first: the render thread hands the first back
  // but never frees it; the next send does.
  ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(500, 1.0, 48000), 3}).ok());
  player.play(8);
  EXPECT_FALSE(first_weak.expired());
  ASSERT_TRUE(engine.send(Command::Volume{0.81f}).ok());
  EXPECT_TRUE(first_weak.expired());
}

// A play sent between two callbacks is heard right after the blocks already
// in the ring, one fill target on, however long the engine was silent
// before: an idle engine (two seconds of silence) starts as soon as one that
// has just started its device. The device is stepped by hand, so the ring
// holds exactly its target when the command goes.
TEST(EngineRender, APlayAfterALongSilenceStartsRightAfterTheRing) {
  struct Case {
    const char* name;
    std::size_t silent_callbacks;  // before the play
    bool idle;                     // what the engine says of itself then
  };
  const Case cases[] = {{"just started", 4, false}, {"after two seconds of silence", 375, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig({kDac});
    Engine& engine = *rig.engine;
    ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(1000, 2.0, 48000), 1}).ok());
    ASSERT_TRUE(engine.set_devices("test:dac", "test:dac").ok());
    MasterPlayer player(rig, rig.port("dac"));
    EXPECT_EQ(test::peak(player.play(c.silent_callbacks)), 0.0f);
    // The ring is at its target again before the engine is asked.
    ASSERT_TRUE(wait_for(5000ms, [&] { return rig.rendered() * kBlockFrames >= (c.silent_callbacks + 2) * 256; }));
    EXPECT_EQ(engine.timing()->idle.load(), c.idle);

    ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
    const auto left = channel(player.play(8), 2, 0);
    const auto first = std::find_if(left.begin(), left.end(), [](float v) { return v != 0.0f; }) - left.begin();
    EXPECT_GE(first, static_cast<std::ptrdiff_t>(fill_target(256)));
    EXPECT_LE(first, static_cast<std::ptrdiff_t>(fill_target(256)) + 1);  // a sine starts at 0
    EXPECT_GT(test::rms(left, fill_target(256) + kBlockFrames), 0.1);
    EXPECT_FALSE(engine.timing()->idle.load());
    EXPECT_EQ(engine.timing()->master_underruns.load(), 0u);
  }
}

// Whether a doorbell was rung since it was last emptied.
bool rung(const Doorbell& bell) {
  pollfd p{bell.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// An idle engine's output may stop calling back (a sound server's stream
// then queues silence of its own). Its commands are still taken at once: a
// seek of the paused deck shows in the status with no callback, the silence
// it makes is dropped (the full ring keeps what it held, no doorbell rings),
// and a play ends the idle state at once and rings both streams' doorbells.
// The play is heard right behind the ring's silence once the device calls
// again, as from a device that never stopped.
TEST(EngineRender, AnIdleEngineWhoseDeviceStoppedTakesItsCommandsAtOnce) {
  EngineRig rig({kDac});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(1000, 2.0, 48000), 1}).ok());
  ASSERT_TRUE(engine.set_devices("test:dac", "test:dac").ok());
  MasterPlayer player(rig, rig.port("dac"));
  EXPECT_EQ(test::peak(player.play(375)), 0.0f);
  ASSERT_TRUE(wait_for(5000ms, [&] { return rig.rendered() * kBlockFrames >= (375 + 2) * 256; }));
  std::shared_ptr<Timing> timing = engine.timing();
  ASSERT_TRUE(timing->idle.load());
  const std::uint64_t rendered = rig.rendered();
  EXPECT_FALSE(rung(timing->master_sound));
  EXPECT_FALSE(rung(timing->headset_sound));

  // At once: well within the thread's idle nap, which would take it too.
  static_assert(kRenderIdleNap >= 500ms);
  ASSERT_TRUE(engine.send(Command::Seek{0, 0.5, 2}).ok());
  EXPECT_TRUE(wait_for(150ms, [&] { return engine.status().positions[0] == 0.5; })) << engine.status().positions[0];
  EXPECT_EQ(rig.rendered(), rendered);
  EXPECT_TRUE(timing->idle.load());
  EXPECT_FALSE(rung(timing->master_sound));

  ASSERT_TRUE(engine.send(Command::Play{0, 3}).ok());
  ASSERT_TRUE(wait_for(150ms, [&] { return !timing->idle.load(); }));
  EXPECT_TRUE(rung(timing->master_sound));
  EXPECT_TRUE(rung(timing->headset_sound));
  EXPECT_EQ(rig.rendered(), rendered) << "the ring had no room";

  const auto left = channel(player.play(8), 2, 0);
  const auto first = std::find_if(left.begin(), left.end(), [](float v) { return v != 0.0f; }) - left.begin();
  EXPECT_GE(first, static_cast<std::ptrdiff_t>(fill_target(256)));
  EXPECT_LE(first, static_cast<std::ptrdiff_t>(fill_target(256)) + 1);  // a sine starts at 0
  EXPECT_GT(test::rms(left, fill_target(256) + kBlockFrames), 0.1);
  EXPECT_EQ(timing->master_underruns.load(), 0u);
}

// The control thread holding the mixer's lock costs silent blocks, never a
// callback without audio to take; and the status does not wait for the lock.
TEST(EngineRender, AHeldMixerGivesSilentBlocksAndTheStatusStillAnswers) {
  EngineRig rig({kDac});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(1000, 5.0, 48000), 1}).ok());
  ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
  ASSERT_TRUE(engine.set_devices("test:dac", "test:dac").ok());
  MasterPlayer player(rig, rig.port("dac"));
  player.play(10);

  std::vector<float> held;
  {
    auto lock = engine.mixer()->lock();
    // Two blocks were rendered before the lock was taken; the rest are silent.
    held = player.play(6);
    auto status = std::async(std::launch::async, [&] { return engine.status(); });
    ASSERT_EQ(status.wait_for(2s), std::future_status::ready) << "the status waits for the mixer";
    EXPECT_EQ(status.get().master_rate, 48000u);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(held.size(), 6u * 512);
  EXPECT_GT(test::peak(held, 0, 2 * 512), 0.1f);
  EXPECT_EQ(test::peak(held, 2 * 512), 0.0f);
  EXPECT_EQ(engine.timing()->master_underruns.load(), 0u);

  // The lock is back: so is the music, after the silent blocks still queued.
  const auto after = player.play(8);
  EXPECT_GT(test::peak(after, 4 * 512), 0.1f);
}

TEST(EngineRender, KeyLockLatencyFollowsDeckZerosStretcher) {
  EngineRig rig({{.name = "dac", .channels = 2, .sample_rate = 44100}});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.set_devices(std::nullopt, std::nullopt).ok());
  // Before the first callback the render thread fills the ring with two
  // blocks and stops; the commands wait until a callback makes room, so the
  // stretcher still holds all of its start delay.
  ASSERT_TRUE(wait_for(5000ms, [&] { return rig.rendered() >= 2; }));
  ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(440, 5.0, 44100), 1}).ok());
  ASSERT_TRUE(engine.send(Command::Rate{0, 1.08, true}).ok());
  ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
  const auto check = [&](std::uint64_t blocks, std::uint64_t& delay) {
    ASSERT_TRUE(wait_for(5000ms, [&] { return rig.rendered() >= blocks; }));
    auto mixer = engine.mixer()->lock();  // nothing renders while it is held
    EXPECT_EQ(rig.rendered(), blocks);
    delay = mixer->key_lock_start_delay();
    const Status s = engine.status();
    EXPECT_EQ(s.master_rate, 44100u);
    EXPECT_DOUBLE_EQ(s.key_lock_latency_ms, static_cast<double>(delay) * 1000.0 / 44100.0);
  };
  std::uint64_t delay = 0;
  ASSERT_NO_FATAL_FAILURE(check(2, delay));
  EXPECT_GT(delay, 0u);
  // One callback frees one block: the deck plays through the stretcher,
  // which drops its start delay, and the status follows.
  rig.port("dac")->pump(256);
  ASSERT_NO_FATAL_FAILURE(check(3, delay));
  EXPECT_EQ(delay, 0u);
}

// Steady playing allocates nothing anywhere in the process: not the device
// callbacks, not the render thread.
TEST(EngineRender, SteadyPlayingAllocatesNothing) {
  EngineRig rig({kDac, kPhones});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(1000, 10.0, 44100), 1}).ok());
  ASSERT_TRUE(engine.send(Command::Rate{0, 1.05, true}).ok());
  ASSERT_TRUE(engine.send(Command::CueSend{0, 1.0f}).ok());
  ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
  ASSERT_TRUE(engine.set_devices("test:dac", "test:phones").ok());
  auto master = rig.port("dac");
  auto phones = rig.port("phones");
  std::vector<std::byte> master_buffer(256 * 2 * 4), phones_buffer(256 * 2 * 4);
  std::uint64_t consumed = 0;
  auto callback = [&] {
    const std::uint64_t wanted = consumed + 512;
    while (rig.rendered() * 256 < wanted) std::this_thread::yield();
    consumed += 256;
    master->pump(master_buffer, 256);
    phones->pump(phones_buffer, 235);
  };
  for (int i = 0; i < 100; ++i) callback();  // past the start of the stretcher

  testing::start_heap_measure();
  {
    testing::AllocationGuard guard;
    for (int i = 0; i < 400; ++i) callback();
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.frees(), 0u);
  }
  EXPECT_EQ(testing::stop_heap_measure(), 0u);
  EXPECT_EQ(engine.timing()->master_underruns.load(), 0u);
}

// --- Devices ---

struct Opened {
  std::string master;   // device of the master stream
  std::uint32_t master_rate;
  std::string headset;  // device of the headset stream; empty: cue on the master's channels 3 and 4
  std::uint32_t headset_rate;
};

// Which started streams each device has, in the order they were built.
std::vector<std::string> open_streams(const EngineRig& rig) {
  std::vector<std::string> names;
  for (const auto& d : rig.devices) {
    for (const auto& p : d->ports()) {
      if (p->started()) names.push_back(d->id().text());
    }
  }
  return names;
}

TEST(EngineDevices, IdsPickTheDevicesAndTheCueRoute) {
  struct Case {
    std::optional<std::string> master, headset;
    Opened opened;
  };
  const Case cases[] = {
      {"test:quad", "test:quad", {"test:quad", 96000, "", 96000}},
      {"test:dac", "test:dac", {"test:dac", 48000, "test:dac", 48000}},  // two channels: two streams
      {"test:quad", "test:phones", {"test:quad", 96000, "test:phones", 44100}},
      {"test:phones", "test:gone", {"test:phones", 44100, "test:dac", 48000}},  // headset falls back
      {"not an id", "test:phones", {"test:dac", 48000, "test:phones", 44100}},
      {"test:gone", "test:quad", {"test:dac", 48000, "test:quad", 96000}},
      {"other:ext", "other:ext", {"other:ext", 32000, "", 32000}},  // looked up in the host it names
      {"test:quad", std::nullopt, {"test:quad", 96000, "test:dac", 48000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.master.value_or("none") + " / " + c.headset.value_or("none"));
    EngineRig rig({kDac, kPhones, {.name = "quad", .channels = 4, .sample_rate = 96000}},
                  {{.name = "ext", .channels = 6, .sample_rate = 32000, .format = SampleFormat::I24}});
    ASSERT_TRUE(rig.engine->set_devices(c.master, c.headset).ok());
    EXPECT_TRUE(rig.engine->is_open());
    std::vector<std::string> expected;
    if (!c.opened.headset.empty()) expected.push_back(c.opened.headset);  // opened first
    expected.push_back(c.opened.master);
    std::vector<std::string> got = open_streams(rig);
    if (c.opened.headset == c.opened.master) {
      EXPECT_EQ(got, expected);
    } else {
      std::sort(expected.begin(), expected.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(rig.engine->headset_rate(), c.opened.headset_rate);
    EXPECT_EQ(rig.engine->device_rate(), c.opened.master_rate);
    EXPECT_EQ(rig.engine->status().master_rate, c.opened.master_rate);
  }
}

// Left to the default, the headphones open on a device other than the
// master's, or on outputs 3 and 4 of a master's device that has them, and
// otherwise not at all: never as a second stream on the speakers.
TEST(EngineDevices, TheDefaultHeadphonesNeverPlayOnTheMastersStereoOutputs) {
  struct Case {
    const char* name;
    std::string default_device;
    std::optional<std::string> master, headset;
    std::vector<std::string> streams;  // started streams, by device
    std::optional<std::uint32_t> headset_rate;
  };
  const Case cases[] = {
      {"no ids, stereo default", "dac", std::nullopt, std::nullopt, {"test:dac"}, std::nullopt},
      {"master picked, default the same", "dac", "test:dac", std::nullopt, {"test:dac"}, std::nullopt},
      {"headset names nothing", "dac", "test:dac", "test:gone", {"test:dac"}, std::nullopt},
      {"headset not an id", "dac", std::nullopt, "phones", {"test:dac"}, std::nullopt},
      {"no ids, four-output default", "quad", std::nullopt, std::nullopt, {"test:quad"}, 96000},
      {"master not picked, headset on it", "quad", std::nullopt, "test:quad", {"test:quad"}, 96000},
      {"no default device", "", "test:dac", std::nullopt, {"test:dac"}, std::nullopt},
      {"no default device, four outputs", "", "test:quad", std::nullopt, {"test:quad"}, 96000},
      {"default elsewhere", "phones", "test:dac", std::nullopt, {"test:dac", "test:phones"}, 44100},
      {"picked twice", "dac", "test:dac", "test:dac", {"test:dac", "test:dac"}, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig({kDac, kPhones, {.name = "quad", .channels = 4, .sample_rate = 96000}});
    rig.host->set_default(c.default_device);
    ASSERT_TRUE(rig.engine->set_devices(c.master, c.headset).ok());
    EXPECT_TRUE(rig.engine->is_open());
    EXPECT_EQ(open_streams(rig), c.streams);
    EXPECT_EQ(rig.engine->headset_rate(), c.headset_rate);
    EXPECT_EQ(rig.engine->status().headset_rate, c.headset_rate);
  }
}

// With no headphone output the master plays as before and the cue goes
// nowhere: the master's outputs carry the master alone.
TEST(EngineDevices, WithoutHeadphonesTheCueIsNotHeardOnTheMaster) {
  EngineRig rig({kDac});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(1000, 5.0, 48000), 1}).ok());
  ASSERT_TRUE(engine.send(Command::CueSend{0, 1.0f}).ok());
  ASSERT_TRUE(engine.send(Command::Output{0, 0.0f}).ok());  // on the cue alone
  ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
  ASSERT_TRUE(engine.set_devices(std::nullopt, std::nullopt).ok());
  // Every stream on the device plays, the master's first.
  const auto ports = rig.device("dac")->ports();
  ASSERT_FALSE(ports.empty());
  MasterPlayer master(rig, ports.back());
  std::vector<float> heard;  // after the deck's output gain has gone down to 0
  for (int i = 0; i < 80; ++i) {
    std::vector<std::vector<float>> played{master.pump()};
    for (std::size_t p = 0; p + 1 < ports.size(); ++p) played.push_back(floats_of(ports[p]->pump(256)));
    if (i < 40) continue;
    for (const auto& out : played) heard.insert(heard.end(), out.begin(), out.end());
  }
  EXPECT_TRUE(engine.status().playing[0]);
  EXPECT_LT(test::peak(heard), 1e-4f);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(EngineDevices, FailuresAnswerTheirTextAndLeaveTheEngineClosed) {
  struct Case {
    const char* name;
    std::vector<TestDeviceSetup> specs;
    bool no_default;
    std::string error;
    std::vector<std::string> left_open;  // the headset stream of a failed master stays
  };
  const Case cases[] = {
      {"no device at all", {kDac}, true, "no output device", {}},
      {"unreadable master", {{.name = "dac", .config_error = "Invalid device"}}, false, "Invalid device", {}},
      {"unreadable headset",
       {kDac, {.name = "phones", .config_error = "Invalid device"}},
       false,
       "Invalid device",
       {}},
      {"headset format", {kDac, {.name = "phones", .format = SampleFormat::U8}}, false, "unsupported sample format u8",
       {}},
      {"headset start", {kDac, {.name = "phones", .start_error = "Device busy"}}, false, "Device busy", {}},
      {"master format",
       {{.name = "dac", .format = SampleFormat::I8}, kPhones},
       false,
       "unsupported sample format i8",
       {"test:phones"}},
      {"master build", {{.name = "dac", .build_error = "Device unavailable"}, kPhones}, false, "Device unavailable",
       {"test:phones"}},
      {"master start", {{.name = "dac", .start_error = "Device busy"}, kPhones}, false, "Device busy",
       {"test:phones"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig(c.specs);
    if (c.no_default) rig.host->set_default("");
    const lorvane::Status r = rig.engine->set_devices(c.no_default ? std::nullopt : std::optional<std::string>("test:dac"),
                                                      c.no_default ? std::nullopt
                                                                   : std::optional<std::string>("test:phones"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(rig.engine->is_open());
    EXPECT_EQ(open_streams(rig), c.left_open);
    EXPECT_TRUE(lorvane::test::no_threads_named(kRenderThreadName)) << "no render thread is left running";
    rig.engine->release();
    EXPECT_TRUE(open_streams(rig).empty());
    EXPECT_EQ(rig.engine->headset_rate(), std::nullopt);
  }
}

TEST(EngineDevices, TheBufferIsClampedIntoTheDevicesRange) {
  EngineRig rig({{.name = "dac", .buffer_range = BufferRange{512, 4096}}});
  ASSERT_TRUE(rig.engine->set_devices("test:dac", "test:dac").ok());
  for (const auto& port : rig.device("dac")->ports()) EXPECT_EQ(port->config().buffer_frames, 512u);
}

// A mono device gets master left on its one channel, and nothing is written
// past its frames: neither by the master callback nor by the headset one.
TEST(EngineDevices, AMonoDeviceGetsOnlyChannelOne) {
  EngineRig rig({{.name = "mono", .channels = 1, .sample_rate = 48000},
                 {.name = "mono_phones", .channels = 1, .sample_rate = 48000}});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(1000, 5.0, 48000), 1}).ok());
  ASSERT_TRUE(engine.send(Command::CueSend{0, 1.0f}).ok());
  ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
  test::Rig offline;
  offline.send(Command::Attach{0, test::tone(1000, 5.0, 48000), 1});
  offline.send(Command::CueSend{0, 1.0f});
  offline.send(Command::Play{0, 2});
  const auto expected = offline.render(20 * 256);

  ASSERT_TRUE(engine.set_devices("test:mono", "test:mono_phones").ok());
  constexpr float kGuard = 12345.0f;
  auto master = rig.port("mono");
  auto phones = rig.port("mono_phones");
  std::vector<float> master_out, phones_out;
  std::uint64_t consumed = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(wait_for(5000ms, [&] { return rig.rendered() * 256 >= consumed + 512; }));
    consumed += 256;
    std::vector<float> buffer(2 * 256, kGuard);  // room for a stereo buffer
    ASSERT_TRUE(master->pump(std::as_writable_bytes(std::span(buffer)), 256));
    for (std::size_t s = 256; s < buffer.size(); ++s) ASSERT_EQ(buffer[s], kGuard) << "master sample " << s;
    master_out.insert(master_out.end(), buffer.begin(), buffer.begin() + 256);
    std::fill(buffer.begin(), buffer.end(), kGuard);
    ASSERT_TRUE(phones->pump(std::as_writable_bytes(std::span(buffer)), 256));
    for (std::size_t s = 256; s < buffer.size(); ++s) ASSERT_EQ(buffer[s], kGuard) << "headset sample " << s;
    phones_out.insert(phones_out.end(), buffer.begin(), buffer.begin() + 256);
  }
  EXPECT_EQ(master_out, test::channel_of(expected.master, 0));
  EXPECT_GT(test::peak(phones_out), 0.1f);  // the cue's left, once the reader was primed
}

// --- Headset feed ---

// Plays both devices' sides in step with two simulated clocks: the master at
// 48000 frames a second and the headset at its declared rate times `skew`.
struct TwoClocks {
  EngineRig& rig;
  double headset_rate;
  std::vector<float> headset_out;
  // Frames of each callback: a sound server asks for several buffers at once.
  std::size_t master_frames = 256;
  std::size_t headset_frames = 256;

  void run(double seconds) {
    MasterPlayer master(rig, rig.port("dac"));
    auto phones = rig.port("phones");
    const std::size_t channels = phones->config().channels;
    std::vector<std::byte> buffer(headset_frames * channels * 4);
    double master_time = 0.0, headset_time = 0.0;
    while (master_time < seconds) {
      if (master_time <= headset_time) {
        master.pump_bytes(master_frames);
        master_time += static_cast<double>(master_frames) / 48000.0;
      } else {
        ASSERT_TRUE(phones->pump(buffer, headset_frames));
        const auto f = floats_of(buffer);
        for (std::size_t i = 0; i < headset_frames; ++i) headset_out.push_back(f[i * channels]);
        headset_time += static_cast<double>(headset_frames) / headset_rate;
      }
    }
  }
};

// The cue of a 48 kHz master plays at its own pitch on a 44.1 kHz headset
// device: the reader takes about 1.088 ring frames per output frame.
TEST(EngineHeadset, ASeparateHeadsetAt44100PlaysTheCueAtItsPitch) {
  EngineRig rig({kDac, kPhones});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(1000, 10.0, 48000), 1}).ok());
  ASSERT_TRUE(engine.send(Command::CueSend{0, 1.0f}).ok());
  ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
  ASSERT_TRUE(engine.set_devices("test:dac", "test:phones").ok());
  EXPECT_EQ(engine.headset_rate(), 44100u);
  TwoClocks clocks{rig, 44100.0, {}};
  clocks.run(3.0);
  const auto& out = clocks.headset_out;
  // Within the 0.2 % the reader may still be correcting by.
  EXPECT_NEAR(test::frequency(out, 44100, out.size() / 3), 1000.0, 1.0);
  // Cue send 1 × the headset's default cue gain (1) and volume (0.64).
  EXPECT_NEAR(test::rms(out, out.size() / 3), 0.5 * 0.64 / std::sqrt(2.0), 0.01);
  const Status s = engine.status();
  EXPECT_EQ(s.headset_underruns, 0u);
  EXPECT_EQ(s.headset_callback_frames, 256u);
  EXPECT_EQ(s.headset_rate, 44100u);
}

// A headset device whose clock runs 0.1 % fast or slow against the master's
// plays a minute without running dry or over, and the cue keeps its pitch in
// real time.
TEST(EngineHeadset, DriftCorrectionFollowsASkewedHeadsetClock) {
  for (double skew : {1.001, 0.999}) {
    SCOPED_TRACE(skew);
    EngineRig rig({kDac, kPhones});
    Engine& engine = *rig.engine;
    ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(1000, 70.0, 48000), 1}).ok());
    ASSERT_TRUE(engine.send(Command::CueSend{0, 1.0f}).ok());
    ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
    ASSERT_TRUE(engine.set_devices("test:dac", "test:phones").ok());
    TwoClocks clocks{rig, 44100.0 * skew, {}};
    clocks.run(60.0);
    const auto& out = clocks.headset_out;
    EXPECT_EQ(engine.status().headset_underruns, 0u);
    // Over the last ten seconds, measured on the headset's true clock.
    const std::size_t ten = static_cast<std::size_t>(10 * 44100 * skew);
    EXPECT_NEAR(test::frequency(out, 44100 * skew, out.size() - ten), 1000.0, 0.3);
  }
}

// Two sinks of a sound server that each ask for three buffers at once, on
// their own clocks: master and headset callbacks come in bursts that drift
// against each other and now and then fall badly together. The headset ring
// covers a burst of each, so the cue plays on without running dry.
TEST(EngineHeadset, BurstsOfBothDevicesNeverRunTheHeadsetDry) {
  EngineRig rig({kDac, kPhones});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(1000, 40.0, 48000), 1}).ok());
  ASSERT_TRUE(engine.send(Command::CueSend{0, 1.0f}).ok());
  ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
  ASSERT_TRUE(engine.set_devices("test:dac", "test:phones").ok());
  TwoClocks clocks{rig, 44100.0, {}, 768, 768};
  clocks.run(30.0);
  const Status s = engine.status();
  EXPECT_EQ(s.headset_underruns, 0u);
  // Only the first master callback: it asks for more than the two blocks
  // rendered before the thread knew its size.
  EXPECT_LE(s.master_underruns, 1u);
  // The target covers both bursts and a block, in ring frames (768 output
  // frames are 836 of them, 838 with the 0.2 % the reader may speed up by).
  EXPECT_EQ(engine.timing()->headset_target_frames.load(), 768u + 838u + 256u);
  const auto& out = clocks.headset_out;
  EXPECT_NEAR(test::frequency(out, 44100, out.size() / 3), 1000.0, 1.0);
}

// A headset ring that runs dry is named in the log, as a master ring that
// runs short is, with how long the master had been silent by then.
TEST(EngineHeadset, AHeadsetShortfallIsLogged) {
  EngineRig rig({kDac, kPhones});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.set_devices("test:dac", "test:phones").ok());
  StderrFile err;
  MasterPlayer master(rig, rig.port("dac"));
  master.play(4);  // 1024 frames of cue, past the target of 792
  auto phones = rig.port("phones");
  for (int i = 0; i < 8; ++i) phones->pump(256);  // the master has stopped: 2048 frames asked
  EXPECT_EQ(engine.status().headset_underruns, 1u);
  EXPECT_TRUE(wait_for(2000ms, [&] { return engine.timing()->headset_target_frames.load() > 0; }));
  // The watch looks every 250 ms, on its own thread.
  EXPECT_TRUE(wait_for(5000ms, [&] { return err.text().find("dropouts so far") != std::string::npos; }));
  const std::string log = err.text();
  EXPECT_NE(log.find("[audio] the headset output ran short (1 headset underruns so far, "), std::string::npos) << log;
  EXPECT_NE(log.find("ms after the master's last callback): it plays silence until its ring holds 792 frames again "
                     "(16.5 ms)"),
            std::string::npos)
      << log;
}

// The reader alone, fed in master blocks and read at a skewed rate: it holds
// the ring where the fill error makes up for the skew (half below the target
// for a clock 0.1 % fast, half above for 0.1 % slow), and beyond the 0.2 % it
// can correct, it runs dry, counts an underrun and waits to be primed again.
TEST(HeadsetReader, HoldsTheFillWhereItMakesUpForTheSkew) {
  struct Case {
    double skew;
    double fill;  // expected mean fill in frames; negative: underruns expected
  };
  for (const Case& c : {Case{1.001, 384}, Case{0.999, 1152}, Case{1.0, 768}, Case{1.005, -1}}) {
    SCOPED_TRACE(c.skew);
    auto [in, out] = rt::make_ring<float>(kRingFloats);
    HeadsetReader reader(std::move(out), 48000.0 / 44100.0, 768);
    Timing timing;
    std::vector<float> block(512);
    double phase = 0.0, master_time = 0.0, headset_time = 0.0;
    double fill_sum = 0.0;
    std::size_t fill_count = 0;
    const double headset_rate = 44100.0 * c.skew;
    while (master_time < 60.0) {
      if (master_time <= headset_time) {
        for (std::size_t i = 0; i < 256; ++i, phase += 2 * M_PI * 1000.0 / 48000.0) {
          block[2 * i] = block[2 * i + 1] = static_cast<float>(0.5 * std::sin(phase));
        }
        in.write(block.data(), block.size());
        master_time += 256 / 48000.0;
      } else {
        for (int i = 0; i < 256; ++i) {
          reader.read(timing);
          if (master_time > 40.0) fill_sum += static_cast<double>(reader.fill()), ++fill_count;
        }
        headset_time += 256 / headset_rate;
      }
    }
    if (c.fill < 0) {
      EXPECT_GT(timing.headset_underruns.load(), 0u);
    } else {
      EXPECT_EQ(timing.headset_underruns.load(), 0u);
      EXPECT_NEAR(fill_sum / static_cast<double>(fill_count), c.fill, 30.0);
    }
  }
}

// The target covers a master callback, a headset callback (in ring frames,
// with the 0.2 % the reader may speed up by) and a block; it only grows, and
// by at most the render thread's margin cap.
TEST(HeadsetReader, TheTargetCoversTheLargestCallbacksWithinItsCap) {
  auto [in, out] = rt::make_ring<float>(kRingFloats);
  HeadsetReader reader(std::move(out), 48000.0 / 44100.0, 768);
  struct Step {
    std::size_t master, headset;
    bool rises;
    std::uint64_t target;
  };
  for (const Step& s : {Step{256, 256, true, 256 + 280 + 256}, Step{256, 256, false, 792},
                        Step{1024, 256, true, 1024 + 280 + 256}, Step{256, 512, false, 1560},
                        Step{1024, 1024, true, 1024 + 1117 + 256}, Step{16384, 16384, true, 768 + kRingMarginCap},
                        Step{256, 256, false, 768 + kRingMarginCap}}) {
    SCOPED_TRACE(std::to_string(s.master) + " and " + std::to_string(s.headset));
    EXPECT_EQ(reader.cover(s.master, s.headset), s.rises);
    EXPECT_EQ(reader.target(), s.target);
  }
}

TEST(HeadsetReader, SilentUntilPrimedAndAfterAnUnderrunUntilPrimedAgain) {
  auto [in, out] = rt::make_ring<float>(kRingFloats);
  HeadsetReader reader(std::move(out), 48000.0 / 44100.0, 768);
  Timing timing;
  std::vector<float> ones(2 * 768, 1.0f);
  in.write(ones.data(), 2 * 767);
  EXPECT_EQ(reader.read(timing), (std::array<float, 2>{0.0f, 0.0f}));
  EXPECT_FALSE(reader.primed());
  in.write(ones.data(), 2);
  reader.read(timing);
  EXPECT_TRUE(reader.primed());
  // 768 frames last about 768 ÷ 1.088 output frames.
  std::size_t heard = 1;
  while (reader.read(timing)[0] != 0.0f) ++heard;
  EXPECT_NEAR(static_cast<double>(heard), 768 / (48000.0 / 44100.0), 3.0);
  EXPECT_EQ(timing.headset_underruns.load(), 1u);
  EXPECT_FALSE(reader.primed());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(reader.read(timing)[0], 0.0f);
  EXPECT_EQ(timing.headset_underruns.load(), 1u);  // one underrun, then silence while unprimed
  in.write(ones.data(), ones.size());
  reader.read(timing);
  EXPECT_TRUE(reader.primed());
  EXPECT_EQ(reader.read(timing)[0], 1.0f);
}

// A headset whose reader waits to be primed asks for no more than the ring
// holds: below its target it plays silence, as much as asked for; at it, it
// offers what the ring holds. Coming back after its stream was quiet (the
// host then asks for its whole queue at once) the master may have filled
// the ring past the target, but with less than that queue: the feed offers
// only the cue beyond its target, so that the rest of the queue goes as
// silence before it instead of after it as a dropout, and the ring keeps
// the target it needs against the next bursts.
TEST(HeadsetFeed, AnUnprimedHeadsetNeverPromisesMoreThanTheRingHolds) {
  struct Case {
    std::size_t fill;  // ring frames the master left before the request
    bool was_quiet;    // the stream comes back from its own silence
    double ready;      // frames offered; 0: any number (silence)
  };
  const double ratio = 48000.0 / 44100.0;
  const double step = ratio * 1.002;  // ring frames an output frame takes at most
  for (const Case& c : {Case{1000, true, (1000 - 768) / step}, Case{1500, true, (1500 - 768) / step},
                        Case{1000, false, 1000 / step - 1}, Case{700, true, 0}, Case{700, false, 0},
                        Case{0, true, 0}}) {
    SCOPED_TRACE(std::to_string(c.fill) + (c.was_quiet ? ", back from quiet" : ""));
    auto [in, out] = rt::make_ring<float>(kRingFloats);
    auto timing = std::make_shared<Timing>();
    HeadsetFeed feed(HeadsetReader(std::move(out), ratio, 768), timing, 2);
    if (c.was_quiet) feed.quiet();
    const std::vector<float> ones(2 * c.fill, 1.0f);
    if (!ones.empty()) in.write(ones.data(), ones.size());
    constexpr std::size_t kRequest = 2048;  // a whole queue of eight buffers
    const std::size_t ready = feed.ready_frames();
    std::vector<float> buffer(2 * kRequest, -1.0f);
    if (c.ready > 0) {
      ASSERT_LT(ready, kRequest);
      EXPECT_NEAR(static_cast<double>(ready), c.ready, 2.0);
      // Back from quiet the host takes all it is offered; otherwise a
      // buffer of the usual size.
      const std::size_t n = c.was_quiet ? ready : 256;
      feed.render(buffer.data(), 2 * n, {});
      EXPECT_EQ(buffer[2 * (n - 1)], 1.0f);
      if (c.was_quiet) {
        EXPECT_GE(feed.ready_frames(), 768 / step - 2);  // the target stayed
      }
    } else {
      EXPECT_EQ(ready, SIZE_MAX);
      feed.render(buffer.data(), buffer.size(), {});
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == 0.0f; }));
    }
    EXPECT_EQ(timing->headset_underruns.load(), 0u);
  }
}

// The headset ring running dry counts as a dropout only while the master
// feeds it: not while the engine is idle, nor while the master's stream is
// quiet (from its going quiet until its next callback, which may come a
// moment after the engine made sound again).
TEST(HeadsetReader, ARingRunDryCountsOnlyWhileTheMasterFeedsIt) {
  struct Case {
    bool idle;
    bool master_quiet;
    std::uint64_t underruns;
  };
  for (const Case& c : {Case{false, false, 1}, Case{true, false, 0}, Case{false, true, 0}}) {
    SCOPED_TRACE(std::to_string(c.idle) + std::to_string(c.master_quiet));
    auto [in, out] = rt::make_ring<float>(kRingFloats);
    HeadsetReader reader(std::move(out), 1.0, 256);
    auto timing = std::make_shared<Timing>();
    auto [master_in, master_out] = rt::make_ring<float>(kRingFloats);
    MasterFeed master(std::move(master_out), timing, std::make_shared<Wakeup>(), 2, std::nullopt, false);
    if (c.master_quiet) master.quiet();
    timing->idle.store(c.idle);
    std::vector<float> ones(2 * 256, 1.0f);
    in.write(ones.data(), ones.size());
    for (int i = 0; i < 300; ++i) reader.read(*timing);
    EXPECT_EQ(timing->headset_underruns.load(), c.underruns);
    EXPECT_FALSE(reader.primed());
    // The master's next callback ends its quiet.
    std::vector<float> buffer(2 * 64);
    master.render(buffer.data(), buffer.size(), {});
    EXPECT_FALSE(timing->master_quiet.load());
  }
}

// --- Release, poisoning, the thread itself ---

// Closing stops the headphones before the master output that feeds them, so
// that their ring is not run dry on the way out: a release after playing
// counts no headset underrun. Both devices play meanwhile, a callback each in
// turn, on a thread of their own, as long as either stream is open.
TEST(EngineRelease, ClosingCountsNoHeadsetUnderrun) {
  EngineRig rig({kDac, {.name = "phones", .channels = 2, .sample_rate = 48000}});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.set_devices("test:dac", "test:phones").ok());
  auto master = rig.port("dac");
  auto phones = rig.port("phones");
  std::thread devices([&] {
    std::vector<std::byte> master_buffer(256 * 2 * 4), phones_buffer(256 * 2 * 4);
    std::uint64_t consumed = 0;
    for (;;) {
      while (master->open() && rig.rendered() * kBlockFrames < consumed + 512) std::this_thread::yield();
      const bool played = master->pump(master_buffer, 256);
      if (played) consumed += 256;
      if (!phones->pump(phones_buffer, 256) && !played) break;
    }
  });
  EXPECT_TRUE(wait_for(5000ms, [&] { return engine.status().master_callbacks >= 200; }));
  const auto timing = engine.timing();
  EXPECT_EQ(timing->headset_underruns.load(), 0u);
  engine.release();
  devices.join();
  EXPECT_EQ(timing->headset_underruns.load(), 0u);
  EXPECT_EQ(timing->master_underruns.load(), 0u);
}

TEST(EngineRelease, ClosesEverythingKeepsTheCountersAndReopens) {
  EngineRig rig({kDac, kPhones});
  Engine& engine = *rig.engine;
  auto song = test::tone(1000, 5.0, 48000);
  std::weak_ptr<const decode::Pcm> playing = song;
  ASSERT_TRUE(engine.send(Command::Attach{0, std::move(song), 1}).ok());
  ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
  auto staged = test::tone(500, 1.0, 48000);
  std::weak_ptr<const decode::Pcm> staged_weak = staged;
  engine.stage_song(1, std::move(staged));
  ASSERT_TRUE(engine.set_devices("test:dac", "test:phones").ok());
  auto old_timing = engine.timing();
  MasterPlayer(rig, rig.port("dac")).play(10);

  engine.release();
  EXPECT_FALSE(engine.is_open());
  EXPECT_TRUE(open_streams(rig).empty());
  EXPECT_TRUE(playing.expired());
  EXPECT_TRUE(staged_weak.expired());
  EXPECT_TRUE(lorvane::test::no_threads_named(kRenderThreadName)) << "no block after the end";
  const Status s = engine.status();
  EXPECT_EQ(s.master_callbacks, 10u);
  EXPECT_EQ(s.headset_rate, std::nullopt);
  EXPECT_EQ(s.master_rate, 48000u);
  engine.release();  // twice is harmless

  ASSERT_TRUE(engine.set_devices("test:phones", "test:dac").ok());
  EXPECT_NE(engine.timing(), old_timing);
  EXPECT_EQ(engine.status().master_callbacks, 0u);
  EXPECT_EQ(engine.device_rate(), 44100u);
  EXPECT_EQ(engine.status().master_rate, 44100u);
  MasterPlayer(rig, rig.port("phones")).play(2);
  EXPECT_EQ(engine.status().master_callbacks, 2u);
}

TEST(EngineRelease, APoisonedMixerIsSkippedAndNeverStopsTheEngine) {
  EngineRig rig({{.name = "dac", .channels = 2, .sample_rate = 44100}, kPhones});
  Engine& engine = *rig.engine;
  ASSERT_TRUE(engine.send(Command::Attach{0, test::tone(1000, 5.0, 44100), 1}).ok());
  ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
  ASSERT_TRUE(engine.set_devices("test:dac", "test:phones").ok());
  MasterPlayer player(rig, rig.port("dac"));
  player.play(4);
  EXPECT_EQ(engine.status().master_rate, 44100u);

  engine.mixer()->poison();
  const Status s = engine.status();
  EXPECT_EQ(s.master_rate, 48000u);
  EXPECT_EQ(s.key_lock_latency_ms, 0.0);
  // The render thread renders silence instead.
  const auto out = player.play(8);
  EXPECT_EQ(test::peak(out, 4 * 512), 0.0f);

  // The trash still drains on release; opening devices refuses.
  ASSERT_TRUE(engine.send(Command::Attach{1, test::tone(300, 1.0, 44100), 1}).ok());
  engine.release();
  EXPECT_EQ(engine.set_devices("test:dac", "test:phones").error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(engine.is_open());
}

// The id of the system thread named `name`, or 0.
pid_t thread_named(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

bool real_time_allowed() {
  bool allowed = false;
  std::thread probe([&] {
    sched_param p{};
    p.sched_priority = sched_get_priority_min(SCHED_FIFO);
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  });
  probe.join();
  return allowed;
}

TEST(EngineRenderThread, RunsUnderItsSystemNameAtRealTimePriorityWhereAllowed) {
  EngineRig rig({kDac});
  ASSERT_TRUE(rig.engine->set_devices(std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(wait_for(5000ms, [&] { return rig.rendered() >= 2; }));
  const pid_t tid = thread_named("lorvane-audio-r");
  ASSERT_NE(tid, 0);
  EXPECT_EQ(sched_getscheduler(tid), real_time_allowed() ? SCHED_FIFO : SCHED_OTHER);
  rig.engine->release();
  EXPECT_EQ(thread_named("lorvane-audio-r"), 0);
}

// The thread cannot be created (here: no address space left for its stack).
// Run in a fresh process of this program, so that no stack of an earlier
// thread is at hand for reuse.
constexpr const char* kChildVariable = "LORVANE_RENDER_START_CHILD";

void failed_start_in_this_process() {
  EngineRig rig({{.name = "quad", .channels = 4, .sample_rate = 48000}});
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  std::size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  ASSERT_GE(stack, 2u << 20) << "the default thread stack is too small for this test";
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit old{};
  getrlimit(RLIMIT_AS, &old);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + stack / 2;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const lorvane::Status r = rig.engine->set_devices("test:quad", "test:quad");
  setrlimit(RLIMIT_AS, &old);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("audio render thread: ", 0), 0u) << r.error();
  EXPECT_FALSE(rig.engine->is_open());
  EXPECT_TRUE(rig.device("quad")->ports().empty());
  EXPECT_EQ(thread_named("lorvane-audio-r"), 0);

  // The program goes on, and so does the engine.
  ASSERT_TRUE(rig.engine->set_devices("test:quad", "test:quad").ok());
  MasterPlayer(rig, rig.port("quad")).play(3);
  EXPECT_EQ(rig.engine->status().master_callbacks, 3u);
}

TEST(EngineRenderThread, AFailedStartAnswersAnErrorInsteadOfEndingTheProgram) {
  if (std::getenv(kChildVariable)) {
    failed_start_in_this_process();
    return;
  }
  lorvane::test::TempDir dir;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildVariable) + "=1");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto child = lorvane::test::spawn({self, "--gtest_filter=EngineRenderThread.AFailedStartAnswersAnErrorInsteadOfEndingTheProgram"},
                           env, dir.path() / "out", dir.path() / "err");
  const auto code = child.wait(60s);
  std::ifstream out(dir.path() / "out");
  const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace
}  // namespace lorvane::audio
