#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/host.h"
#include "audio/mixer/command.h"
#include "audio/mixer/meters.h"
#include "audio/mixer/mixer.h"
#include "audio/render.h"
#include "audio/rt/ring.h"
#include "audio/timing.h"
#include "core/dispose.h"
#include "core/result.h"

// The control side of the audio engine: the one object through which every
// other thread talks to the real-time path. It owns the output streams, the
// render thread, the shared mixer, the producer end of the command ring, the
// consumer end of the trash ring, and the shared meters and timing counters.
//
// Threads: send, status, release and the staging methods run on a control
// thread that holds the engine's mutex (deck control keeps the engine under
// one). set_devices and close_outputs open and close devices, which can take
// seconds: they need no such mutex, so that nobody who sends a command or
// asks for the status waits for a device. The engine's own outputs lock
// serialises them with each other and with release; the mixer's lock is only
// taken for short changes (the render thread only try-locks it). Nothing a
// control thread does here makes the render thread wait: status reads
// atomics only. What the engine lets go of on a control thread (songs of
// hundreds of MB, stems, effects) goes to its disposer, so that the caller
// does not pay for the freeing.
//
//   auto engine = Engine::create(256);          // no device is opened yet
//   engine->set_disposer(core::blocking_disposer(runtime));
//   engine->set_devices(std::nullopt, std::nullopt);
//   engine->send(mixer::Command::Volume{0.9f}); // applied at the next block
//   Status status = engine->status();
//   engine->release();                           // closed again

namespace lorvane::audio {

// The engine's status, as the interface reads it (deck control turns it into
// the page's format, keeping the order of the members).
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

inline constexpr const char* kQueueFull = "audio command queue full";
inline constexpr const char* kNoOutputDevice = "no output device";

class Engine {
 public:
  // An engine on an audio system of its own, the program's (desktop_audio.h).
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

  // Where the engine sends what it lets go of on a control thread. None (the
  // default): freed on the spot. Set once, before the engine is shared.
  void set_disposer(core::Disposer dispose) { dispose_ = std::move(dispose); }
  const core::Disposer& disposer() const { return dispose_; }

  // Closes whatever is open, then opens the master output and the headset
  // output by device id ("host:name"; none, or an id that names no present
  // device, means the default output device) and starts the render thread.
  // The cue goes to channels 3 and 4 of the master device when the headset's
  // device is the master's and has four channels; otherwise to a stream of its
  // own on the headset device, opened first. Left to the default, the cue
  // never plays on a stereo master device: no headset output opens then, and
  // the headset rate stays none (cue_route in routing.h). Errors: "no output device", the
  // library's texts, "unsupported sample format …", the poisoned-lock text,
  // "audio render thread: …". A failure leaves the engine closed, except for
  // a headset stream already started (it plays silence until the next
  // set_devices or release). Any control thread but the page's, without the
  // engine's mutex: commands sent meanwhile wait on the ring for the new
  // render thread.
  lorvane::Status set_devices(std::optional<std::string> master_id, std::optional<std::string> headset_id);

  // Stops the headset output, the master output and the render thread, after
  // a set_devices in progress has finished. Any control thread but the
  // page's, without the engine's mutex.
  void close_outputs();

  // Hands what the render thread gave back to the disposer, then queues
  // `command` for the render thread's next block (an idle engine's render
  // thread is woken for it, since its output may not call back). Error "audio command queue
  // full" when 256 commands are waiting; the command (and whatever it
  // carries) then goes to the disposer.
  lorvane::Status send(mixer::Command command);

  // Positions, play flags, rates and counters, read from atomics only.
  Status status() const;

  // Closes the outputs, stops the render thread, then clear(). Counters,
  // meters and rates stay as they are.
  void release();

  // Drops the staged songs, applies what is still queued and empties the
  // decks and the sampler, and hands all of it and the trash to the
  // disposer; the outputs stay as they are (a running render thread goes on
  // with empty decks). Needs no device, so it never waits for one.
  void clear();

  // The decoded song waiting for a deck's "attach": stored by deck loading
  // (replacing any earlier one, which goes to the disposer), taken out by the
  // attach message. Decks other than 0 and 1 have no slot: storing there
  // drops the song, taking answers nothing.
  void stage_song(std::size_t deck, voice::SharedPcm song);
  voice::SharedPcm take_staged_song(std::size_t deck);
  bool has_staged_song(std::size_t deck) const;

  // True between a successful set_devices and the next release or failure.
  bool is_open() const { return open_.load(std::memory_order_acquire); }
  std::uint32_t buffer_frames() const { return buffer_frames_; }
  // The master output's rate; 48000 until devices were opened.
  std::uint32_t device_rate() const { return device_rate_.load(std::memory_order_acquire); }
  std::optional<std::uint32_t> headset_rate() const;
  const std::shared_ptr<mixer::Meters>& meters() const { return meters_; }
  // The current timing record; a new one each time devices are opened.
  std::shared_ptr<Timing> timing() const;
  const SharedMixer& mixer() const { return mixer_; }
  // The audio system whose devices the engine opens. Any control thread.
  AudioSystem& system() const { return system_; }

 private:
  using CommandRing = std::pair<rt::RingProducer<mixer::Command>, rt::RingConsumer<mixer::Command>>;
  using TrashRing = std::pair<rt::RingProducer<mixer::Trash>, rt::RingConsumer<mixer::Trash>>;
  Engine(std::uint32_t buffer_frames, AudioSystem& system, CommandRing commands, TrashRing trash);

  class RingWatch;

  // What the outputs lock guards.
  struct Outputs {
    std::unique_ptr<OutputStream> master_stream;
    std::optional<RenderThread> render;
    std::unique_ptr<OutputStream> headset_stream;
    std::unique_ptr<RingWatch> watch;
  };

  void close(Outputs& outputs);
  lorvane::Status open(Outputs& outputs, std::optional<std::string> master_id, std::optional<std::string> headset_id);
  void set_headset_rate(std::optional<std::uint32_t> rate);
  void drain_trash(std::vector<mixer::Trash>& into);
  void dispose(std::shared_ptr<const void> garbage) const { core::dispose_of(dispose_, std::move(garbage)); }
  void dispose(std::vector<mixer::Trash> garbage) const;

  // The system made by create(buffer_frames), if so: first, so that it goes
  // last.
  std::unique_ptr<AudioSystem> own_system_;
  AudioSystem& system_;
  core::Disposer dispose_;
  std::uint32_t buffer_frames_;
  std::atomic<std::uint32_t> device_rate_{48000};
  std::atomic<bool> open_{false};
  std::shared_ptr<mixer::Meters> meters_;
  std::shared_ptr<MixerFacts> facts_;
  // Control side: used under the engine's mutex.
  rt::RingProducer<mixer::Command> commands_;
  rt::RingConsumer<mixer::Trash> trash_;
  std::array<voice::SharedPcm, 2> staged_;
  SharedMixer mixer_;
  // Device side: opened and closed under outputs_mutex_, which nothing that
  // answers the page ever waits for.
  std::mutex outputs_mutex_;
  Outputs outputs_;
  // What set_devices publishes for status() and send(): held only to copy a
  // field or two.
  mutable std::mutex published_mutex_;
  std::shared_ptr<Timing> timing_;
  std::optional<std::uint32_t> headset_rate_;
  std::shared_ptr<Wakeup> render_wake_;  // of the running render thread
};

}  // namespace lorvane::audio
