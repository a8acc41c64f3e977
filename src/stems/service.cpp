#include "stems/service.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "analysis/models/models.h"
#include "core/files.h"
#include "stems/platform/platform.h"
#include "stems/stems.h"

namespace lorvane::stems {

namespace {

namespace fs = std::filesystem;

bool present(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Service::Service()
    : warming_("stems warm-up", [this](Warm& w) { warm_up(w); }),
      inbox_("stems requests", [this](Message& m) { handle(m); }) {}

Service::~Service() { stop(); }

void Service::separate(const core::AppHandle& app, std::shared_ptr<deck::commands::AudioState> state, Request request,
                       std::function<void(Status)> done) {
  // Taken here, as the request arrives; a refusal is answered in turn from
  // the inbox thread.
  const std::uint64_t deck = request.deck;
  std::optional<std::string> refused;
  std::filesystem::path song_file;
  std::optional<std::string> song_source;
  std::uint64_t generation = 0;
  if (deck >= deck::commands::kDecks) {
    refused = deck::commands::kNoSuchDeck;
  } else {
    {
      auto files = state->song_files.lock();
      if (files.poisoned()) refused = kPoisonedLock;
      else if (!(*files)[deck]) refused = kNoSongOnDeck;
      else song_file = *(*files)[deck];
      // The load whose song this is: when a newer load is already under
      // way, the run belongs to the song it replaces and attaches nothing.
      generation = state->song_generation[deck].load();
    }
    if (!refused) {
      auto sources = state->sources.lock();
      if (sources.poisoned()) refused = kPoisonedLock;
      else song_source = (*sources)[deck];
    }
  }
  Message message = Separate{app, std::move(state), std::move(request), done, std::move(refused),
                             std::move(song_file), std::move(song_source), generation};
  if (!inbox_.post(std::move(message))) done(Failure{kStopped});
}

void Service::cancel(std::uint64_t deck) { inbox_.post(Cancel{deck}); }

void Service::pause(std::uint64_t deck, bool paused) { inbox_.post(Pause{deck, paused}); }

void Service::warm(const core::AppHandle& app) { warming_.post(Warm{app}); }

void Service::handle(Message& message) {
  std::visit([this](auto& m) { on(m); }, message);
}

void Service::on(Separate& request) {
  auto done = std::move(request.done);
  Status started = Failure{kStopped};
  try {
    if (!stopping()) started = begin(request);
  } catch (const std::exception& e) {
    started = Failure{e.what()};
  }
  done(std::move(started));
}

void Service::on(const Cancel& cancel) {
  if (cancel.deck >= deck::commands::kDecks) return;
  numbers_[cancel.deck].fetch_add(1);
  paused_[cancel.deck].store(false);
}

void Service::on(const Pause& pause) {
  if (pause.deck >= deck::commands::kDecks) return;
  paused_[pause.deck].store(pause.paused);
}

void Service::warm_up(Warm& warm) {
  if (stopping()) return;
  auto dir = analysis::models::folder(warm.app);
  if (!dir) return;
  const fs::path model = *dir / std::string(analysis::models::SEPARATION);
  if (!present(model)) return;
  platform::background_thread();
  try {
    (void)sessions_.shared(warm.app, model);
  } catch (const std::exception& e) {
    // The first separation builds the session itself, and says why not.
    std::fprintf(stderr, "[stems] preparing the separation: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[stems] preparing the separation failed\n");
  }
}

void Service::note_start_failure(const std::string& text) {
  std::lock_guard lock(start_failure_mutex_);
  start_failure_ = text;
}

void Service::stop() {
  stopping_.store(true);
  // What waits in the inbox answers kStopped; cancels and pauses do no harm.
  inbox_.stop(/*drain=*/true);
  warming_.stop();
  // No run is current from now on: each ends at its next check (a paused
  // one within a poll).
  runs_.join_all();
}

std::shared_ptr<std::mutex> Service::directory_lock(const fs::path& dir) {
  return locks_.of(dir.lexically_normal().string());
}

std::shared_ptr<Service> start(const core::AppHandle& app) {
  // No export of this run has begun yet: the page's commands wait for the
  // start-up.
  core::remove_copy_leftovers(export_notes(app));
  auto service = std::make_shared<Service>();
  app->manage(service);
  std::weak_ptr<Service> weak = service;
  app->start({"stems", {}, {}, [weak] {
                if (auto s = weak.lock()) s->stop();
              }});
  return service;
}

}  // namespace lorvane::stems
