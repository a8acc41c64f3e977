#include "analysis/queue.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "analysis/background.h"
#include "analysis/pipeline.h"
#include "analysis/result.h"
#include "core/page_thread.h"
#include "deck/commands/loading.h"
#include "library/registry.h"

namespace lorvane::analysis {

namespace {

using queue::QUEUE;

void mark_stopped() {
  auto q = QUEUE.lock();
  q->running = false;
}

// The analysis of one item, with anything thrown turned into its error text.
Result<Json> analyse_guarded(const core::AppHandle& app, const Item& item) {
  try {
    return analyse(app, item);
  } catch (const std::bad_alloc&) {
    return Failure{commands::kOutOfMemory};
  } catch (const std::exception& e) {
    return Failure{e.what()};
  } catch (...) {
    return Failure{"the analysis failed"};
  }
}

}  // namespace

void start_thread(const core::AppHandle& app) {
  std::thread([app] { work(app); }).detach();
}

core::Answer analysis_queue(const core::AppHandle& app, const std::vector<Item>& items, const StartWorker& start) {
  bool was_running = false;
  bool out_of_memory = false;
  {
    auto q = QUEUE.lock();
    if (q.poisoned()) return core::Answer::fail(kPoisonedLock);
    // Nothing may leave by an exception while the lock is held: it would
    // poison the queue for the rest of the run.
    try {
      for (const auto& item : items) {
        bool waiting = false;
        for (const auto& p : q->pending) waiting = waiting || p.id == item.id;
        if (waiting) continue;
        q->pending.push_back(item);
        tell(app, item.id, WAITING, std::nullopt, 0.0f);
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;  // the items queued so far are analysed
    }
    was_running = q->running;
    q->running = true;
  }
  if (!was_running) {
    try {
      start(app);
    } catch (const std::exception& e) {
      mark_stopped();
      return core::Answer::fail(std::string("cannot start the analysis worker: ") + e.what());
    }
  }
  if (out_of_memory) return core::Answer::fail(commands::kOutOfMemory);
  return core::Answer::ok(nullptr);
}

bool analysis_pause(const core::AppHandle& app, std::optional<bool> paused) {
  if (paused) set_paused(app, *paused);
  return PAUSED.load();
}

namespace {

// The worker's loop; anything thrown outside an item's analysis leaves it.
void work_items(const core::AppHandle& app) {
  for (;;) {
    if (PAUSED.load()) {
      core::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    Item item;
    {
      auto q = QUEUE.lock();
      if (q.poisoned() || q->pending.empty()) {
        // Cleared under the same lock as the emptiness test: an item queued
        // after this look finds no worker and starts one.
        q->running = false;
        return;
      }
      item = std::move(q->pending.front());
      q->pending.pop_front();
    }
    tell(app, item.id, WORKING, std::nullopt, 0.02f);
    auto result = analyse_guarded(app, item);
    if (!result) {
      tell(app, item.id, FAILED, result.error(), 0.0f);
      continue;
    }
    try {
      library::save_analysis(app, item.id, *result, kAnalysisVersion);
    } catch (...) {
      // A failure to store is not reported.
    }
    tell(app, item.id, DONE, std::nullopt, 1.0f);
  }
}

}  // namespace

void work(core::AppHandle app) {
  background::lower_priority();
  try {
    work_items(app);
    return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[analysis] the worker stopped: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[analysis] the worker stopped\n");
  }
  // The items still waiting are taken by the worker the next request starts.
  mark_stopped();
}

bool worker_running() {
  auto q = QUEUE.lock();
  return q->running;
}

}  // namespace lorvane::analysis
