#pragma once

// Offline downloads: the list of the service's songs kept for offline play,
// its queue file, the pump that starts transfers (at most three at once), the
// transfer task that fetches a song into its part file and names the finished
// file by its content, and the read side that other subsystems ask.
//
//   page ── downloads_add / pause / resume / remove ──► list (one mutex)
//                                                        │ pump: dock
//                                                        ├──► list's thread: event "downloads",
//                                                        │    queue.json, files of removed entries
//                                                        ▼
//                           transfer task (blocking pool) ─► <id>.mp3.part ─► <id>.<ext> + cover
//                                                        │ finish: status, counts, pump again
//   deck loading, analysis, request server ◄── local_file / local_art
//
// Threads: the page's commands that read or change the list run in the order
// sent on the list's commands thread, so that the page's thread never waits
// for the list's lock or on the size of the list; they answer through the
// list's thread, after the event of their list (downloads_remove once its
// files are gone and the list is saved);
// they only change the list in memory (downloads_export, which copies a file,
// is a task of the runtime). The text of each changed list is written once,
// under the list's lock, by whoever publishes it (the pump, a progress step),
// and answers downloads_list until the list changes again; the event is sent,
// and the files are written and deleted (queue.json, the files of removed
// entries), by the list's own thread (Writer), so that no command waits on
// the disk. The pump runs on whichever thread calls
// it, without the list's lock held; transfers run on the runtime's blocking
// pool and take the list's lock only for a progress step and for recording a
// cover. The list's lock is never held together with another lock of this
// subsystem, nor across file I/O.
//
// At quit: stop() (no new transfers; the running ones end without being
// recorded failed and come back pending at the next start), then the
// runtime's threads are joined, then close() writes the final list and joins
// the writer.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/worker.h"
#include "library/art.h"
#include "proxy/downloads/desktop.h"

namespace lorvane::downloads {

// ---- Records -------------------------------------------------------------

enum class Status { Pending = 0, Downloading = 1, Paused = 2, Failed = 3, Completed = 4 };

// "pending", "downloading", "paused", "failed", "completed".
const char* status_text(Status status);

// One entry of the list; also the element of queue.json and of the event
// "downloads" (keys in field order).
struct Item {
  std::string id;
  std::string title;
  std::string artist;
  std::string source;  // a service path, always beginning "/api/"
  Json track;          // the page's own record, handed back unchanged
  Status status = Status::Pending;
  float progress = 0.0f;
  std::optional<std::string> error;
  bool has_art = false;

  bool operator==(const Item&) const = default;
};

Json to_json(const Item& item);
// The whole list as one JSON array, in list order.
Json to_json(const std::vector<Item>& items);
// The list as queue.json holds it, which is also the payload of the event
// "downloads" and the answer of downloads_list: compact JSON, byte for byte
// the text of to_json(items) with anything not UTF-8 replaced, written
// straight from the entries.
std::string queue_text(const std::vector<Item>& items);

// Reads a queue file: the whole list, or none when the text is not a valid
// array of entries (any entry unreadable makes the whole file unreadable).
// An entry is an object (keys id, title, artist, source, track, status,
// progress required; error and has_art optional; other keys ignored; a key
// twice refused) or an array of the nine values in field order, has_art
// optional. A status is its text or an object {"<text>": null}.
std::optional<std::vector<Item>> read_queue(std::string_view text);

// The argument record of downloads_add: an object with the five keys, or an
// array of the five values in this order.
struct NewItem {
  std::string id;
  std::string title;
  std::string artist;
  std::string source;
  Json track;
};

// Reads one NewItem; none for anything else.
std::optional<NewItem> read_new_item(const Json& value);

// The guarded state of the list.
struct Inner {
  std::vector<Item> items;
  // Per id, the cancel flag of the transfer the pump started last for it,
  // until that transfer finishes. The transfer holds the other reference.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancel;
  std::uint64_t finished = 0;  // transfers ended completed since the last batch notification
  std::uint64_t failed = 0;    // transfers ended failed since the last batch notification
  bool stopping = false;       // the program quits: no transfer starts any more
  // Counts the changes of `items`: whatever changes them adds one, so that
  // the text of a list that has not changed since it was written is shared
  // (list_text) rather than written again.
  std::uint64_t changes = 0;
  std::shared_ptr<const std::string> text;  // of `items` as they stood at `text_changes`
  std::uint64_t text_changes = 0;
};

// The text of the list (queue_text), written only when the list has changed
// since its text was last written. Under the list's lock; the text is
// written there once for the event, the file and the answers that share it.
std::shared_ptr<const std::string> list_text(Inner& inner);

// Part files being written, so that a second transfer of one file waits
// until the first has let go of it. Its own lock, held only briefly.
class PartFiles {
 public:
  // Takes the part file; waits while another transfer writes it. Gives up
  // (false) as soon as `cancel` is set.
  bool claim(const std::filesystem::path& part, const std::atomic<bool>& cancel);
  void release(const std::filesystem::path& part);

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::filesystem::path> busy_;
};

// The list's own thread, which does for the commands and the transfers what
// takes longer than a change of the list in memory, in the order asked: it
// sends the event "downloads" of the published lists, saves queue.json and
// deletes the files of removed entries. Sends and saves
// coalesce: of the lists waiting, the latest before each answer is sent and
// the latest is written, so that the page and the file always end with the
// latest list. A failure is logged. The owner joins the thread (close, or the
// destructor).
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Sends the list `text` (queue_text) as the event "downloads" to
  // `frontend`, which outlives the writer (both belong to the application);
  // then, when `dir` is given, saves it as queue.json there (the folder is
  // created).
  void publish(core::Frontend& frontend, std::shared_ptr<const std::string> text,
               std::optional<std::filesystem::path> dir);
  // The audio file, part file, cover and cover type of the entry `id`.
  void remove(const std::filesystem::path& dir, const std::string& id);
  // Runs `answer` on the list's thread once the newest list asked for before
  // it has been sent and the deletions asked before it are done; when
  // `saved`, also once the last list asked for before it has been saved.
  // Answers run in the order asked for. So a command answers the page after
  // the event of its list, and a removal once its files are gone.
  void then(std::function<void()> answer, bool saved = false);
  // Waits until the deletions asked for `id` so far are done.
  void wait_removed(const std::string& id);
  // Waits until everything asked for before the call is done.
  void drain();
  // Does what is asked, then joins the thread. What is asked later is done
  // on the caller's thread.
  void close();

 private:
  struct Job {
    enum class Kind { Publish, Remove, Answer } kind = Kind::Publish;
    core::Frontend* frontend = nullptr;  // Publish: where the list goes
    std::shared_ptr<const std::string> text;  // Publish: the list
    std::optional<std::filesystem::path> dir;
    std::string id;                // Remove: whose files
    std::function<void()> answer;  // Answer: what gives it
    bool saved = false;            // Answer: it waits for the save
  };
  void post(Job job);
  void loop();
  static void work(std::vector<Job>& jobs);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Job> jobs_;
  std::multiset<std::string> removing_;  // ids with a deletion asked and not yet done
  std::uint64_t asked_ = 0;
  std::uint64_t finished_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  std::thread thread_;
};

// The managed download list.
struct Downloads {
  Mutex<Inner> inner;
  PartFiles parts;
  desktop::Dock dock;
  Writer writer;  // joined after the commands' thread, before the list goes
  // The page's commands, in the order sent (see post_command).
  core::Worker<std::function<void()>> commands{"downloads commands", [](std::function<void()>& run) { run(); }};
};

// Runs `command` on the list's commands thread, after the commands posted
// before it; once that thread has been stopped (close), on the calling thread.
void post_command(Downloads& downloads, std::function<void()> command);

// The window "main" as the downloads see it: the dock badge and progress bar
// are touched only once the shell has made the window. Registered by the shell.
struct MainWindow {
  std::atomic<bool> exists{false};
};

// ---- Files of the downloads folder ------------------------------------------

// "downloads" in the application data directory, created with its parents on
// every call; the error text of the resolver or of the creation otherwise.
Result<std::filesystem::path> folder(const core::AppHandle& app);

// The downloads folder's path, without touching the disk: "downloads" in the
// application data directory, or the error text when that is unknown.
Result<std::filesystem::path> folder_path(const core::AppHandle& app);

// Where an export notes its temporary file while it copies, so that the next
// start removes one that a crash left in the user's folder (see
// core::copy_file_safely): "exporting/downloads" in the application data
// directory; empty when that is unknown.
std::filesystem::path export_notes(const core::AppHandle& app);

// The entry's base name: the id with every character but A-Z, a-z, 0-9 and
// "-" replaced by one "_" each (per character, not per byte), then ".mp3".
std::string file_name(std::string_view id);

// True when the file-system metadata of the path can be read (symbolic links
// followed).
bool readable_metadata(const std::filesystem::path& path);

// The entry's audio file: the first existing of the base name with the
// extension mp3, m4a, flac, wav, ogg; else the mp3 name.
std::filesystem::path audio_path(const std::filesystem::path& folder, std::string_view id);

inline constexpr std::size_t kHeadBytes = 12;
using Head = std::array<std::uint8_t, kHeadBytes>;

// The first 12 bytes of a file, zero-filled beyond what could be read.
Head head_of(const std::filesystem::path& path);

// The extension the first bytes call for: "m4a", "ogg", "wav", "flac", else "mp3".
const char* ext_of(const std::uint8_t* bytes, std::size_t count);

// The export name "<title> - <artist>.<ext>" with each of / \ : * ? " < > |
// replaced by "_".
std::string export_name(const std::string& title, const std::string& artist, const std::string& ext);

// ---- The pump and the transfers ----------------------------------------------

inline constexpr std::size_t kMaxRunning = 3;

// The outcome of one transfer.
struct Outcome {
  enum class Kind { Completed, Cancelled, Failed } kind = Kind::Completed;
  std::string error;

  static Outcome completed() { return {Kind::Completed, {}}; }
  static Outcome cancelled() { return {Kind::Cancelled, {}}; }
  static Outcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

// What a transfer does with the answer to its request from `start`, the size
// of its part file (a request from 0 asks for no range):
//   Write     truncate the part file and write the body from byte 0;
//   Append    add the body to the part file: a 206 whose range begins exactly
//             at `start` (or whose body is announced empty);
//   Complete  the part file already holds the whole song: a 416 whose
//             "bytes */<length>" is `start`;
//   Restart   cut the part file to nothing and ask again from 0: a 206 of
//             another range, or without a readable range, and any other 416
//             (a length less or more than `start`, or none);
//   Fail      `error`, for any other status outside 200 to 299.
// `total` is the length the whole song must have at the end (0: unknown).
struct Plan {
  enum class Kind { Write, Append, Complete, Restart, Fail } kind = Kind::Fail;
  std::uint64_t total = 0;
  std::string error;
};
Plan plan_transfer(std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::uint64_t start);

// The failures of a service that keeps answering with other bytes than
// asked, after one fresh start.
inline constexpr const char* kWrongRange = "the service answered another range of the song than asked";
inline constexpr const char* kWrongLength = "the song arrived with another length than announced";

// Starts pending entries while fewer than three download, saves queue.json,
// sends "downloads", updates the dock and shows the batch notification when a
// batch has ended. Called without the list's lock held, from any thread.
// Throws std::logic_error("downloads") when the list's lock is poisoned.
void pump(const core::AppHandle& app);

// One transfer of `item` (its id and source) into its part file, then its
// audio file and cover. Blocks on the network: runs on the blocking pool.
Outcome run(const core::AppHandle& app, const Item& item, const std::shared_ptr<std::atomic<bool>>& cancel);

// Records the outcome of the transfer whose flag is `cancel`, then pumps. The
// outcome of a transfer that a newer one of the same id has replaced is
// dropped, and so is a failure after the transfer's own flag was set. When
// the entry was removed meanwhile, the files the transfer left are deleted.
void finish(const core::AppHandle& app, const std::string& id, const std::shared_ptr<std::atomic<bool>>& cancel,
            const Outcome& outcome);

// The dock badge (active entries) and progress bar (their mean progress),
// handed to the dock's own thread.
void show_activity(const core::AppHandle& app, const std::vector<Item>& items);

// ---- Commands and start-up ---------------------------------------------------

// The bodies of the download commands; the command table turns their results
// into the page's answers.
lorvane::Status downloads_add(const core::AppHandle& app, Downloads& downloads, const std::vector<NewItem>& items);
Result<std::vector<Item>> downloads_list(Downloads& downloads);
// downloads_list's answer as its text (list_text).
Result<std::shared_ptr<const std::string>> downloads_list_text(Downloads& downloads);
lorvane::Status downloads_pause(const core::AppHandle& app, Downloads& downloads,
                       const std::optional<std::vector<std::string>>& ids);
lorvane::Status downloads_resume(const core::AppHandle& app, Downloads& downloads,
                        const std::optional<std::vector<std::string>>& ids);
lorvane::Status downloads_remove(const core::AppHandle& app, Downloads& downloads,
                        const std::optional<std::vector<std::string>>& ids);

// Called once at start-up: removes what an export cut short by a crash left
// in the user's folder, renames mislabelled ".mp3" files by their content,
// reloads queue.json (a damaged one is kept aside under the first free name
// of queue.json.bad, queue.json.bad.1, queue.json.bad.2, ...), makes
// interrupted entries pending and pumps.
void start(const core::AppHandle& app);

// The program quits (first step): no transfer starts any more, and the
// running ones are told to stop; their entries are pending again, so that
// the next start resumes them from their part files. A save of the list is
// asked for.
void stop(const core::AppHandle& app);

// The program quits (last step, once the transfers' threads are joined):
// answers the commands sent so far and joins their thread, then writes the
// final list and joins the writer.
void close(const core::AppHandle& app);

// Cancels and forgets every download and deletes the files of the downloads
// folder except the queue file. Fails with the error text.
lorvane::Status remove_everything(const core::AppHandle& app);

// ---- Finished downloads -------------------------------------------------------

// The audio file of a completed download whose source (without its query), or
// "/api/mp3/" + id, equals `path` without its query; none otherwise. Never fails.
std::optional<std::filesystem::path> local_file(const core::AppHandle& app, const std::string& path);

// The saved cover picture of a download by its entry id (type "image/jpeg"
// when its type file is missing); none when there is no cover file.
std::optional<library::Art> local_art(const core::AppHandle& app, const std::string& id);

// Copies a completed download into the user's download directory under its
// export name; answers the path written. The copy goes through a temporary
// file beside it, so that a failed copy leaves an earlier one whole.
Result<std::filesystem::path> downloads_export(const core::AppHandle& app, Downloads& downloads, const std::string& id);

// Posts a system notification to the application's notification service
// without waiting; done answers null, or the service's error text, from the
// service's thread.
void notify(const core::AppHandle& app, const std::string& title, const std::string& body,
            std::function<void(lorvane::Status)> done);

}  // namespace lorvane::downloads
