/*
 * Reads the stamps and tags of a sorted file list on up to kMostThreads worker threads, while the
 * scan thread takes the results one position at a time in list order. Workers and take() both
 * claim a position by advancing next_ with a compare-exchange, so exactly one side calls look()
 * for it. The worker then sets ready_ for the scan, which waits on done_ only when the result is
 * not ready yet. Ahead of the workers, hint_up_to opens unrecorded files, asks the kernel to
 * prefetch them, and parks each descriptor in fds_ for look() to reuse.
 */
#include "library/look_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "library/file_stream.h"
#include "library/tags.h"

namespace lorvane::library {

LookAhead::LookAhead(const std::vector<std::string>& files, const std::vector<std::string>& texts,
                     const std::unordered_map<std::string, FileStamp>& recorded)
    : files_(files),
      texts_(texts),
      recorded_(recorded),
      looked_(files.size()),
      ready_(std::make_unique<std::atomic<bool>[]>(files.size())),
      fds_(std::make_unique<std::atomic<int>[]>(files.size())),
      stamps_(files.size()) {
  // kNone lets a hint's compare-exchange publish its descriptor, and tells look() to open the file
  // itself.
  for (std::size_t i = 0; i < files.size(); ++i) fds_[i].store(kNone, std::memory_order_relaxed);
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  // With 8 cores and 1000 files, min(8, 4, 1000) gives 4 threads; with 2 files, only 2.
  const std::size_t wanted = std::min<std::size_t>({cores, kMostThreads, files.size()});
  try {
    for (std::size_t i = 0; i < wanted; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer threads, or none: take() looks at the files nobody has started.
  }
}

LookAhead::~LookAhead() {
  stop_.store(true);
  {
    // Taking and dropping the mutex means a worker that checked its wait predicate before stop_
    // was set is already waiting, so notify_all reaches it.
    std::lock_guard guard(mutex_);
  }
  room_.notify_all();
  for (auto& thread : threads_) thread.join();
  // Descriptors opened by hints for files never looked at are still held here; kTaken (-2) is
  // skipped.
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const int left = fds_[i].load();
    if (left >= 0) ::close(left);
  }
}

Looked LookAhead::take(std::size_t pos) {
  taken_.store(pos + 1);
  // Sleepers wake only when next_ + kSlack < taken_ + kReadAhead: with next_ at 356, that first
  // holds at pos 132 (388 < 389).
  if (sleeping_.load() > 0 && next_.load() + kSlack < pos + 1 + kReadAhead) {
    std::lock_guard guard(mutex_);
    room_.notify_all();
  }
  std::size_t unstarted = pos;
  // Earlier positions were all taken, so next_ >= pos: it equals pos only when nobody has started
  // this file, and then the scan claims it.
  if (!ready_[pos].load() && next_.compare_exchange_strong(unstarted, pos + 1)) {
    looked_[pos] = look(pos);
  } else if (!ready_[pos].load()) {
    std::unique_lock lock(mutex_);
    // waiting_ is set before the predicate is checked, so a worker that sets ready_ afterwards
    // sees waiting_ and notifies under the mutex.
    waiting_.store(true);
    done_.wait(lock, [&] { return ready_[pos].load(); });
    waiting_.store(false);
  }
  Looked result = std::move(looked_[pos]);
  if (result.failure) std::rethrow_exception(result.failure);
  return result;
}

Looked LookAhead::look(std::size_t pos) {
  Looked result;
  try {
    const std::string& file = files_[pos];
    if (recorded_.find(texts_[pos]) == recorded_.end()) {
      // New to the library: opened once (or by its hint) and read through
      // the same descriptor, whose metadata gives the stamp.
      Opened opened;
      // The exchange claims a hinted descriptor and leaves kTaken, so a hint arriving later closes
      // its own.
      opened.fd = fds_[pos].exchange(kTaken);
      if (opened.fd >= 0) opened.stamp = stamps_[pos];
      else opened = open_new(file);
      // An open failure or a non-regular file falls through to the lookup by name below.
      if (opened.fd >= 0) {
        result.stamp = opened.stamp;
        result.row =
            ScanRow{local_id(file), &texts_[pos], read_tags(opened.fd, opened.stamp.size, file), opened.stamp};
        return result;
      }
    }
    result.stamp = file_stamp(file);
    const auto known = recorded_.find(texts_[pos]);
    // A file that falls through while new has no recorded entry, so it always gets a row.
    const bool unchanged = known != recorded_.end() && known->second.size == result.stamp.size &&
                           known->second.modified == result.stamp.modified;
    if (!unchanged) result.row = ScanRow{local_id(file), &texts_[pos], read_tags(file), result.stamp};
  } catch (...) {
    // The failure is carried to the scan thread, where take() rethrows it.
    result.failure = std::current_exception();
  }
  return result;
}

LookAhead::Opened LookAhead::open_new(const std::string& file) {
  const int fd = open_regular(file);
  if (fd < 0) return {};
  struct stat st;
  // The stamp comes from the descriptor that will be read, not from the name.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, stamp_of(st)};
}

void LookAhead::hint_up_to(std::size_t end) {
  end = std::min(end, files_.size());
  for (std::size_t at = hinted_.load(); at < end;) {
    // A failed compare-exchange reloads at, so each position is hinted by exactly one thread.
    if (!hinted_.compare_exchange_weak(at, at + 1)) continue;
    if (recorded_.find(texts_[at]) == recorded_.end()) hint(at);
    at = hinted_.load();
  }
}

void LookAhead::hint(std::size_t pos) {
  Opened opened = open_new(files_[pos]);
  if (opened.fd < 0) return;
  const off_t size = opened.stamp.size;
  ::posix_fadvise(opened.fd, 0, kHintHead, POSIX_FADV_WILLNEED);
  // The tail is asked for only beyond 192 KiB: a 1 MiB file also prefetches from 960 KiB.
  if (size > kHintHead + kHintTail) ::posix_fadvise(opened.fd, size - kHintTail, kHintTail, POSIX_FADV_WILLNEED);
  // Written before the descriptor is published below, so look() sees the stamp once it gets the
  // fd.
  stamps_[pos] = opened.stamp;
  int expected = kNone;
  if (!fds_[pos].compare_exchange_strong(expected, opened.fd)) ::close(opened.fd);  // already looked at
}

void LookAhead::work() {
  for (;;) {
    std::size_t pos = next_.load();
    if (stop_.load() || pos >= files_.size()) return;
    hint_up_to(pos + kHintAhead);
    if (!has_room(pos)) {
      std::unique_lock lock(mutex_);
      sleeping_.fetch_add(1);
      // The slack keeps sleepers asleep until 32 positions of room have opened up.
      room_.wait(lock, [&] {
        const std::size_t at = next_.load();
        return stop_.load() || at >= files_.size() || at + kSlack < taken_.load() + kReadAhead;
      });
      sleeping_.fetch_sub(1);
      continue;
    }
    if (!next_.compare_exchange_weak(pos, pos + 1)) continue;
    looked_[pos] = look(pos);
    ready_[pos].store(true);
    // The mutex is locked only when the scan is waiting.
    if (waiting_.load()) {
      std::lock_guard guard(mutex_);
      done_.notify_one();
    }
  }
}

}  // namespace lorvane::library
