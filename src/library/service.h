#pragma once

// The library as a service the application owns: one thread that opens the
// database and then makes every change in the order asked, and one that
// answers the questions of the page's commands from the reading connection,
// each once the changes asked before it are made (a question never overtakes
// a change sent before it), while later changes go on meanwhile.
// Commands post a message and are answered from those threads when it is
// done; nothing a command starts waits for the database, the disk or the
// library lock on the calling thread. Messages that come before the library
// is open wait in the inboxes and are answered once it is.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/app.h"
#include "core/json.h"
#include "core/result.h"
#include "core/worker.h"
#include "library/drop.h"
#include "library/folders.h"
#include "library/known.h"
#include "library/library.h"
#include "library/playlists.h"
#include "library/storage.h"

namespace lorvane::library {

// The failure of a message dropped because the library stopped first.
inline constexpr const char* kLibraryStopped = "the library has stopped";

// How a message is answered: once, from the library's threads, with the
// result of its work. A reply that was never given (its message dropped at
// quit) answers kLibraryStopped.
template <class T>
class Reply {
 public:
  using Done = std::function<void(Result<T>)>;
  Reply() = default;
  explicit Reply(Done done) : done_(std::move(done)) {}
  Reply(Reply&& other) noexcept : done_(std::exchange(other.done_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      give(Failure{kLibraryStopped});
      done_ = std::exchange(other.done_, nullptr);
    }
    return *this;
  }
  ~Reply() { give(Failure{kLibraryStopped}); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void operator()(Result<T> result) { give(std::move(result)); }

 private:
  void give(Result<T> result) noexcept {
    if (!done_) return;
    auto done = std::exchange(done_, nullptr);
    try {
      done(std::move(result));
    } catch (...) {
    }
  }
  Done done_;
};

// The changes, one per writing command or registry call; the first opens the
// library and is posted by the service itself.
namespace change {
struct Open {};
struct AddFolder { std::string path; Reply<std::int64_t> done; };
struct RemoveFolder { std::int64_t folder_id = 0; Reply<void> done; };
struct Rescan { std::int64_t folder_id = 0; Reply<void> done; };
struct Drop { std::vector<std::string> paths; Reply<Dropped> done; };
struct CreatePlaylist { std::string name; Reply<std::int64_t> done; };
struct RenamePlaylist { std::int64_t id = 0; std::string name; Reply<void> done; };
struct DeletePlaylist { std::int64_t id = 0; Reply<void> done; };
struct AddToPlaylist { std::int64_t id = 0; std::vector<Json> tracks; Reply<std::uint64_t> done; };
struct RemoveFromPlaylist { std::int64_t id = 0; std::vector<std::string> track_ids; Reply<void> done; };
struct ClearStorage { std::string kind; Reply<void> done; };
struct ClearStems { std::string track; Reply<void> done; };
struct SaveAnalysis { std::string id; Json analysis; std::int64_t version = 0; Reply<void> done; };
struct RememberStems { std::string id; std::filesystem::path dir; Reply<void> done; };
}  // namespace change

using Change = std::variant<change::Open, change::AddFolder, change::RemoveFolder, change::Rescan, change::Drop,
                            change::CreatePlaylist, change::RenamePlaylist, change::DeletePlaylist,
                            change::AddToPlaylist, change::RemoveFromPlaylist, change::ClearStorage,
                            change::ClearStems, change::SaveAnalysis, change::RememberStems>;

// The questions, one per reading command.
namespace question {
struct Folders { Reply<std::vector<Folder>> done; };
struct Tracks {
  std::optional<std::int64_t> folder_id;
  std::optional<std::string> query;
  Reply<std::vector<LocalTrack>> done;
};
struct Known { Reply<library::Known> done; };
struct Analysis { std::vector<std::string> ids; Reply<SavedAnalyses> done; };
struct Playlists { Reply<std::vector<Playlist>> done; };
struct PlaylistTracks { std::int64_t id = 0; Reply<std::vector<Json>> done; };
struct StorageUsage { Reply<std::vector<storage::Usage>> done; };
}  // namespace question

using Question = std::variant<question::Folders, question::Tracks, question::Known, question::Analysis,
                              question::Playlists, question::PlaylistTracks, question::StorageUsage>;

class Service {
 public:
  // Called on the writing thread with the error text when the library
  // cannot be opened.
  using OpenFailed = std::function<void(const std::string&)>;

  // Starts both threads; the writing one opens library.sqlite first
  // (Library::open) and registers the library as managed state. Returns at
  // once. Register stop() with App::on_shutdown where the service is made.
  explicit Service(const core::AppHandle& app, OpenFailed failed = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Queues a change, answered through its reply once made (or refused), from
  // the writing thread. Changes are made one at a time, in the order posted;
  // one posted from the writing thread itself is made at once.
  void change(Change change);
  // Queues a question, answered through its reply from the reading thread,
  // which reads only committed rows, once the changes queued before it are
  // made; it never waits for a change queued after it.
  void ask(Question question);

  // Called on the reading thread when a question waits for changes queued
  // before it: tests hold the writing thread meanwhile. Set before any
  // question is asked.
  void on_question_waits(std::function<void()> hook) { waits_hook_ = std::move(hook); }

  // The library, waiting for it to be opened; null when opening failed or
  // the service stopped first. Never on the page's thread.
  std::shared_ptr<Library> wait_open();
  // The library when it is open, without waiting.
  std::shared_ptr<Library> library() const;

  // Stops both threads (a message being handled finishes; those waiting are
  // answered kLibraryStopped), then the library's scans and upkeep.
  // Idempotent.
  void stop();

 private:
  void open();
  std::string unopened() const;
  // A question and the number of changes queued before it.
  struct Asked {
    Question question;
    std::uint64_t after = 0;
  };
  void handle(Change& change);
  void handle(Asked& asked);
  // One more change queued through the inbox has been made.
  void made();
  template <class Message>
  void answer(Message& message, const std::shared_ptr<Library>& library);

  std::weak_ptr<core::App> app_;
  OpenFailed failed_;
  mutable std::mutex mutex_;  // the fields below
  std::condition_variable settled_;
  std::shared_ptr<Library> library_;
  std::optional<std::string> open_error_;
  bool stopped_ = false;
  std::uint64_t changes_queued_ = 0;  // through the inbox, in its order
  std::uint64_t changes_made_ = 0;
  std::function<void()> waits_hook_;
  // Last: their threads start once the rest is built, and stop first.
  core::Worker<Change> writer_;
  core::Worker<Asked> reader_;
};

}  // namespace lorvane::library
