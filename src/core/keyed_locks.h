#pragma once

// One mutex per key (a folder, a file name): whoever asks for a key while
// someone still holds its mutex gets that same mutex, so that two jobs on one
// folder or file take turns. A key's entry goes once no one holds its mutex.
//
//   core::KeyedLocks locks;
//   auto dir_lock = locks.of(dir.string());
//   std::lock_guard writing(*dir_lock);
//
// Threads: any but the render path.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lorvane::core {

class KeyedLocks {
 public:
  // The mutex of `key`, made when no one holds one.
  std::shared_ptr<std::mutex> of(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
    auto& slot = locks_[key];
    auto held = slot.lock();
    if (!held) {
      held = std::make_shared<std::mutex>();
      slot = held;
    }
    return held;
  }

  // Keys whose entries are kept (held, or not yet swept by the next of()).
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return locks_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

}  // namespace lorvane::core
