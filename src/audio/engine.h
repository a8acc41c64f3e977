#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/host.h"
#include "audio/mixer/command.h"
#include "audio/mixer/meters.h"
#include "audio/mixer/mixer.h"
#include "audio/render.h"
#include "audio/ring.h"
#include "audio/timing.h"
#include "core/json.h"
#include "core/result.h"

// The control side of the audio engine: the one object through which every
// other thread talks to the real-time path. It owns the output streams, the
// render thread, the shared mixer, the producer end of the command ring, the
// consumer end of the trash ring, and the shared meters and timing counters.
//
// Threads: every method runs on a control thread that holds the engine's
// mutex (deck control keeps the engine under one); the engine has no lock of
// its own apart from the mixer's, which set_devices and release take and the
// render thread only try-locks. Nothing a control thread does here makes the
// render thread wait: status reads atomics only.
//
//   auto engine = Engine::create(256);          // no device is opened yet
//   engine->set_devices(std::nullopt, std::nullopt);
//   engine->send(mixer::Command::Volume{0.9f}); // applied at the next block
//   Json status = to_json(engine->status());
//   engine->release();                           // closed again

namespace lorvane::audio {

// The engine's status, as the interface reads it. to_json gives the keys in
// the order of the members.
struct Status {
  std::array<double, 2> positions{0.0, 0.0};  // seconds, per deck, from the meters
  std::array<bool, 2> playing{false, false};
  std::uint32_t master_rate = 48000;
  std::optional<std::uint32_t> headset_rate;
  double master_reported_ms = 0.0;
  double headset_reported_ms = 0.0;
  std::uint32_t master_callback_frames = 0;
  std::uint32_t headset_callback_frames = 0;
  std::uint64_t master_callbacks = 0;
  std::uint64_t stream_errors = 0;
  std::uint64_t headset_underruns = 0;
  std::uint64_t master_underruns = 0;
  std::uint64_t rendered_blocks = 0;
  double key_lock_latency_ms = 0.0;
};

// {"positions", "playing", "master_rate", "headset_rate" (null when none),
// "master_reported_ms", "headset_reported_ms", "master_callback_frames",
// "headset_callback_frames", "master_callbacks", "stream_errors",
// "headset_underruns", "master_underruns", "rendered_blocks",
// "key_lock_latency_ms"}, in this order.
Json to_json(const Status& status);

inline constexpr const char* kQueueFull = "audio command queue full";
inline constexpr const char* kNoOutputDevice = "no output device";

class Engine {
 public:
  // An engine on the program's audio system (desktop_audio.h).
  static std::shared_ptr<Engine> create(std::uint32_t buffer_frames);
  // An engine on another audio system, which must outlive it.
  static std::shared_ptr<Engine> create(std::uint32_t buffer_frames, AudioSystem& system);

  // Both rings, zeroed meters and timing, and the mixer for 48000 Hz holding
  // the rings' other ends. No stream is open, no thread runs, nothing is
  // staged, no headset rate, device rate 48000.
  Engine(std::uint32_t buffer_frames, AudioSystem& system);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Closes whatever is open, then opens the master output and the headset
  // output by device id ("host:name"; none, or an id that does not parse,
  // means the default output device) and starts the render thread. The cue
  // goes to channels 3 and 4 of the master device when both ids are the same
  // text and that device has four channels; otherwise to a stream of its own
  // on the headset device, opened first. Errors: "no output device", the
  // library's texts, "unsupported sample format …", the poisoned-lock text,
  // "audio render thread: …". A failure leaves the engine closed, except for
  // a headset stream already started (it plays silence until the next
  // set_devices or release).
  lorvane::Status set_devices(std::optional<std::string> master_id, std::optional<std::string> headset_id);

  // Frees what the render thread handed back, then queues `command` for the
  // render thread's next block. Error "audio command queue full" when 256
  // commands are waiting; the command (and whatever it carries) is then
  // dropped here.
  lorvane::Status send(mixer::Command command);

  // Positions, play flags, rates and counters, read from atomics only.
  Status status() const;

  // Closes the outputs, stops the render thread, drops the staged songs,
  // applies what is still queued and empties the decks and the sampler, and
  // frees the trash. Counters, meters and rates stay as they are.
  void release();

  // The decoded song waiting for a deck's "attach": stored by deck loading
  // (replacing any earlier one), taken out by the attach message. Decks other
  // than 0 and 1 have no slot: storing there drops the song, taking answers
  // nothing.
  void stage_song(std::size_t deck, voice::SharedPcm song);
  voice::SharedPcm take_staged_song(std::size_t deck);
  bool has_staged_song(std::size_t deck) const;

  // True between a successful set_devices and the next release or failure.
  bool is_open() const { return master_stream_ != nullptr; }
  std::uint32_t buffer_frames() const { return buffer_frames_; }
  // The master output's rate; 48000 until devices were opened.
  std::uint32_t device_rate() const { return device_rate_; }
  std::optional<std::uint32_t> headset_rate() const { return headset_rate_; }
  const std::shared_ptr<mixer::Meters>& meters() const { return meters_; }
  // The current timing record; a new one each time devices are opened.
  const std::shared_ptr<Timing>& timing() const { return timing_; }
  const SharedMixer& mixer() const { return mixer_; }

 private:
  using CommandRing = std::pair<RingProducer<mixer::Command>, RingConsumer<mixer::Command>>;
  using TrashRing = std::pair<RingProducer<mixer::Trash>, RingConsumer<mixer::Trash>>;
  Engine(std::uint32_t buffer_frames, AudioSystem& system, CommandRing commands, TrashRing trash);

  void close_outputs();
  void drain_trash();

  AudioSystem& system_;
  std::uint32_t buffer_frames_;
  std::uint32_t device_rate_ = 48000;
  std::optional<std::uint32_t> headset_rate_;
  std::shared_ptr<mixer::Meters> meters_;
  std::shared_ptr<Timing> timing_;
  std::shared_ptr<MixerFacts> facts_;
  RingProducer<mixer::Command> commands_;
  RingConsumer<mixer::Trash> trash_;
  SharedMixer mixer_;
  std::unique_ptr<OutputStream> master_stream_;
  std::optional<RenderThread> render_;
  std::unique_ptr<OutputStream> headset_stream_;
  std::array<voice::SharedPcm, 2> staged_;
};

}  // namespace lorvane::audio
