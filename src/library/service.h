#pragma once

// The library as a service the application owns: one thread that opens the
// database and then makes every change in the order asked, and a few that
// answer the questions of the page's commands side by side, each from a
// reading connection of its own, each question once the changes asked before
// it are made (a question never overtakes a change sent before it), while
// later changes go on meanwhile. Questions are answered in the order asked.
// Commands post a message and are answered from those threads when it is
// done; nothing a command starts waits for the database, the disk or the
// library lock on the calling thread. Messages that come before the library
// is open wait in the inboxes and are answered once it is.
//
// Threads: change() and ask() from any thread, the page's included (they only
// queue); wait_open() and stop() from any thread but the page's. A reply is
// given on the writing thread or a reading thread; one whose message was
// dropped at quit answers on the thread that let it go.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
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
#include "library/storage/storage.h"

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
  // A reply in two steps: the first, on the thread that made the result,
  // puts it in the form it is answered in and returns the second, which
  // answers it. Questions are read side by side but answered in turn: only
  // the second step waits for the questions before.
  using Shape = std::function<std::function<void()>(Result<T>&&)>;

  Reply() = default;
  explicit Reply(Done done) : done_(std::move(done)) {}
  static Reply shaped(Shape shape) {
    Reply reply;
    reply.shape_ = std::move(shape);
    return reply;
  }
  Reply(Reply&& other) noexcept
      : done_(std::exchange(other.done_, nullptr)), shape_(std::exchange(other.shape_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      give(Failure{kLibraryStopped});
      done_ = std::exchange(other.done_, nullptr);
      shape_ = std::exchange(other.shape_, nullptr);
    }
    return *this;
  }
  ~Reply() { give(Failure{kLibraryStopped}); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void operator()(Result<T>&& result) { give(std::move(result)); }

  // The first step, here: what answers the result once called (exactly
  // once). The reply itself is then given.
  std::function<void()> ready(Result<T>&& result) {
    if (shape_) {
      try {
        auto answer = shape_(std::move(result));
        shape_ = nullptr;
        return answer;
      } catch (const std::exception& e) {
        give(Failure{e.what()});
        return {};
      }
    }
    struct Held {
      Done done;
      std::optional<Result<T>> result;
    };
    auto held = std::make_shared<Held>();
    held->done = std::exchange(done_, nullptr);
    held->result.emplace(std::move(result));
    return [held] {
      if (!held->done || !held->result) return;
      auto done = std::exchange(held->done, nullptr);
      try {
        done(std::move(*held->result));
      } catch (...) {
      }
    };
  }

 private:
  void give(Result<T>&& result) noexcept {
    try {
      if (done_) {
        auto done = std::exchange(done_, nullptr);
        done(std::move(result));
      } else if (shape_) {
        auto shape = std::exchange(shape_, nullptr);
        if (auto answer = shape(std::move(result))) answer();
      }
    } catch (...) {
    }
  }
  Done done_;
  Shape shape_;
};

// The changes, one per writing command or registry call; the first opens the
// library and is posted by the service itself.
struct OpenLibrary {};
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

using Change = std::variant<OpenLibrary, AddFolder, RemoveFolder, Rescan, Drop, CreatePlaylist, RenamePlaylist,
                            DeletePlaylist, AddToPlaylist, RemoveFromPlaylist, ClearStorage, ClearStems, SaveAnalysis,
                            RememberStems>;

// The questions, one per reading command.
struct AskFolders { Reply<std::vector<Folder>> done; };
struct AskTracks {
  std::optional<std::int64_t> folder_id;
  std::optional<std::string> query;
  Reply<std::vector<LocalTrack>> done;
};
struct AskKnown { Reply<Known> done; };
struct AskAnalysis { std::vector<std::string> ids; Reply<SavedAnalyses> done; };
struct AskPlaylists { Reply<std::vector<Playlist>> done; };
struct AskPlaylistTracks { std::int64_t id = 0; Reply<std::vector<Json>> done; };
struct AskStorageUsage { Reply<std::vector<storage::Usage>> done; };

using Question = std::variant<AskFolders, AskTracks, AskKnown, AskAnalysis, AskPlaylists, AskPlaylistTracks,
                              AskStorageUsage>;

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
  // Queues a question, answered through its reply from a reading thread,
  // which reads only committed rows, once the changes queued before it are
  // made; it never waits for a change queued after it. Replies to questions
  // are given in the order the questions were queued: one read early waits
  // for those before it.
  void ask(Question question);

  // The threads that answer questions.
  static constexpr std::size_t kReadingThreads = Library::kReadingConnections;

  // Called on a reading thread when a question waits for changes queued
  // before it: tests hold the writing thread meanwhile. Set before any
  // question is asked.
  void on_question_waits(std::function<void()> hook) { waits_hook_ = std::move(hook); }
  // Called on a reading thread once the changes before a question are made,
  // before it reads: tests hold a reading thread there. Set before any
  // question is asked.
  void on_question_read(std::function<void()> hook) { read_hook_ = std::move(hook); }
  // Called on a reading thread whose reply is ready but waits for that of a
  // question queued before it. Set before any question is asked.
  void on_reply_waits(std::function<void()> hook) { reading_->reply_waits_hook = std::move(hook); }

  // The library, waiting for it to be opened; null when opening failed or
  // the service stopped first. Never on the page's thread.
  std::shared_ptr<Library> wait_open();
  // The library when it is open, without waiting.
  std::shared_ptr<Library> library() const;

  // Stops the threads (a message being handled finishes; those waiting are
  // answered kLibraryStopped), then the library's scans and upkeep.
  // Idempotent.
  void stop();

 private:
  void open();
  std::string unopened() const;
  // A question, the number of changes queued before it, and its place among
  // the questions.
  struct Asked {
    Question question;
    std::uint64_t after = 0;
    std::uint64_t number = 0;
  };
  // What the reading threads share, each holding it too: a thread whose
  // reply lets go of the last reference to the service goes on with this
  // alone, and ends.
  struct Reading {
    std::mutex mutex;  // the queue and the flag
    std::condition_variable asked;
    std::deque<Asked> questions;  // waiting for a thread, in the order asked
    std::uint64_t numbered = 0;   // questions queued so far
    bool stopped = false;
    std::function<void()> reply_waits_hook;
    std::mutex replies_mutex;  // the three below
    std::map<std::uint64_t, std::function<void()>> ready;  // replies after the one due, by question
    std::uint64_t due = 0;  // the question whose reply is given next
    bool replying = false;  // a thread is giving replies in turn
    // Gives the reply of question `number` once those of every question
    // before it are given, on whichever of their threads comes last. `give`
    // is empty for a question that failed before its reply was ready.
    void reply_in_turn(std::uint64_t number, std::function<void()> give);
  };
  // The writing thread's handler: makes a change taken from the inbox, and
  // counts it made.
  void take(Change& change);
  void handle(Change& change);
  void handle(Asked& asked, Reading& reading);
  // Takes questions until the service stops; `service` is not used once it
  // has stopped.
  static void read_questions(Service* service, const std::shared_ptr<Reading>& reading);
  // One more change queued through the inbox has been made.
  void made();
  // What a message does, on the thread that takes it, with the application
  // and the library held.
  template <class Message>
  auto result_of(Message& message, const std::shared_ptr<Library>& library);

  // One handler per change, on the writing thread.
  static Result<std::int64_t> run(const core::AppHandle& app, Library& library, AddFolder& c);
  static Status run(const core::AppHandle& app, Library& library, RemoveFolder& c);
  static Status run(const core::AppHandle& app, Library& library, Rescan& c);
  static Result<Dropped> run(const core::AppHandle& app, Library& library, Drop& c);
  static Result<std::int64_t> run(const core::AppHandle& app, Library& library, CreatePlaylist& c);
  static Status run(const core::AppHandle& app, Library& library, RenamePlaylist& c);
  static Status run(const core::AppHandle& app, Library& library, DeletePlaylist& c);
  static Result<std::uint64_t> run(const core::AppHandle& app, Library& library, AddToPlaylist& c);
  static Status run(const core::AppHandle& app, Library& library, RemoveFromPlaylist& c);
  static Status run(const core::AppHandle& app, Library& library, ClearStorage& c);
  static Status run(const core::AppHandle& app, Library& library, ClearStems& c);
  static Status run(const core::AppHandle& app, Library& library, SaveAnalysis& c);
  static Status run(const core::AppHandle& app, Library& library, RememberStems& c);
  // One handler per question, on a reading thread.
  static Result<std::vector<Folder>> run(const core::AppHandle& app, Library& library, AskFolders& q);
  static Result<std::vector<LocalTrack>> run(const core::AppHandle& app, Library& library, AskTracks& q);
  static Result<Known> run(const core::AppHandle& app, Library& library, AskKnown& q);
  static Result<SavedAnalyses> run(const core::AppHandle& app, Library& library, AskAnalysis& q);
  static Result<std::vector<Playlist>> run(const core::AppHandle& app, Library& library, AskPlaylists& q);
  static Result<std::vector<Json>> run(const core::AppHandle& app, Library& library, AskPlaylistTracks& q);
  static Result<std::vector<storage::Usage>> run(const core::AppHandle& app, Library& library, AskStorageUsage& q);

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
  std::function<void()> read_hook_;
  const std::shared_ptr<Reading> reading_ = std::make_shared<Reading>();
  // Last: their threads start once the rest is built, and stop first.
  core::Worker<Change> writer_;
  core::ThreadGroup readers_;
};

}  // namespace lorvane::library
