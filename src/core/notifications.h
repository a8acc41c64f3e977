#pragma once

#include <functional>
#include <string>

namespace lorvane::core {

// The desktop's notification service as the subsystems see it: a managed
// state object of the application (registered under this type), with a
// thread of its own that talks to the desktop. Posting never waits.
//
// Threads: post() from any thread but the render path; `shown` runs on the
// service's own thread.
class Notifications {
 public:
  // Called once, from the service's thread, when the desktop has taken the
  // notification (an empty text) or with the reason it was not shown: the
  // desktop's error text, or a text of the service's own when the desktop
  // gave no answer within the service's time limit or the service stopped.
  using Shown = std::function<void(const std::string& error)>;

  virtual ~Notifications() = default;

  // Shows one notification with a title and a body; every other property
  // keeps the desktop's default. Any thread but the render path.
  virtual void post(std::string title, std::string body, Shown shown = {}) = 0;
};

}  // namespace lorvane::core
