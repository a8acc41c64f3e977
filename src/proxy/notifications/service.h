#pragma once

// The desktop's notification service on a Linux desktop: the Notify method of
// org.freedesktop.Notifications on the session bus, called without waiting
// from a thread of the service's own. A desktop that owns the name but never
// answers costs one time limit per notification, on that thread alone.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/notifications.h"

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
  // joins the thread; later posts answer kStopped at once. Any thread but
  // the service's own; idempotent.
  void stop();

 private:
  struct Request {
    std::string title;
    std::string body;
    Shown shown;
  };
  struct Worker;

  std::mutex mutex_;  // the inbox and the flag
  std::deque<Request> inbox_;
  bool stopping_ = false;
  std::unique_ptr<Worker> worker_;  // used by its thread alone, but for waking it
  std::thread thread_;
  std::mutex joining_;  // one stop() joins
};

}  // namespace lorvane::proxy::notifications
