#pragma once

// What the downloads show outside the window on a Linux desktop: the dock
// entry's badge and progress bar (the launcher-entry signal on the session
// bus). It needs a D-Bus session; without one it fails quietly and nothing
// else is affected. Any thread. Notifications go through the application's
// notification service (core/notifications.h).

#include <cstdint>
#include <optional>
#include <string>

namespace lorvane::downloads::desktop {

// The dock entry of the application: the badge shows `count` (hidden when
// none); the progress bar shows `percent` of 100 (hidden when none). Failures
// are ignored.
void show_dock(std::optional<std::uint64_t> count, std::optional<std::uint32_t> percent);

// The desktop entry the dock knows the application by.
inline constexpr const char* kDesktopEntry = "application://app.lorvane.desktop.desktop";
// Where the launcher-entry signal comes from.
inline constexpr const char* kLauncherPath = "/app/lorvane/desktop/LauncherEntry";

}  // namespace lorvane::downloads::desktop
