/*
 * Owns the mixer behind a mutex, the command ring into it and the trash ring back out, and opens
 * and closes the outputs. An opened output set is a render thread that fills the master's float
 * ring, a master stream that reads that ring and, depending on the cue route, a second ring for a
 * headset stream; a RingWatch thread logs their dropouts. Control-thread calls push commands, read
 * status from published atomics without taking the mixer's lock, and switch devices under
 * outputs_mutex_. published_mutex_ guards timing_, headset_rate_ and render_wake_, which open()
 * replaces first and close() clears before the render thread ends.
 */
#include "audio/engine.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "audio/output.h"
#include "audio/desktop_audio.h"
#include "audio/routing.h"
#include "core/mutex.h"
#include "core/page_thread.h"

namespace lorvane::audio {

namespace {

// The mixer's rate before any device opens, and the master rate status() reports when the mixer's
// lock is poisoned.
constexpr std::uint32_t kInitialRate = 48000;
// The mixer's output latency right after devices are opened, in frames: the
// render thread's fill target before the first master callback.
constexpr double kOpeningLatencyFrames = 512.0;

}  // namespace

// Says in the log, from a thread of its own, each time the render thread
// began to keep more audio ahead of the master output because a callback
// found the ring short, and each time the headset output found its ring
// empty, and a tally of the dropouts whenever one was added (the master's
// and the headset's underruns, and the underflows the sound server reported
// of our streams): the render path itself never writes a line.
class Engine::RingWatch {
 public:
  // thread_ is declared last, so it starts only after timing_, rate_, mutex_ and stop_ are
  // initialised, all of which run() reads.
  RingWatch(std::shared_ptr<Timing> timing, std::uint32_t rate)
      : timing_(std::move(timing)), rate_(rate), thread_([this] { run(); }) {}
  ~RingWatch() {
    {
      // stop_ is set under the lock so that the wait's predicate cannot miss it between its check
      // and its sleep.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  RingWatch(const RingWatch&) = delete;
  RingWatch& operator=(const RingWatch&) = delete;

 private:
  void run() {
    pthread_setname_np(pthread_self(), "lorvane-audio-w");
    // Every count starts at zero, so a fresh Timing prints nothing until a counter actually moves.
    std::uint64_t seen_raises = 0;
    std::uint64_t seen_headset = 0;
    std::uint64_t seen_tally = 0;
    std::unique_lock lock(mutex_);
    while (!stop_) {
      // Wakes every 250 ms, or at once when stop_ is set; the loop body then runs one last time
      // before the loop ends.
      wake_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stop_; });
      const Timing& t = *timing_;
      const std::uint64_t raises = t.ring_raises.load(std::memory_order_relaxed);
      if (raises != seen_raises) {
        seen_raises = raises;
        const std::uint32_t target = t.ring_target_frames.load(std::memory_order_relaxed);
        const std::uint32_t margin = t.ring_margin_frames.load(std::memory_order_relaxed);
        std::fprintf(stderr,
                     "[audio] the master output ran short (%llu master underruns so far): the render thread now "
                     "keeps %u frames ahead (%.1f ms, %u beyond its plain target)\n",
                     static_cast<unsigned long long>(t.master_underruns.load(std::memory_order_relaxed)), target,
                     ms(target), margin);
      }
      const std::uint64_t headset = t.headset_underruns.load(std::memory_order_acquire);
      if (headset != seen_headset) {
        seen_headset = headset;
        const std::uint32_t target = t.headset_target_frames.load(std::memory_order_relaxed);
        const double gap_ms =
            static_cast<double>(t.headset_short_master_gap_ns.load(std::memory_order_relaxed)) / 1e6;
        std::fprintf(stderr,
                     "[audio] the headset output ran short (%llu headset underruns so far, %.1f ms after the "
                     "master's last callback): it plays silence until its ring holds %u frames again (%.1f ms)\n",
                     static_cast<unsigned long long>(headset), gap_ms, target, ms(target));
      }
      const std::uint64_t master = t.master_underruns.load(std::memory_order_relaxed);
      const std::uint64_t server = t.stream_errors.load(std::memory_order_relaxed);
      // Prints whenever the sum changes: with 2 master, 1 headset and 0 server dropouts the tally
      // is 3, and one new server underflow makes it 4.
      if (master + headset + server != seen_tally) {
        seen_tally = master + headset + server;
        std::fprintf(stderr,
                     "[audio] dropouts so far: %llu master underruns, %llu headset underruns, %llu server "
                     "underflows\n",
                     static_cast<unsigned long long>(master), static_cast<unsigned long long>(headset),
                     static_cast<unsigned long long>(server));
      }
    }
  }

  // Example: 512 frames at 48000 Hz give 10.7 ms; a rate of 0 gives 0 instead of a division by
  // zero.
  double ms(std::uint32_t frames) const { return rate_ > 0 ? frames * 1000.0 / rate_ : 0.0; }

  std::shared_ptr<Timing> timing_;
  std::uint32_t rate_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The engine keeps the DesktopAudio it made in own_system_, because it goes on holding a reference
// to it as system_.
std::shared_ptr<Engine> Engine::create(std::uint32_t buffer_frames) {
  auto system = std::make_unique<DesktopAudio>();
  auto engine = create(buffer_frames, *system);
  engine->own_system_ = std::move(system);
  return engine;
}

std::shared_ptr<Engine> Engine::create(std::uint32_t buffer_frames, AudioSystem& system) {
  return std::make_shared<Engine>(buffer_frames, system);
}

// Each ring comes as a pair. The engine keeps the first end of the command ring and the second end
// of the trash ring, so it pushes commands and pops trash; the mixer gets the other two ends.
Engine::Engine(std::uint32_t buffer_frames, AudioSystem& system)
    : Engine(buffer_frames, system, rt::make_ring<mixer::Command>(mixer::kCommandRingSize),
             rt::make_ring<mixer::Trash>(mixer::kTrashRingSize)) {}

Engine::Engine(std::uint32_t buffer_frames, AudioSystem& system, CommandRing commands, TrashRing trash)
    : system_(system),
      buffer_frames_(buffer_frames),
      meters_(std::make_shared<mixer::Meters>()),
      facts_(std::make_shared<MixerFacts>()),
      commands_(std::move(commands.first)),
      trash_(std::move(trash.second)),
      mixer_(std::make_shared<Mutex<mixer::Mixer>>(kInitialRate, std::move(commands.second), std::move(trash.first),
                                                   meters_)),
      timing_(std::make_shared<Timing>()) {
  // Publishes once at construction, so status() has a rate to read before any device opens.
  facts_->publish(*mixer_->lock());
}

Engine::~Engine() { release(); }

std::optional<std::uint32_t> Engine::headset_rate() const {
  std::lock_guard lock(published_mutex_);
  return headset_rate_;
}

std::shared_ptr<Timing> Engine::timing() const {
  std::lock_guard lock(published_mutex_);
  return timing_;
}

void Engine::set_headset_rate(std::optional<std::uint32_t> rate) {
  std::lock_guard lock(published_mutex_);
  headset_rate_ = rate;
}

void Engine::drain_trash(std::vector<mixer::Trash>& into) {
  while (auto entry = trash_.pop()) into.push_back(std::move(*entry));
}

void Engine::dispose(std::vector<mixer::Trash> garbage) const {
  // An empty batch is skipped; a non-empty one goes to the shared-pointer overload as a single
  // allocation.
  if (garbage.empty()) return;
  dispose(std::make_shared<std::vector<mixer::Trash>>(std::move(garbage)));
}

// Empties the trash ring first, so whatever the mixer handed back is disposed on every send. A
// command that does not fit the ring is passed to dispose, and the call fails with kQueueFull.
lorvane::Status Engine::send(mixer::Command command) {
  std::vector<mixer::Trash> trash;
  drain_trash(trash);
  dispose(std::move(trash));
  if (!commands_.push(std::move(command))) {
    dispose(std::make_shared<mixer::Command>(std::move(command)));
    return Failure{kQueueFull};
  }
  // A render thread that makes sound waits for the next callback anyway; an
  // idle one may wait long (its output may not call back then), so it is
  // woken to take the command now.
  std::shared_ptr<Wakeup> wake;
  {
    std::lock_guard lock(published_mutex_);
    // The waker is copied under the lock and notified outside it. It is null while no outputs are
    // open, and then nothing is woken.
    if (timing_->idle.load(std::memory_order_relaxed)) wake = render_wake_;
  }
  if (wake) wake->notify();
  return {};
}

Status Engine::status() const {
  Status s;
  for (std::size_t deck = 0; deck < 2; ++deck) {
    s.positions[deck] = meters_->decks[deck].position_now();
    s.playing[deck] = meters_->decks[deck].playing.load(std::memory_order_relaxed);
  }
  // The mixer's rate and start delay as its last holder published them: the
  // status never takes the mixer's lock, so it never costs a silent block.
  const bool poisoned = mixer_->is_poisoned();
  // Poisoned: kInitialRate and a start delay of 0 are reported instead of what was last published.
  s.master_rate = poisoned ? kInitialRate : facts_->device_rate.load(std::memory_order_relaxed);
  const std::uint64_t start_delay = poisoned ? 0 : facts_->key_lock_start_delay.load(std::memory_order_relaxed);
  std::shared_ptr<Timing> timing;
  {
    std::lock_guard lock(published_mutex_);
    s.headset_rate = headset_rate_;
    timing = timing_;
  }

  const Timing& t = *timing;
  s.master_reported_ms = static_cast<double>(t.master_reported_latency_us.load(std::memory_order_relaxed)) / 1000.0;
  s.headset_reported_ms = static_cast<double>(t.headset_reported_latency_us.load(std::memory_order_relaxed)) / 1000.0;
  s.master_callback_frames = t.master_callback_frames.load(std::memory_order_relaxed);
  s.headset_callback_frames = t.headset_callback_frames.load(std::memory_order_relaxed);
  s.master_callbacks = t.master_callbacks.load(std::memory_order_relaxed);
  s.stream_errors = t.stream_errors.load(std::memory_order_relaxed);
  s.headset_underruns = t.headset_underruns.load(std::memory_order_relaxed);
  s.master_underruns = t.master_underruns.load(std::memory_order_relaxed);
  s.rendered_blocks = t.rendered_blocks.load(std::memory_order_relaxed);
  // The start delay in frames becomes ms: 2400 frames at 48000 Hz give 50 ms; a rate of 0 gives 0.
  s.key_lock_latency_ms =
      s.master_rate > 0 ? static_cast<double>(start_delay) * 1000.0 / static_cast<double>(s.master_rate) : 0.0;
  return s;
}

void Engine::close(Outputs& outputs) {
  // Cleared first, so readers of open_ see the outputs as gone while they are being torn down.
  open_.store(false, std::memory_order_release);
  // Each reader stops before what feeds it: the headset output before the
  // master output that fills its ring, the master output before the render
  // thread. Neither then finds its ring run dry on the way out.
  outputs.headset_stream.reset();
  outputs.master_stream.reset();
  // The watch stops once both streams are gone; it holds only its own pointer to the Timing.
  outputs.watch.reset();
  {
    std::lock_guard lock(published_mutex_);
    // Cleared before the render thread ends, so no later send() picks up its waker.
    render_wake_.reset();
  }
  if (outputs.render) {
    outputs.render->end();
    outputs.render.reset();
  }
  set_headset_rate(std::nullopt);
}

void Engine::close_outputs() {
  // outputs_mutex_ keeps this from interleaving with set_devices() on another thread.
  core::forbid_on_page_thread("audio::Engine::close_outputs");
  std::lock_guard lock(outputs_mutex_);
  close(outputs_);
}

void Engine::release() {
  // The outputs close first, so the render thread no longer runs the mixer while clear() unloads
  // it.
  close_outputs();
  clear();
}

void Engine::clear() {
  std::vector<mixer::Trash> garbage;
  for (auto& song : staged_) {
    if (song) garbage.emplace_back(mixer::Trash::Song{std::move(song)});
  }
  // The ring is drained both before and after unloading, so trash pushed while the mixer was being
  // unloaded is collected too. A poisoned mixer keeps its songs loaded.
  drain_trash(garbage);
  {
    auto mixer = mixer_->lock();
    if (!mixer.poisoned()) {
      for (auto& entry : mixer->unload_all()) garbage.push_back(std::move(entry));
      facts_->publish(*mixer);
    }
  }
  drain_trash(garbage);
  dispose(std::move(garbage));
}

lorvane::Status Engine::set_devices(std::optional<std::string> master_id, std::optional<std::string> headset_id) {
  core::forbid_on_page_thread("audio::Engine::set_devices");
  std::lock_guard lock(outputs_mutex_);
  // If open() then fails partway, open_ stays false and whatever it had already stored in outputs_
  // waits for the next close.
  close(outputs_);
  return open(outputs_, std::move(master_id), std::move(headset_id));
}

lorvane::Status Engine::open(Outputs& outputs, std::optional<std::string> master_id,
                             std::optional<std::string> headset_id) {
  // Each opening gets a fresh Timing, so the new streams' counters start at zero. It is published
  // before any stream or thread that records into it exists.
  auto timing = std::make_shared<Timing>();
  {
    std::lock_guard lock(published_mutex_);
    timing_ = timing;
  }

  // An id that does not parse counts as none.
  if (master_id && !DeviceId::parse(*master_id)) master_id.reset();
  if (headset_id && !DeviceId::parse(*headset_id)) headset_id.reset();

  // A master picked but not found falls back to the default output; with neither, the call fails
  // with kNoOutputDevice.
  std::shared_ptr<Device> master = master_id ? find_output(system_, *master_id) : nullptr;
  if (!master) master = default_output(system_);
  if (!master) return Failure{kNoOutputDevice};
  auto master_config = open_config(*master, buffer_frames_);
  if (!master_config) return Failure{master_config.error()};
  const std::uint32_t master_rate = master_config->sample_rate;

  {
    auto mixer = mixer_->lock();
    if (mixer.poisoned()) return Failure{kPoisonedLock};
    mixer->set_device_rate(master_rate);
    // The opening fill target as seconds: 512 / 48000 ≈ 10.7 ms; a rate of 0 gives 0.
    mixer->set_output_latency(master_rate > 0 ? kOpeningLatencyFrames / master_rate : 0.0);
    mixer->set_heard_instant(0, 0);  // the new render thread stamps its own
    facts_->publish(*mixer);
  }
  device_rate_.store(master_rate, std::memory_order_release);

  // The headphones: the device picked for them, or else the default output
  // device, or else the master's (routing.h says where the cue goes then).
  std::shared_ptr<Device> headset = headset_id ? find_output(system_, *headset_id) : nullptr;
  // True only when the headset id named a device that was found; the default or master fallbacks
  // do not count as picked.
  const bool headset_picked = headset != nullptr;
  if (!headset) headset = default_output(system_);
  if (!headset) headset = master;
  const std::string master_text = master->id().text();
  const CueRoute route = cue_route(master_text, master_config->channels, headset->id().text(), headset_picked);
  std::optional<rt::RingProducer<float>> headset_ring;
  // MasterChannels carries the cue on the master's own outputs at the master's rate, so no headset
  // stream or ring is made.
  if (route == CueRoute::MasterChannels) {
    set_headset_rate(master_rate);
  } else if (route == CueRoute::Nowhere) {
    std::fprintf(stderr,
                 "[audio] no headphone output: the master's device %s has no outputs 3 and 4, and no other device "
                 "was picked for the headphones\n",
                 master_text.c_str());
  } else {
    auto headset_config = open_config(*headset, buffer_frames_);
    if (!headset_config) return Failure{headset_config.error()};

    auto [ring_in, ring_out] = rt::make_ring<float>(kRingFloats);
    // The reader gets the rate ratio master / headset (48000 / 44100 ≈ 1.088) and three buffers'
    // worth of frames, for example 768 when buffer_frames_ is 256.
    HeadsetReader reader(std::move(ring_out),
                         static_cast<double>(master_rate) / static_cast<double>(headset_config->sample_rate),
                         3 * static_cast<std::uint64_t>(buffer_frames_));
    auto stream = build_output(*headset, *headset_config,
                               std::make_unique<HeadsetFeed>(std::move(reader), timing, headset_config->channels),
                               timing);
    if (!stream) return Failure{stream.error()};
    const lorvane::Status started = (*stream)->start();
    if (!started) return started;
    outputs.headset_stream = std::move(*stream);
    set_headset_rate(headset_config->sample_rate);
    // Only now, with the headset stream started, is the ring's producer end kept for the master
    // feed.
    headset_ring.emplace(std::move(ring_in));
  }

  auto [master_in, master_out] = rt::make_ring<float>(kRingFloats);
  // The render thread starts before the master stream, because the master feed needs its waker.
  auto render = RenderThread::start(RenderSetup{std::move(master_in), timing, mixer_, facts_, master_rate});
  if (!render) return Failure{render.error()};

  auto stream = build_output(*master,
                             *master_config,
                             std::make_unique<MasterFeed>(std::move(master_out), timing, render->waker(),
                                                          master_config->channels, std::move(headset_ring),
                                                          route == CueRoute::MasterChannels, master_rate),
                             timing);
  if (!stream) return Failure{stream.error()};  // the render thread ends with `render`
  const lorvane::Status started = (*stream)->start();
  if (!started) return started;

  outputs.master_stream = std::move(*stream);
  {
    std::lock_guard lock(published_mutex_);
    // The waker is published only after the master stream has started, so send() wakes only a
    // running output set.
    render_wake_ = render->waker();
  }
  outputs.render.emplace(std::move(*render));
  outputs.watch = std::make_unique<RingWatch>(timing, master_rate);
  // Stored last, once every part of the output set is in place.
  open_.store(true, std::memory_order_release);
  return {};
}

void Engine::stage_song(std::size_t deck, voice::SharedPcm song) {
  // An out-of-range deck drops the song; otherwise the song it replaces is handed to dispose.
  if (deck >= staged_.size()) return;  // `song` goes with this call
  dispose(std::exchange(staged_[deck], std::move(song)));
}

voice::SharedPcm Engine::take_staged_song(std::size_t deck) {
  if (deck >= staged_.size()) return nullptr;
  // Moving out leaves the deck's slot null, so has_staged_song() becomes false.
  return std::move(staged_[deck]);
}

bool Engine::has_staged_song(std::size_t deck) const { return deck < staged_.size() && staged_[deck] != nullptr; }

}  // namespace lorvane::audio
