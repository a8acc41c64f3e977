#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "audio/decode/track.h"
#include "audio/engine.h"
#include "deck/desk/desk.h"
#include "core/dispose.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/worker.h"

// The managed state of deck control: the audio engine and the desk, each
// under its own mutex, and what deck loading, meter reports and stem
// separation share about each deck. It owns two kinds of threads: the
// engine's control thread, where devices are opened and closed one change
// after the other, so that nobody who asks for a change waits for a device
// on a thread that must not wait; and the meter-report threads. stop() ends
// and joins both.
//
// Threads: AudioState is shared by the page's thread, the async runtime's
// tasks (loads, stem separation), the control thread and the report threads:
// each member says how it is guarded (a Mutex, an atomic, or set once when
// the state is built). stop() is not called on the page's thread.
//
// Lock order: the desk, then the engine (then the engine's mixer). The four
// per-deck tables are locked one at a time, never together with each other,
// the desk or the engine.

namespace lorvane::deck::commands {

inline constexpr std::size_t kDecks = 2;
inline constexpr const char* kNoSuchDeck = "no such deck";
inline constexpr const char* kNothingLoaded = "nothing loaded";

using SharedPcm = std::shared_ptr<const audio::decode::Pcm>;

// A deck's stems: the mix of the four and the stems in the order vocals,
// drums, bass, other.
struct DeckStems {
  SharedPcm mix;
  std::array<SharedPcm, 4> stems;
};

// The engine as deck control holds it: one mutex around the shared engine.
using EngineLock = Mutex<std::shared_ptr<audio::Engine>>;

struct AudioState {
  // The state around `engine` (no device open), with a default desk.
  explicit AudioState(std::shared_ptr<audio::Engine> engine);
  ~AudioState();
  AudioState(const AudioState&) = delete;
  AudioState& operator=(const AudioState&) = delete;

  std::shared_ptr<EngineLock> engine;
  // The number of the current meter subscription.
  std::shared_ptr<std::atomic<std::uint64_t>> report_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Mutex<desk::Desk>> desk = std::make_shared<Mutex<desk::Desk>>();
  // The number of each deck's latest load request; a load keeps its result
  // only while its number is still current. Raise it with supersede().
  std::array<std::atomic<std::uint64_t>, kDecks> load_generation{};
  // Per deck: the file where the loaded song's bytes were kept, its source
  // text, its decoded song, and its stems. The first three always describe
  // the song that deck loading last staged.
  Mutex<std::array<std::optional<std::filesystem::path>, kDecks>> song_files;
  // Per deck: the number of the load that staged the song the slots around
  // it describe; set with them, under `song_files`' lock. While a newer load
  // is still fetching, it lags behind `load_generation`.
  std::array<std::atomic<std::uint64_t>, kDecks> song_generation{};
  Mutex<std::array<std::optional<std::string>, kDecks>> sources;
  Mutex<std::array<SharedPcm, kDecks>> songs;
  Mutex<std::array<std::optional<DeckStems>, kDecks>> stems;

  // Drops a last reference where the engine drops what it lets go of (off
  // the calling thread in the program), so that forgetting a song of
  // hundreds of MB costs the page's thread nothing.
  void dispose(std::shared_ptr<const void> garbage) const { core::dispose_of(disposer, std::move(garbage)); }
  // The engine's disposer, taken when the state is built.
  core::Disposer disposer;

  // Adds 1 to the deck's load generation (decks 0 and 1; others are
  // ignored) and answers the new number: a running load of the deck then
  // answers null at its next check and stores nothing.
  std::uint64_t supersede(std::size_t deck);

  // Held by a load while it checks that it is current and stores its result,
  // so that it stores all of it or nothing; release() takes it around its
  // change of the generation, so that nothing is stored after it.
  std::array<std::mutex, kDecks> staging;

  // The engine's control thread: device changes (opening, closing, and with
  // them the render thread's start and end) happen there, each after every
  // change asked for before it; once the state has stopped, on the calling
  // thread.
  //
  // Opens `master` and `headset` of `engine` (none: its default device) and
  // waits for the answer; throws what opening them threw. Not on the page's
  // thread.
  lorvane::Status open_devices(std::shared_ptr<audio::Engine> engine, std::optional<std::string> master,
                               std::optional<std::string> headset);
  // Closes the outputs of `engine`, and with them its render thread, without
  // waiting.
  void close_outputs(std::shared_ptr<audio::Engine> engine);
  // Waits until every change asked for before it is done. Not on the page's
  // thread.
  void settle();

  // The meter-report threads, one per subscription; a report thread ends
  // once its subscription is not the current one.
  core::ThreadGroup reports{"meter reports"};

  // Ends the meter reports and joins their threads, then lets the control
  // thread finish what was asked of it (a device being opened, the closing
  // after it) and joins it. Afterwards no report is sent, and device changes
  // happen on the calling thread. Idempotent; at quit.
  void stop();

 private:
  // The messages of the control thread.
  struct Start {};  // names the thread; the first message
  struct OpenDevices {
    std::shared_ptr<audio::Engine> engine;
    std::optional<std::string> master;
    std::optional<std::string> headset;
    std::shared_ptr<std::promise<lorvane::Status>> answer;
  };
  struct CloseOutputs {
    std::shared_ptr<audio::Engine> engine;
  };
  struct Settle {
    std::shared_ptr<std::promise<void>> done;
  };
  // std::monostate: the inbox's empty slot.
  using ControlMessage = std::variant<std::monostate, Start, OpenDevices, CloseOutputs, Settle>;

  // Queues `message` on the control thread, or handles it here once the
  // state has stopped.
  void control(ControlMessage message);
  void on(std::monostate) {}
  void on(Start);
  void on(OpenDevices& open);
  void on(CloseOutputs& close);
  void on(Settle& asked);

  // Last: its thread starts once the rest is built and stops first.
  core::Worker<ControlMessage> control_;
};

// Empties the deck's decoded song and stems (handed to the state's
// disposer). Poisoned locks and decks other than 0 and 1 are skipped
// silently.
void forget_song(AudioState& state, std::uint64_t deck);

// Ends the meter reports and the running loads, resets the desk, forgets both
// decks' songs and releases the engine (staged songs, deck and sampler
// contents at once; outputs and render thread on the control thread, after
// a device change in progress, so that the caller never waits for a device).
// Called on every page load and by audio_release. Never fails; a poisoned
// lock skips its step.
void release(AudioState& state);

}  // namespace lorvane::deck::commands
