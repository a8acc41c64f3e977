#pragma once

#include <cstdint>
#include <memory>

#include "core/app.h"

namespace lorvane::core {

// A per-call channel of the page: the command sends values on it for as long
// as the page load that made it lasts. Copyable; send from any thread.
//
// Threads: a copy goes to whichever thread works for the call; send() and
// open() from any thread but the render path.
class Channel {
 public:
  Channel(std::weak_ptr<App> app, std::uint64_t generation, std::uint64_t id)
      : app_(std::move(app)), generation_(generation), id_(id) {}

  // False once the page load that made the channel is gone (its value dropped).
  bool send(const Json& value) const {
    auto app = app_.lock();
    return app && app->frontend().send_channel(generation_, id_, value);
  }

  bool open() const {
    auto app = app_.lock();
    return app && app->frontend().generation() == generation_;
  }

  std::uint64_t id() const { return id_; }

 private:
  std::weak_ptr<App> app_;
  std::uint64_t generation_;
  std::uint64_t id_;
};

}  // namespace lorvane::core
