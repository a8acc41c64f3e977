#pragma once

// The desktop's notification service on a Linux desktop: the Notify method of
// org.freedesktop.Notifications on the session bus, called without waiting
// from a thread of the service's own. A desktop that owns the name but never
// answers costs one time limit per notification, on that thread alone.
//
// Threads: post() from any thread but the render path; stop() from any
// thread but the service's own and the page's (it joins). The bus, its calls
// and their answers belong to the service's thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "core/notifications.h"
#include "core/worker.h"

namespace lorvane::proxy::notifications {

// The answer given when the desktop did not answer within the time limit.
inline constexpr const char* kNoAnswer = "the notification service did not answer";
// The answer given to what is still waiting when the service stops.
inline constexpr const char* kStopped = "the notification service has stopped";

class Service final : public core::Notifications {
 public:
  // limit: how long the desktop has to answer one notification.
  explicit Service(std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void post(std::string title, std::string body, Shown shown = {}) override;

  // Gives up what is in flight, answers what is waiting with kStopped and
  // joins the thread; later posts answer kStopped at once. Idempotent.
  void stop();

 private:
  // A notification to show.
  struct Notify {
    std::string title;
    std::string body;
    Shown shown;
  };
  // The last message: the calls still in flight end and the bus is closed.
  struct Close {};
  using Message = std::variant<std::monostate, Notify, Close>;
  struct Bus;

  void handle(Message& message);
  void on_notify(Notify& notify);
  void on_close(Close& close);

  std::unique_ptr<Bus> bus_;  // used by the service's thread alone, but for waking it
  std::mutex posting_;        // a post and stop() one after the other
  bool stopping_ = false;
  core::Worker<Message> inbox_;  // last: its thread starts once the rest is built
};

}  // namespace lorvane::proxy::notifications
