#include "library/service.h"

#include <exception>
#include <future>
#include <utility>

#include "library/drop.h"
#include "library/folders.h"
#include "library/known.h"
#include "library/playlists.h"
#include "library/registry.h"
#include "library/storage.h"
#include "library/tracks.h"

namespace lorvane::library {

namespace {

template <class... F>
struct Visit : F... {
  using F::operator()...;
};
template <class... F>
Visit(F...) -> Visit<F...>;

void report(const std::string& text) { std::fprintf(stderr, "[library] %s\n", text.c_str()); }

}  // namespace

Service::Service(const core::AppHandle& app, OpenFailed failed)
    : app_(app),
      failed_(std::move(failed)),
      writer_("library writes", [this](Write& write) { handle(write); }, report),
      reader_("library reads", [this](Read& read) { handle(read); }, report) {
  writer_.post(Write{});
}

Service::~Service() { stop(); }

void Service::change(Change change, core::Answered done) { writer_.post(Write{std::move(change), Reply(std::move(done))}); }

void Service::ask(Question question, core::Answered done) {
  reader_.post(Read{std::move(question), Reply(std::move(done))});
}

core::Answer Service::change_and_wait(Change change) {
  if (writer_.on_worker_thread()) {
    auto app = app_.lock();
    auto opened = library();
    if (!app || !opened) return unopened();
    return make(app, *opened, change);
  }
  auto answered = std::make_shared<std::promise<core::Answer>>();
  auto answer = answered->get_future();
  this->change(std::move(change), [answered](core::Answer a) { answered->set_value(std::move(a)); });
  return answer.get();
}

std::shared_ptr<Library> Service::wait_open() {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [this] { return library_ || open_error_ || stopped_; });
  return library_;
}

std::shared_ptr<Library> Service::library() const {
  std::lock_guard lock(mutex_);
  return library_;
}

void Service::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  settled_.notify_all();
  writer_.stop();
  reader_.stop();
  if (auto opened = library()) opened->stop();
}

void Service::open() {
  std::string error = kLibraryStopped;
  std::shared_ptr<Library> opened;
  if (auto app = app_.lock()) {
    if (auto made = Library::open(app); made) {
      opened = std::move(*made);
      app->manage(opened);
    } else {
      error = made.error();
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (opened) library_ = std::move(opened);
    else open_error_ = error;
  }
  settled_.notify_all();
  if (!library() && failed_) failed_(error);
}

core::Answer Service::unopened() const {
  std::lock_guard lock(mutex_);
  return core::Answer::fail(open_error_ ? *open_error_ : kLibraryStopped);
}

// The application is let go before the answer is given: whoever waits for it
// may then let go of the last reference, which must not be this thread's.
void Service::handle(Write& write) {
  if (!write.change) return open();
  core::Answer answer = core::Answer::ok();
  {
    auto app = app_.lock();
    auto opened = library();
    if (!app || !opened) {
      answer = unopened();
    } else {
      try {
        answer = make(app, *opened, *write.change);
      } catch (const std::exception& e) {
        answer = core::Answer::fail(e.what());
      }
    }
  }
  write.reply(std::move(answer));
}

core::Answer Service::make(const core::AppHandle& app, Library& library, Change& change) {
  return std::visit(
      Visit{
          [&](change::AddFolder& c) { return library_add_folder(app, library, c.path); },
          [&](change::RemoveFolder& c) { return library_remove_folder(library, c.folder_id); },
          [&](change::Rescan& c) { return library_rescan(app, library, c.folder_id); },
          [&](change::Drop& c) { return library_drop(library, c.paths); },
          [&](change::CreatePlaylist& c) { return playlist_create(app, library, c.name); },
          [&](change::RenamePlaylist& c) { return playlist_rename(app, library, c.id, c.name); },
          [&](change::DeletePlaylist& c) { return playlist_delete(app, library, c.id); },
          [&](change::AddToPlaylist& c) { return playlist_add(app, library, c.id, c.tracks); },
          [&](change::RemoveFromPlaylist& c) { return playlist_remove(app, library, c.id, c.track_ids); },
          [&](change::ClearStorage& c) { return storage::storage_clear(app, c.kind); },
          [&](change::ClearStems& c) { return stems_clear(app, library, c.track); },
          [&](change::SaveAnalysis& c) {
            record_analysis(*app, library, c.id, c.analysis, c.version);
            return core::Answer::ok();
          },
          [&](change::RememberStems& c) {
            record_stems(*app, library, c.id, c.dir);
            return core::Answer::ok();
          },
      },
      change);
}

void Service::handle(Read& read) {
  auto opened = wait_open();
  core::Answer answer = core::Answer::ok();
  {
    auto app = app_.lock();
    if (!app || !opened) {
      answer = unopened();
    } else {
      Library& library = *opened;
      try {
        answer = std::visit(
            Visit{
                [&](question::Folders&) { return library_folders(library); },
                [&](question::Tracks& q) { return library_tracks(library, q.folder_id, q.query); },
                [&](question::Known&) { return library_known(library); },
                [&](question::Analysis& q) { return library_analysis(library, q.ids); },
                [&](question::Playlists&) { return playlists_list(library); },
                [&](question::PlaylistTracks& q) { return playlist_tracks(library, q.id); },
                [&](question::StorageUsage&) { return storage::storage_usage(app, library); },
            },
            read.question);
      } catch (const std::exception& e) {
        answer = core::Answer::fail(e.what());
      }
    }
  }
  read.reply(std::move(answer));
}

}  // namespace lorvane::library
