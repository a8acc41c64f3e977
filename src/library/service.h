#pragma once

// The library as a service the application owns: one thread that opens the
// database and then makes every change in the order asked, and one that
// answers the questions of the page's commands from the reading connection.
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

#include "core/answer.h"
#include "core/app.h"
#include "core/command.h"
#include "core/json.h"
#include "core/worker.h"
#include "library/library.h"

namespace lorvane::library {

// The answer of a message dropped because the library stopped first.
inline constexpr const char* kLibraryStopped = "the library has stopped";

// How a message is answered: once, from the library's threads. A reply that
// was never given (its message dropped at quit) answers kLibraryStopped.
class Reply {
 public:
  Reply() = default;
  explicit Reply(core::Answered done) : done_(std::move(done)) {}
  Reply(Reply&& other) noexcept : done_(std::exchange(other.done_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      give(core::Answer::fail(kLibraryStopped));
      done_ = std::exchange(other.done_, nullptr);
    }
    return *this;
  }
  ~Reply() { give(core::Answer::fail(kLibraryStopped)); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void operator()(core::Answer answer) { give(std::move(answer)); }

 private:
  void give(core::Answer answer) noexcept {
    if (!done_) return;
    auto done = std::exchange(done_, nullptr);
    try {
      done(std::move(answer));
    } catch (...) {
    }
  }
  core::Answered done_;
};

// The changes, one per writing command or registry call.
namespace change {
struct AddFolder { std::string path; };
struct RemoveFolder { std::int64_t folder_id = 0; };
struct Rescan { std::int64_t folder_id = 0; };
struct Drop { std::vector<std::string> paths; };
struct CreatePlaylist { std::string name; };
struct RenamePlaylist { std::int64_t id = 0; std::string name; };
struct DeletePlaylist { std::int64_t id = 0; };
struct AddToPlaylist { std::int64_t id = 0; std::vector<Json> tracks; };
struct RemoveFromPlaylist { std::int64_t id = 0; std::vector<std::string> track_ids; };
struct ClearStorage { std::string kind; };
struct ClearStems { std::string track; };
struct SaveAnalysis { std::string id; Json analysis; std::int64_t version = 0; };
struct RememberStems { std::string id; std::filesystem::path dir; };
}  // namespace change

using Change = std::variant<change::AddFolder, change::RemoveFolder, change::Rescan, change::Drop,
                            change::CreatePlaylist, change::RenamePlaylist, change::DeletePlaylist,
                            change::AddToPlaylist, change::RemoveFromPlaylist, change::ClearStorage,
                            change::ClearStems, change::SaveAnalysis, change::RememberStems>;

// The questions, one per reading command.
namespace question {
struct Folders {};
struct Tracks { std::optional<std::int64_t> folder_id; std::optional<std::string> query; };
struct Known {};
struct Analysis { std::vector<std::string> ids; };
struct Playlists {};
struct PlaylistTracks { std::int64_t id = 0; };
struct StorageUsage {};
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

  // Queues a change; `done` is called once it is made (or refused), from the
  // writing thread. Changes are made one at a time, in the order posted.
  void change(Change change, core::Answered done);
  // Queues a question; `done` is called with its answer from the reading
  // thread, which reads only committed rows and never waits for a change.
  void ask(Question question, core::Answered done);

  // Makes a change and waits for it: for registry calls made on other
  // subsystems' own threads (never the page's). On the writing thread it is
  // made at once.
  core::Answer change_and_wait(Change change);

  // The library, waiting for it to be opened; null when opening failed or
  // the service stopped first. Never on the page's thread.
  std::shared_ptr<Library> wait_open();
  // The library when it is open, without waiting.
  std::shared_ptr<Library> library() const;

  // Stops the scans, then both threads (a message being handled finishes;
  // those waiting are answered kLibraryStopped), then the library's upkeep.
  // Idempotent.
  void stop();

 private:
  struct Write {
    std::optional<Change> change;  // none: open the library
    Reply reply;
  };
  struct Read {
    Question question;
    Reply reply;
  };

  void open();
  core::Answer unopened() const;
  void handle(Write& write);
  void handle(Read& read);
  core::Answer make(const core::AppHandle& app, Library& library, Change& change);

  std::weak_ptr<core::App> app_;
  OpenFailed failed_;
  mutable std::mutex mutex_;  // the fields below
  std::condition_variable settled_;
  std::shared_ptr<Library> library_;
  std::optional<std::string> open_error_;
  bool stopped_ = false;
  // Last: their threads start once the rest is built, and stop first.
  core::Worker<Write> writer_;
  core::Worker<Read> reader_;
};

// The managed library of the application, waiting for the service to open it
// when there is one; null when there is none. Never on the page's thread.
std::shared_ptr<Library> opened_library(const core::AppHandle& app);

}  // namespace lorvane::library
