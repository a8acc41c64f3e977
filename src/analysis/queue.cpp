#include "analysis/queue.h"

#include <cstdio>
#include <exception>
#include <new>
#include <system_error>

#include "analysis/background/background.h"
#include "analysis/pipeline.h"
#include "analysis/result.h"
#include "deck/song/read.h"
#include "library/registry.h"

namespace lorvane::analysis {

namespace {

// The analysis of one item, with anything thrown turned into its error text.
Result<Json> analyse_guarded(const core::AppHandle& app, const Item& item) {
  try {
    return analyse(app, item);
  } catch (const std::bad_alloc&) {
    return Failure{deck::song::kOutOfMemory};
  } catch (const std::exception& e) {
    return Failure{e.what()};
  } catch (...) {
    return Failure{"the analysis failed"};
  }
}

}  // namespace

std::unique_ptr<Service::Worker> Service::start_thread(Worker::Handler handle) {
  return std::make_unique<Worker>("analysis", std::move(handle), [](const std::string& why) {
    std::fprintf(stderr, "[analysis] %s\n", why.c_str());
  });
}

Service::Service(const core::AppHandle& app, StartWorker start) : app_(app), start_(std::move(start)) {}

Status Service::queue(const core::AppHandle& app, const std::vector<Item>& items) {
  auto q = queue_.lock();
  if (q.poisoned()) return Failure{kPoisonedLock};
  if (q->closed) return Failure{kStopped};
  if (!q->worker) {
    try {
      q->worker = start_([this](Analyse& message) { handle(message); });
    } catch (const std::exception& e) {
      return Failure{std::string("cannot start the analysis worker: ") + e.what()};
    }
  }
  // Nothing may leave by an exception while the lock is held: it would
  // poison the queue for the rest of the run.
  try {
    for (const auto& item : items) {
      if (q->waiting.contains(item.id)) continue;
      tell(app, item.id, WAITING, std::nullopt, 0.0f);
      // The worker takes it out of the waiting ids under this lock, so
      // after this insertion.
      if (q->worker->post(Analyse{item})) q->waiting.insert(item.id);
    }
  } catch (const std::bad_alloc&) {
    return Failure{deck::song::kOutOfMemory};  // the items queued so far are analysed
  }
  return {};
}

bool Service::pause(const core::AppHandle& app, std::optional<bool> paused) {
  if (paused) {
    {
      // Taken so that a worker about to wait sees the change or its wake-up.
      std::lock_guard lock(hold_mutex_);
      paused_.store(*paused);
    }
    hold_changed_.notify_all();
    try {
      app->emit("analysis-paused", *paused);
    } catch (...) {
    }
  }
  return paused_.load();
}

bool Service::hold() {
  std::unique_lock lock(hold_mutex_);
  const auto free = [this] { return !paused_.load() || stopping_.load(); };
  if (!free()) {
    holding_.store(true);
    hold_changed_.wait(lock, free);
    holding_.store(false);
  }
  return !stopping_.load();
}

void Service::handle(Analyse& message) {
  if (!lowered_) {
    background::lower_priority();
    lowered_ = true;
  }
  // While paused the item keeps its place among the waiting ids: queued
  // again meanwhile, it is still a duplicate.
  if (!hold()) return;
  {
    auto q = queue_.lock();
    if (q.poisoned()) return;
    q->waiting.erase(message.item.id);
  }
  const auto app = app_.lock();
  if (!app) return;
  const Item& item = message.item;
  tell(app, item.id, WORKING, std::nullopt, 0.02f);
  auto result = analyse_guarded(app, item);
  if (!result) {
    // An analysis cut short at quit is not reported: nothing was stored,
    // and the queue is not kept across runs.
    if (!stopping_.load()) tell(app, item.id, FAILED, result.error(), 0.0f);
    return;
  }
  try {
    library::save_analysis(app, item.id, *result, kAnalysisVersion);
  } catch (...) {
    // A failure to store is not reported.
  }
  tell(app, item.id, DONE, std::nullopt, 1.0f);
}

void Service::stop() {
  {
    std::lock_guard lock(hold_mutex_);
    stopping_.store(true);
  }
  hold_changed_.notify_all();
  std::unique_ptr<Worker> worker;
  {
    auto q = queue_.lock();
    q->closed = true;
    worker.swap(q->worker);
  }
  if (worker) worker->stop();
}

std::shared_ptr<Service> start(const core::AppHandle& app) {
  if (auto running = app->state<Service>()) return running;
  auto made = std::make_shared<Service>(app);
  app->manage(made);
  auto registered = app->state<Service>();
  if (registered == made) {
    std::weak_ptr<Service> weak = made;
    app->start({"analysis", {}, {}, [weak] {
                  if (auto service = weak.lock()) service->stop();
                }});
  }
  return registered;
}

}  // namespace lorvane::analysis
