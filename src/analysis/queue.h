#pragma once

// The analysis queue and its worker, as a service the application owns. The
// page queues songs; the service's one worker takes them oldest first,
// analyses each and stores the result in the library, reporting every step as
// an "analysis" event. The pause flag holds the worker, and a running
// analysis, at the next stage boundary.
//
//   page (main thread)            service                      worker thread
//   analysis_queue ─ waiting ids ─ "waiting" ─ post(Analyse) ─> inbox ─> analyse ─> library
//   analysis_pause ─ paused flag ─ "analysis-paused" ───────────────────> held at boundaries
//
// Threads: queue() and pause() run on the main thread and never wait for the
// worker: the lock of the waiting ids is held only to look them up and change
// them (and while "waiting" is announced), never during an analysis. The
// worker starts with the first queue() and runs until stop(), which asks the
// running analysis to end at its next stage boundary, drops what waits and
// joins the thread; it is registered with the application's shutdown, and
// must have run before the application's last handle goes.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "analysis/events.h"
#include "core/app.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/worker.h"

namespace lorvane::analysis {

// The worker's inbox: one queued song each, in the order queued.
struct Analyse {
  Item item;
};

inline constexpr const char* kStopped = "the analysis has stopped";

class Service {
 public:
  using Worker = core::Worker<Analyse>;
  // Starts the worker's thread with the service's handler; throws
  // std::system_error when the system refuses the thread.
  using StartWorker = std::function<std::unique_ptr<Worker>(Worker::Handler handle)>;
  static std::unique_ptr<Worker> start_thread(Worker::Handler handle);

  explicit Service(const core::AppHandle& app, StartWorker start = start_thread);
  ~Service() { stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Queues the items in their order: an id already waiting is skipped
  // silently, each new one is announced as "waiting". The worker is started
  // first when none runs, also for an empty list. Errors: "poisoned lock:
  // another task failed inside"; "cannot start the analysis worker: " and the
  // system's text (nothing queued); "the analysis has stopped" after stop();
  // the out-of-memory text (the items before it stay queued).
  Status queue(const core::AppHandle& app, const std::vector<Item>& items);

  // Stores the pause flag when given (announcing it, also when unchanged)
  // and answers the flag.
  bool pause(const core::AppHandle& app, std::optional<bool> paused);
  bool paused() const { return paused_.load(); }

  // On the worker: waits while the pause flag is set. False once stop() was
  // called: the analysis ends there.
  bool hold();
  // True while the worker waits in hold(): it does nothing until the pause
  // ends or the service stops.
  bool holding() const { return holding_.load(); }

  // True once stop() was called.
  bool stopping() const { return stopping_.load(); }

  // Asks the running analysis to end at its next stage boundary, drops the
  // items waiting and joins the worker. Idempotent; not from the worker.
  void stop();

 private:
  struct Queue {
    std::unordered_set<std::string> waiting;  // the ids posted and not yet taken
    std::unique_ptr<Worker> worker;           // from the first queue() to stop()
    bool closed = false;                      // after stop()
  };

  void handle(Analyse& message);

  const std::weak_ptr<core::App> app_;
  const StartWorker start_;
  Mutex<Queue> queue_;
  std::atomic<bool> paused_{false};   // false at start; written only by pause()
  std::atomic<bool> stopping_{false};
  std::mutex hold_mutex_;             // only for hold()'s wait
  std::condition_variable hold_changed_;
  std::atomic<bool> holding_{false};  // set under hold_mutex_
  bool lowered_ = false;              // the worker's priority; on the worker only
};

// The application's analysis service: the one registered, or a new one,
// registered together with its stop at shutdown. Any thread.
std::shared_ptr<Service> start(const core::AppHandle& app);

}  // namespace lorvane::analysis
