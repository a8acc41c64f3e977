#pragma once

// The list's own threads, which do for the commands and the transfers what
// takes longer than a change of the list in memory, in the order asked:
//
//   events thread  sends the event "downloads" of the published lists and
//                  gives the commands' answers after the event of their list;
//   files thread   saves queue.json (write and fsync) and deletes the files
//                  of removed entries, in the order asked.
//
// Sends and saves coalesce: of the lists waiting, the latest before each
// answer is sent and the latest is written, so that the page and the file
// always end with the latest list. A save in progress never holds an event
// or an answer, except the answers that wait for the save (a removal's) and
// those asked after them, which keep their order. A failure is logged.
//
// Threads: every method from any thread but the render path (publish,
// remove and then never wait); wait_removed and drain wait, so never on the
// page's thread; close() once, at quit, not from the writer's threads.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "core/app.h"
#include "core/worker.h"

namespace lorvane::proxy::downloads {

class Writer {
 public:
  Writer();
  // Closes.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Makes the text (queue_text) of a list when the thread that sends or
  // saves it comes to it; null: nothing to send or save.
  using Text = std::function<std::shared_ptr<const std::string>()>;

  // Sends the list `text` makes as the event "downloads" to `frontend`,
  // which outlives the writer (both belong to the application). The text is
  // made on the events thread when it comes to the list: of the lists
  // published while none is being sent and no answer was asked after them,
  // only the newest is made and sent. A text that is the one sent last is
  // not sent again.
  void publish(core::Frontend& frontend, Text text);
  // publish, when the events thread still takes work: false (nothing done)
  // once the writer has closed. Never runs `text`, so that it may be called
  // under the lock `text` takes.
  bool try_publish(core::Frontend& frontend, const Text& text);
  // Saves the list `text` makes as queue.json in `dir` (the folder is
  // created), after the deletions asked before. `order` numbers the lists
  // as they were made (the list's changes): a list older than one asked to
  // be saved before is not saved.
  void save(std::filesystem::path dir, std::uint64_t order, Text text);
  // Sends the list `text` and, when `dir` is given, saves it there.
  void publish(core::Frontend& frontend, std::shared_ptr<const std::string> text,
               std::optional<std::filesystem::path> dir);
  // Deletes the audio file, part file, cover and cover type of the entry `id`.
  void remove(const std::filesystem::path& dir, const std::string& id);
  // Runs `answer` once the newest list asked for before it has been sent;
  // when `saved`, also once the deletions asked before it are done and the
  // last list asked to be saved before it has been saved. Answers run in the
  // order asked for. So a command answers the page after the event of its
  // list, and a removal once its files are gone and the list is saved.
  void then(std::function<void()> answer, bool saved = false);
  // then, when the events thread still takes work: false (nothing done) once
  // the writer has closed. Never runs `answer`.
  bool try_then(const std::function<void()>& answer, bool saved = false);
  // Waits until the deletions asked for `id` so far are done.
  void wait_removed(const std::string& id);
  // Waits until everything asked for before the call is done.
  void drain();
  // Does what is asked, then joins the threads. What is asked later is done
  // on the caller's thread.
  void close();

  // Saves whose writing has begun, so that a test can hold the files thread
  // in one and know which list it holds.
  std::uint64_t saves_begun() const {
    std::lock_guard lock(mutex_);
    return saves_begun_;
  }

 private:
  // A published list; its text goes (null) once the events thread takes
  // it, and is replaced by a newer list's before any answer.
  struct Slot {
    Text text;
  };
  // The events thread's messages.
  struct Send {
    core::Frontend* frontend = nullptr;
    std::shared_ptr<Slot> slot;
  };
  struct Answer {
    std::function<void()> give;
    bool saved = false;
    std::uint64_t save = 0;  // the save it waits for, when saved
  };
  using Event = std::variant<std::monostate, Send, Answer>;
  // The files thread's messages.
  struct Save {};  // writes the latest list asked for, when its turn has come
  struct Remove {
    std::filesystem::path dir;
    std::string id;
  };
  struct AfterSave {
    std::function<void()> give;
    std::uint64_t save = 0;  // given once this save is written (0: at once, in turn)
  };
  using FileWork = std::variant<std::monostate, Save, Remove, AfterSave>;
  // The latest list asked to be saved.
  struct Latest {
    std::filesystem::path dir;
    Text text;
    std::uint64_t number = 0;           // saves asked for up to this one
    std::uint64_t removals_before = 0;  // deletions asked for before it
  };

  // Asks for a save; an `order` older than the newest asked drops it.
  void ask_save(std::filesystem::path dir, std::optional<std::uint64_t> order, Text text);
  void handle_event(Event& event);
  void send(Send& send);
  void answer(Answer& answer);
  void handle_file_work(FileWork& work);
  void save(Save& save);
  void delete_files(Remove& remove);
  void after_save(AfterSave& after);
  // Gives the answers waiting on the files thread whose save is written.
  void give_waiting();

  mutable std::mutex mutex_;  // the fields below, up to the threads
  std::condition_variable done_;
  std::shared_ptr<Slot> unanswered_;  // the newest list with no answer asked after it
  std::optional<Latest> latest_;
  std::uint64_t save_order_ = 0;  // the order of the newest list asked to be saved
  std::shared_ptr<const std::string> sent_;  // the text sent last
  std::uint64_t saves_asked_ = 0;
  std::uint64_t saved_ = 0;  // the number of the last save written
  std::uint64_t saves_begun_ = 0;
  std::uint64_t removals_asked_ = 0;
  std::uint64_t removals_done_ = 0;
  std::multiset<std::string> removing_;  // ids with a deletion asked and not yet done
  // Answers handed to the files thread and not yet given: while there are
  // any, every answer goes that way, to keep their order.
  std::uint64_t answers_on_files_ = 0;
  // Touched only on the files thread.
  std::deque<AfterSave> waiting_;
  // Last: their threads start once the rest is built; the events thread,
  // which hands work to the files thread, stops first.
  core::Worker<FileWork> files_;
  core::Worker<Event> events_;
};

}  // namespace lorvane::proxy::downloads
