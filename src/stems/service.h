#pragma once

// The stems service: what stem separation does in the background, owned by
// the App. An inbox thread takes the page's separation requests, cancels and
// pauses in the order they came, so that a command only posts and never
// waits on the disk or the library; each separation run then has a thread of
// its own; a warm-up thread builds the shared session ahead of the first run.
// stop() (registered with the App's shutdown by start()) tells the runs to
// end at their next check and joins every thread.
//
// A run goes on only while its deck's run number still equals its own: a
// newer request or a cancel of the deck moves the number on, and the older
// run ends silently at its next check.
//
// Threads: the page's thread calls the commands, which only post; the inbox
// thread, the warm-up thread and every run thread share the Service through
// its atomics, its Sessions and its directory locks. stop() is called by the
// App's shutdown, never from a thread of the service.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/app.h"
#include "core/keyed_locks.h"
#include "core/result.h"
#include "core/worker.h"
#include "deck/commands/state.h"
#include "stems/runs.h"
#include "stems/session.h"

namespace lorvane::stems {

// The answer to a request made while the service stops.
inline constexpr const char* kStopped = "stem separation has stopped";

class Service {
 public:
  Service();
  // Stops first.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Command `stems_separate`: checks the deck and takes its kept song file,
  // its source and its load generation as the request arrives (so that a
  // load asked for after the request supersedes it), then queues the request.
  // On the inbox thread the stems folder is looked up, the deck's run number
  // moves on, its pause is cleared and the run starts; `done` is called once
  // from there: success, "no such deck", "no song on this deck", the
  // poisoned-lock text, the text of folder(), "cannot start the separation:
  // …", or kStopped (also here, once the inbox takes no more).
  void separate(const core::AppHandle& app, std::shared_ptr<deck::commands::AudioState> state, Request request,
                std::function<void(Status)> done);
  // Commands `stems_cancel` and `stems_pause`: queued behind the requests
  // before them; other decks are ignored.
  void cancel(std::uint64_t deck);
  void pause(std::uint64_t deck, bool paused);
  // Command `stems_warm`: queues a build of the shared session, made when
  // the model file is on disk; never downloads, never fails.
  void warm(const core::AppHandle& app);

  // Takes no more requests (those waiting answer kStopped), tells the runs
  // to end at their next check, gives up a warm-up that has not begun and
  // joins every thread. Nothing is said to the page once stop() is called.
  // Idempotent; not from a thread of the service.
  void stop();

  Sessions& sessions() { return sessions_; }
  // Separation threads not yet joined.
  std::size_t run_threads() const { return runs_.size(); }
  // Separation runs whose work has not returned yet: at 0, no run started so
  // far says anything more.
  std::size_t runs_under_way() const { return runs_.unfinished(); }
  // Warm-ups looked at so far (each built the session or found no model).
  std::uint64_t warm_ups() const { return warming_.handled(); }
  // How often a paused run has looked at its pause again.
  std::uint64_t pause_looks() const { return pause_looks_.load(); }

  // For the runs: whether run `number` is still its deck's latest (and the
  // service not stopping), whether the deck's run is asked to pause, and
  // whether stop() was called.
  bool current(std::uint64_t deck, std::uint64_t number) const {
    return !stopping() && numbers_[deck].load() == number;
  }
  bool paused(std::uint64_t deck) const { return paused_[deck].load(); }
  bool stopping() const { return stopping_.load(); }
  // For a paused run, after each look at its pause.
  void looked_at_pause() { pause_looks_.fetch_add(1); }
  // One lock per stems directory, so that two runs (of both decks, or an
  // old and a new run of one deck) never write, or read while another
  // writes, the same directory. Entries go when no run holds them.
  std::shared_ptr<std::mutex> directory_lock(const std::filesystem::path& dir);

 private:
  struct Separate {
    core::AppHandle app;
    std::shared_ptr<deck::commands::AudioState> state;
    Request request;
    std::function<void(Status)> done;
    // Why the request is refused, or the deck's song and load generation,
    // as they were when it arrived.
    std::optional<std::string> refused;
    std::filesystem::path song_file;
    std::optional<std::string> song_source;
    std::uint64_t generation = 0;
  };
  struct Cancel {
    std::uint64_t deck;
  };
  struct Pause {
    std::uint64_t deck;
    bool paused;
  };
  // std::monostate: the inbox's empty slot.
  using Message = std::variant<std::monostate, Separate, Cancel, Pause>;
  struct Warm {
    core::AppHandle app;
  };

  // The inbox's handlers, one per kind of message.
  void handle(Message& message);
  void on(Separate& request);
  void on(const Cancel& cancel);
  void on(const Pause& pause);
  void on(std::monostate) {}
  // On the inbox thread; defined with the runs.
  Status begin(Separate& request);
  void warm_up(Warm& warm);
  // The failure report of runs_: keeps why a run's thread could not start,
  // for begin() to answer.
  void note_start_failure(const std::string& text);

  std::array<std::atomic<std::uint64_t>, deck::commands::kDecks> numbers_{};
  std::array<std::atomic<bool>, deck::commands::kDecks> paused_{};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> pause_looks_{0};
  Sessions sessions_;
  core::KeyedLocks locks_;
  std::mutex start_failure_mutex_;
  std::string start_failure_;  // why the last run's thread could not start
  // The runs catch everything they throw, so the group reports only a thread
  // that could not be started: "cannot start the separation: {reason}".
  core::ThreadGroup runs_{"cannot start the separation", [this](const std::string& text) { note_start_failure(text); }};
  core::Worker<Warm> warming_;
  core::Worker<Message> inbox_;  // last: its thread starts once the rest is built
};

// Makes the stems service, registers it as the App's managed state and its
// stop with the App's shutdown. Once, at start-up.
std::shared_ptr<Service> start(const core::AppHandle& app);

}  // namespace lorvane::stems
