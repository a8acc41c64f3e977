#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

// One running copy of the program per user, with or without a session bus.
// The first copy holds a lock file in the user's runtime folder and listens
// on a unix socket beside it; a later launch finds the lock taken, asks the
// first copy through the socket to show its window, and ends.
//
//   auto instance = InstanceLock::acquire(folder);
//   if (!instance) { bool shown = ask_to_show(folder); ... exit }
//   instance->listen(show_window);   // on the main thread, inside the loop
//
// Threads: acquire and ask_to_show on the main thread before the event loop;
// the listener answers on the main loop without ever waiting for a peer.

namespace lorvane::shell {

class InstanceLock {
 public:
  // Takes the lock file "instance.lock" in `folder` (made, owner only, when
  // missing). None when another copy holds it. A folder that cannot be made
  // or a lock that cannot be taken for another reason gives a lock that
  // guards nothing, so that the program still starts.
  static std::optional<InstanceLock> acquire(const std::filesystem::path& folder);

  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  // Listens on "instance.sock" beside the lock; each later launch that asks
  // calls `show` on the main loop. Without a usable socket, nothing listens.
  void listen(std::function<void()> show);

 private:
  struct State;
  explicit InstanceLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Asks the copy that holds the lock in `folder` to show its window; true
// when it answered within two seconds.
bool ask_to_show(const std::filesystem::path& folder);

}  // namespace lorvane::shell
