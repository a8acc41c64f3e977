#pragma once

// The analysis queue and its worker. The page queues songs; one worker thread
// at a time takes them oldest first, analyses each and stores the result in
// the library, reporting every step as an "analysis" event. The worker starts
// on demand and ends by itself when the queue is empty.
//
// Threads: analysis_queue and analysis_pause run on the main thread; work()
// on the worker. The queue's lock is held only for queue operations and
// while "waiting" is announced, never during an analysis.

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "analysis/events.h"
#include "core/answer.h"
#include "core/app.h"
#include "core/mutex.h"

namespace lorvane::analysis {

struct Queue {
  std::deque<Item> pending;  // oldest first
  bool running = false;      // true while a worker thread exists
};

namespace queue {
inline Mutex<Queue> QUEUE;
}  // namespace queue

// Starts the worker: a detached thread running work(app). Throws
// std::system_error when the system refuses the thread.
using StartWorker = std::function<void(const core::AppHandle& app)>;
void start_thread(const core::AppHandle& app);

// Queues the items (an id already waiting is skipped silently; each new one
// is announced as "waiting") and starts the worker unless one runs; also for
// an empty list. Answers null, "poisoned lock: another task failed inside",
// or, when no worker can be started, "cannot start the analysis worker: "
// and the system's text (the items stay queued for the next call).
core::Answer analysis_queue(const core::AppHandle& app, const std::vector<Item>& items,
                            const StartWorker& start = start_thread);

// Stores the pause flag when given (announcing it, also when unchanged) and
// answers the flag.
bool analysis_pause(const core::AppHandle& app, std::optional<bool> paused);

// The worker's body: takes items until the queue is empty, at a lowered
// priority. Never leaves the queue marked as running when it ends.
void work(core::AppHandle app);

// True while a worker is marked as running.
bool worker_running();

}  // namespace lorvane::analysis
