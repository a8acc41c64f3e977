#pragma once

// The pump, which starts transfers (at most three at once) and publishes the
// list, and the transfer task, which fetches one song into its part file and
// names the finished file by its content.
//
// Threads: pump, finish and show_activity run on any thread but the render
// path and the page's, without the list's lock held; run() blocks on the
// network, on the runtime's blocking pool. PartFiles is shared by the
// transfers: its own lock, held only briefly.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/app.h"
#include "proxy/downloads/records.h"

namespace lorvane::proxy::downloads {

inline constexpr std::size_t kMaxRunning = 3;

// Part files being written, so that a second transfer of one file waits
// until the first has let go of it.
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
// batch has ended. Throws std::logic_error("downloads") when the list's lock
// is poisoned.
void pump(const core::AppHandle& app);

// One transfer of `item` (its id and source) into its part file, then its
// audio file and cover.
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

}  // namespace lorvane::proxy::downloads
