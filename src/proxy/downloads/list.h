#pragma once

// The list in memory and what the page's commands do to it: its guarded
// state, the text it is published as, the bodies of the list's commands,
// and the list's start-up, stop and close.
//
// Threads: the command bodies run on the service's commands thread (tests
// call them from theirs); they take the list's lock only to change the list
// in memory, never together with another lock of this folder nor across
// file I/O. start, stop and close run on the threads of the application's
// start and quit (never the page's); remove_everything on a runtime task.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/mutex.h"
#include "core/result.h"
#include "proxy/downloads/records.h"

namespace lorvane::proxy::downloads {

class Service;
struct WaitingList;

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
  // the text of a list that has not changed since it was made is shared
  // (text_of) rather than made again.
  std::uint64_t changes = 0;
  std::shared_ptr<const std::string> text;  // of `items` as they stood at `text_changes`
  std::uint64_t text_changes = 0;
  std::uint64_t texts_made = 0;  // texts of the list made so far
  // The event "downloads" asked of the events thread whose list that thread
  // has not taken yet (send_list); null when there is none.
  std::shared_ptr<WaitingList> waiting;
};

// The list as it stood at one change, taken under the list's lock so that
// its text is made without it: the text itself when it was already made,
// else a copy of the entries.
struct Snapshot {
  std::uint64_t changes = 0;
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const std::vector<Item>> items;  // when `text` is null
};
Snapshot snapshot(const Inner& inner);

// The text (queue_text) of `list`, made without the list's lock when it was
// not yet, and kept in `inner` unless a newer list's text already is: the
// event, the file and the answers of one list share one text. The list's
// lock is taken only to look for and keep the text.
std::shared_ptr<const std::string> text_of(Mutex<Inner>& inner, const Snapshot& list);
// The text of the list as it stands now; null when the list's lock is
// poisoned.
std::shared_ptr<const std::string> current_text(Mutex<Inner>& inner);

// An event "downloads" asked of the events thread: that thread sends the
// list as it stands when it comes to it, unless an answer asked meanwhile
// sealed the list as it stood then (seal).
struct WaitingList {
  std::optional<Snapshot> sealed;
};

// Sends the list as the event "downloads" once the events thread comes to
// it, its text made there of the list as it stands then: the changes that
// come while the event waits go out with it, in one text. Without the list's
// lock held.
void send_list(core::Frontend& frontend, Service& downloads);
// Under the list's lock, right before an answer is asked of the writer (under
// the same hold): the event waiting before the answer keeps the list as it
// stands now, so that no change made after the answer was asked (by the
// next command) reaches the page before it.
void seal(Inner& inner);

// The ids a command names: all entries when none.
using Ids = std::optional<std::vector<std::string>>;

// The bodies of the download commands; the service answers their results.
Status downloads_add(const core::AppHandle& app, Service& downloads, const std::vector<NewItem>& items);
Result<std::vector<Item>> downloads_list(Service& downloads);
// downloads_list's answer as its text (current_text).
Result<std::shared_ptr<const std::string>> downloads_list_text(Service& downloads);
Status downloads_pause(const core::AppHandle& app, Service& downloads, const Ids& ids);
Status downloads_resume(const core::AppHandle& app, Service& downloads, const Ids& ids);
Status downloads_remove(const core::AppHandle& app, Service& downloads, const Ids& ids);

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
// final list and joins the writer's threads.
void close(const core::AppHandle& app);

// Cancels and forgets every download and deletes the files of the downloads
// folder except the queue file. Fails with the error text.
Status remove_everything(const core::AppHandle& app);

}  // namespace lorvane::proxy::downloads
