#pragma once

// What the downloads show outside the window on a Linux desktop: the dock
// entry's badge and progress bar (the launcher-entry signal on the session
// bus). It needs a D-Bus session; without one it fails quietly and nothing
// else is affected. Notifications go through the application's notification
// service (core/notifications.h).
//
// Threads: Dock::show from any thread but the render path; the bus is
// touched only on the dock's own thread.

#include <cstdint>
#include <optional>
#include <string>

#include "core/worker.h"

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;

namespace lorvane::proxy::downloads {

// The desktop entry the dock knows the application by.
inline constexpr const char* kDesktopEntry = "application://app.lorvane.desktop.desktop";
// Where the launcher-entry signal comes from.
inline constexpr const char* kLauncherPath = "/app/lorvane/desktop/LauncherEntry";

// The dock entry of the application. Its updates are sent from a thread of
// its own, in the order asked, so that no caller waits for the session bus
// (connecting to it takes round trips to the bus, and a bus that does not
// answer would hold the caller for as long as it stays silent). The bus is
// asked for once, on that thread, on a connection of the dock's own.
class Dock {
 public:
  Dock();
  // A connection attempt in flight is given up; the thread is joined.
  ~Dock();
  Dock(const Dock&) = delete;
  Dock& operator=(const Dock&) = delete;

  // The badge shows `count` (hidden when none); the progress bar shows
  // `percent` of 100 (hidden when none). Failures are ignored. Any thread
  // but the render path; never waits.
  void show(std::optional<std::uint64_t> count, std::optional<std::uint32_t> percent);

 private:
  struct Update {
    std::optional<std::uint64_t> count;
    std::optional<std::uint32_t> percent;
  };
  void send(const Update& update);

  GCancellable* cancel_;
  // Touched only on the dock's thread.
  bool asked_ = false;
  GDBusConnection* bus_ = nullptr;
  core::Worker<Update> worker_;  // last: starts once the rest is built
};

}  // namespace lorvane::proxy::downloads
