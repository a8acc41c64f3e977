#pragma once

// Offline downloads as a service the application owns: the list of the
// service's songs kept for offline play, its queue file, the pump that starts
// transfers (at most three at once), the transfer task that fetches a song
// into its part file and names the finished file by its content, and the
// read side that other subsystems ask.
//
//   page ── downloads_add / list / pause / resume / remove ──► commands thread
//                                                        │ list (one lock) ─ pump: dock
//                                                        ├──► events thread: "downloads", answers
//                                                        ├──► files thread: queue.json, removed files
//                                                        ▼
//                           transfer task (blocking pool) ─► <id>.mp3.part ─► <id>.<ext> + cover
//                                                        │ finish: status, counts, pump again
//   deck loading, analysis, request server ◄── local_file / local_art (finished.h)
//
// The folder's headers: records.h (an entry, queue.json's text), files.h
// (names and paths), list.h (the list in memory, the commands' bodies,
// start-up and quit), transfer.h (pump and transfers), writer.h (the
// list's events and files threads), finished.h, desktop.h (the dock entry),
// commands.h (the command table).
//
// Threads: the page's commands that read or change the list are posted to
// the service's commands thread and handled there in the order sent, so that
// the page's thread never waits for the list's lock or on the size of the
// list; they answer through the writer's events thread, after the event of
// their list (downloads_remove once its files are gone and the list is
// saved). A change of the list (the pump, a progress step) only asks the
// events thread to send it: that thread makes the text of the list as it
// stands when it comes to it, so that changes that come while it is busy
// are sent as one text; a command's answer, asked under the list's lock,
// seals the list of the event waiting before it (seal). A text is made from a copy of the entries taken
// under the list's lock, never under it, and answers downloads_list, and is
// saved, until the list changes again. A save of queue.json (write
// and fsync) runs on the writer's files thread, so that neither
// downloads_list nor the event waits for one. Transfers run on the runtime's
// blocking pool and take the list's lock only for a progress step and for
// recording a cover. The list's lock is never held together with another
// lock of this folder, nor across file I/O.
//
// At quit: stop() (no new transfers; the running ones end without being
// recorded failed and come back pending at the next start), then the
// runtime's threads are joined, then close() answers the commands sent so
// far, writes the final list and joins the writer's threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/app.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/worker.h"
#include "proxy/downloads/desktop.h"
#include "proxy/downloads/list.h"
#include "proxy/downloads/transfer.h"
#include "proxy/downloads/writer.h"

namespace lorvane::proxy::downloads {

// The window "main" as the downloads see it: the dock badge and progress bar
// are touched only once the shell has made the window. Registered by the shell.
struct MainWindow {
  std::atomic<bool> exists{false};
};

// The managed download list and its threads.
class Service {
 public:
  // How a command is answered: once, from the writer's events thread (or,
  // once the service has closed, from the caller's).
  using Done = std::function<void(Status)>;
  using ListDone = std::function<void(Result<std::shared_ptr<const std::string>>)>;

  Service();
  // Closes.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The commands, handled on the commands thread in the order posted; once
  // that thread has been stopped (close), on the calling thread. Any thread
  // but the render path; never waits.
  //
  // downloads_add: `items` is the command's array, read there (an element
  // that is not a record answers the command's argument error).
  void add(const core::AppHandle& app, std::shared_ptr<const Json> items, Done done);
  // downloads_list: the list's text, shared with its event.
  void list(ListDone done);
  void pause(const core::AppHandle& app, Ids ids, Done done);
  void resume(const core::AppHandle& app, Ids ids, Done done);
  // Answered once the removed entries' files are gone and the list is saved.
  void remove(const core::AppHandle& app, Ids ids, Done done);

  // Answers the commands posted so far and joins the commands thread, then
  // closes the writer. Idempotent; not from the service's threads.
  void close();

  // Called on the commands thread before each command is handled: tests
  // hold the thread there. Set before any command is posted.
  void on_command(std::function<void()> hook) { hook_ = std::move(hook); }
  // Commands handled so far.
  std::uint64_t commands_handled() const { return inbox_.handled(); }

  Mutex<Inner> inner;
  PartFiles parts;
  Dock dock;
  Writer writer;  // closed after the commands thread, before the list goes

 private:
  struct Add {
    static constexpr const char* kCommand = "downloads_add";
    core::AppHandle app;
    std::shared_ptr<const Json> items;
    Done done;
  };
  struct List {
    static constexpr const char* kCommand = "downloads_list";
    ListDone done;
  };
  struct Pause {
    static constexpr const char* kCommand = "downloads_pause";
    core::AppHandle app;
    Ids ids;
    Done done;
  };
  struct Resume {
    static constexpr const char* kCommand = "downloads_resume";
    core::AppHandle app;
    Ids ids;
    Done done;
  };
  struct Remove {
    static constexpr const char* kCommand = "downloads_remove";
    core::AppHandle app;
    Ids ids;
    Done done;
  };
  using Message = std::variant<std::monostate, Add, List, Pause, Resume, Remove>;

  void post(Message message);
  void handle(Message& message);
  // Handles one command and asks the writer to answer its result.
  template <class Command>
  void answer(Command& command);
  Status on(Add& add);
  Result<std::shared_ptr<const std::string>> on(List& list);
  Status on(Pause& pause);
  Status on(Resume& resume);
  Status on(Remove& remove);

  std::function<void()> hook_;
  core::Worker<Message> inbox_;  // last: its thread starts once the rest is built
};

}  // namespace lorvane::proxy::downloads
