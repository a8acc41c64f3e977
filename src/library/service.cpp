#include "library/service.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "library/registry.h"
#include "library/tracks.h"
#include "library/usage.h"

namespace lorvane::library {

using core::AppHandle;

namespace {

void report(const std::string& text) { std::fprintf(stderr, "[library] %s\n", text.c_str()); }

}  // namespace

Service::Service(const core::AppHandle& app, OpenFailed failed)
    : app_(app),
      failed_(std::move(failed)),
      writer_("library writes", [this](Change& change) { take(change); }, report),
      readers_("library reads", report) {
  writer_.post(OpenLibrary{});
  std::size_t started = 0;
  for (std::size_t i = 0; i < kReadingThreads; ++i)
    started += readers_.start([this, reading = reading_] { read_questions(this, reading); }) ? 1 : 0;
  if (started == 0) {
    stop();
    throw std::runtime_error("no thread could be started to answer the library's questions");
  }
}

Service::~Service() { stop(); }

// Counted in the order of the inbox. Once the service has stopped, the
// message is let go after the lock, and its reply answers kLibraryStopped.
void Service::change(Change change) {
  if (writer_.on_worker_thread()) return handle(change);
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (writer_.post(std::move(change))) ++changes_queued_;
}

void Service::ask(Question question) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    std::lock_guard queue(reading_->mutex);
    reading_->questions.push_back(Asked{std::move(question), changes_queued_, reading_->numbered++});
  }
  reading_->asked.notify_one();
}

// Counted once made, whether it succeeded, failed or threw.
void Service::take(Change& change) {
  struct Made {
    Service& service;
    bool counted;
    ~Made() {
      if (counted) service.made();
    }
  } made{*this, !std::holds_alternative<OpenLibrary>(change)};
  handle(change);
}

void Service::made() {
  {
    std::lock_guard lock(mutex_);
    ++changes_made_;
  }
  settled_.notify_all();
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

// The questions still queued are answered kLibraryStopped in the order
// asked, after those being read.
void Service::stop() {
  std::deque<Asked> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    std::lock_guard queue(reading_->mutex);
    reading_->stopped = true;
    dropped.swap(reading_->questions);
  }
  settled_.notify_all();
  reading_->asked.notify_all();
  writer_.stop();
  readers_.join_all();
  dropped.clear();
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

std::string Service::unopened() const {
  std::lock_guard lock(mutex_);
  return open_error_ ? *open_error_ : kLibraryStopped;
}

// The application is let go before the answer is given: whoever waits for it
// may then let go of the last reference, which must not be this thread's.
template <class Message>
auto Service::result_of(Message& message, const std::shared_ptr<Library>& library) {
  using Answer = decltype(run(std::declval<const AppHandle&>(), std::declval<Library&>(), message));
  std::optional<Answer> result;
  {
    auto app = app_.lock();
    if (!app || !library) {
      result.emplace(Failure{unopened()});
    } else {
      try {
        result.emplace(run(app, *library, message));
      } catch (const std::exception& e) {
        result.emplace(Failure{e.what()});
      }
    }
  }
  return std::move(*result);
}

void Service::handle(Change& change) {
  std::visit(
      [this](auto& message) {
        if constexpr (std::is_same_v<std::decay_t<decltype(message)>, OpenLibrary>) {
          open();
        } else {
          // The opening came first: the library is open, or never will be.
          message.done(result_of(message, library()));
        }
      },
      change);
}

void Service::read_questions(Service* service, const std::shared_ptr<Reading>& reading) {
  for (;;) {
    std::optional<Asked> asked;
    {
      std::unique_lock lock(reading->mutex);
      reading->asked.wait(lock, [&] { return reading->stopped || !reading->questions.empty(); });
      if (reading->stopped) return;
      asked.emplace(std::move(reading->questions.front()));
      reading->questions.pop_front();
    }
    try {
      service->handle(*asked, *reading);
    } catch (const std::exception& e) {
      report(std::string("library reads: ") + e.what());
    } catch (...) {
      report("library reads: an unknown failure");
    }
  }
}

void Service::Reading::reply_in_turn(std::uint64_t number, std::function<void()> give) {
  std::unique_lock lock(replies_mutex);
  ready.emplace(number, std::move(give));
  if (number != due) {
    // An earlier question's thread gives this reply after its own.
    lock.unlock();
    if (reply_waits_hook) reply_waits_hook();
    return;
  }
  if (replying) return;  // the thread giving replies takes this one next
  replying = true;
  while (!ready.empty() && ready.begin()->first == due) {
    auto next = std::move(ready.begin()->second);
    ready.erase(ready.begin());
    ++due;
    lock.unlock();
    if (next) next();
    next = nullptr;  // what the reply held goes before the lock is taken again
    lock.lock();
  }
  replying = false;
}

// Once its reply is handed to reply_in_turn, nothing here uses the service:
// giving it may let go of the last reference to it.
void Service::handle(Asked& asked, Reading& reading) {
  // A question that fails before its reply is ready still takes its turn.
  struct Turn {
    Reading& reading;
    std::uint64_t number;
    bool taken = false;
    ~Turn() {
      if (!taken) reading.reply_in_turn(number, {});
    }
  } turn{reading, asked.number};
  auto opened = wait_open();
  {
    std::unique_lock lock(mutex_);
    if (changes_made_ < asked.after && !stopped_) {
      lock.unlock();
      if (waits_hook_) waits_hook_();
      lock.lock();
      settled_.wait(lock, [&] { return changes_made_ >= asked.after || stopped_; });
    }
    // The changes before it were dropped at quit: so is the question.
    if (changes_made_ < asked.after) opened = nullptr;
  }
  if (opened && read_hook_) read_hook_();
  std::visit(
      [&](auto& message) {
        auto answer = message.done.ready(result_of(message, opened));
        turn.taken = true;
        reading.reply_in_turn(asked.number, std::move(answer));
      },
      asked.question);
}

// What each message does, on the library's thread that takes it.
Result<std::int64_t> Service::run(const AppHandle& app, Library& library, AddFolder& c) {
  return library_add_folder(app, library, c.path);
}
Status Service::run(const AppHandle&, Library& library, RemoveFolder& c) {
  return library_remove_folder(library, c.folder_id);
}
Status Service::run(const AppHandle& app, Library& library, Rescan& c) {
  return library_rescan(app, library, c.folder_id);
}
Result<Dropped> Service::run(const AppHandle&, Library& library, Drop& c) { return library_drop(library, c.paths); }
Result<std::int64_t> Service::run(const AppHandle& app, Library& library, CreatePlaylist& c) {
  return playlist_create(app, library, c.name);
}
Status Service::run(const AppHandle& app, Library& library, RenamePlaylist& c) {
  return playlist_rename(app, library, c.id, c.name);
}
Status Service::run(const AppHandle& app, Library& library, DeletePlaylist& c) {
  return playlist_delete(app, library, c.id);
}
Result<std::uint64_t> Service::run(const AppHandle& app, Library& library, AddToPlaylist& c) {
  return playlist_add(app, library, c.id, c.tracks);
}
Status Service::run(const AppHandle& app, Library& library, RemoveFromPlaylist& c) {
  return playlist_remove(app, library, c.id, c.track_ids);
}
Status Service::run(const AppHandle& app, Library&, ClearStorage& c) { return storage_clear(app, c.kind); }
Status Service::run(const AppHandle& app, Library& library, ClearStems& c) {
  return stems_clear(app, library, c.track);
}
Status Service::run(const AppHandle& app, Library& library, SaveAnalysis& c) {
  record_analysis(*app, library, c.id, c.analysis, c.version);
  return {};
}
Status Service::run(const AppHandle& app, Library& library, RememberStems& c) {
  record_stems(*app, library, c.id, c.dir);
  return {};
}

Result<std::vector<Folder>> Service::run(const AppHandle&, Library& library, AskFolders&) {
  return library_folders(library);
}
Result<std::vector<LocalTrack>> Service::run(const AppHandle&, Library& library, AskTracks& q) {
  return library_tracks(library, q.folder_id, q.query);
}
Result<Known> Service::run(const AppHandle&, Library& library, AskKnown&) { return library_known(library); }
Result<SavedAnalyses> Service::run(const AppHandle&, Library& library, AskAnalysis& q) {
  return library_analysis(library, q.ids);
}
Result<std::vector<Playlist>> Service::run(const AppHandle&, Library& library, AskPlaylists&) {
  return playlists_list(library);
}
Result<std::vector<Json>> Service::run(const AppHandle&, Library& library, AskPlaylistTracks& q) {
  return playlist_tracks(library, q.id);
}
Result<std::vector<storage::Usage>> Service::run(const AppHandle& app, Library& library, AskStorageUsage&) {
  return storage_usage(app, library);
}

}  // namespace lorvane::library
