#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// The order of what passes between the program and the page, kept on the
// main thread while the work itself happens elsewhere.
//
// Threads: the main thread only, for every type here; what other threads
// have for the page reaches them through on_main (page_text.h).

namespace lorvane::shell {

// The page's calls in the order they came. Each is numbered as it arrives;
// its text is read elsewhere, and its step runs here once every step before
// it has run. A command's step also waits until the services it needs are
// made at start-up; nothing waits for that but the steps.
class CallOrder {
 public:
  struct Step {
    bool needs_services;  // a command; else a step of the shell's own
    std::function<void()> run;
  };

  // The number of the next call or step.
  std::uint64_t arrive() { return arrived_++; }

  // Step `number` may run once those before it have: runs every step now due.
  void put(std::uint64_t number, Step step) {
    steps_.emplace(number, std::move(step));
    run_due();
  }

  // The services are made: the commands waiting for them run.
  void services_ready() {
    services_ = true;
    run_due();
  }
  bool services() const { return services_; }

 private:
  void run_due() {
    for (;;) {
      auto it = steps_.find(due_);
      if (it == steps_.end() || (it->second.needs_services && !services_)) return;
      auto run = std::move(it->second.run);
      steps_.erase(it);
      ++due_;
      run();
    }
  }

  bool services_ = false;
  std::uint64_t arrived_ = 0;
  std::uint64_t due_ = 0;
  std::map<std::uint64_t, Step> steps_;
};

// An event whose every value replaces the one before (the downloads list):
// while the page has not read the last one sent, a newer one waits in place
// of the one that waited before. After reading one the page rests as long as
// the reading took, up to kLongestRest, before the next goes: a long list's
// reading and drawing stops the page's thread, which between two of them has
// its own work to do; the newest list still always reaches it. An answer
// that must follow the kept list waits with it. Each page load starts
// afresh.
class NewestOnly {
 public:
  using Text = std::shared_ptr<std::string>;
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kLongestRest = std::chrono::seconds(1);

  struct Offered {
    Text send;     // to send now
    Text dropped;  // the one it replaced, never sent
  };

  // A new value of the event, at `now`.
  Offered offer(Text script, Clock::time_point now) {
    if (in_flight_ == 0 && now >= rest_until_) {
      ++in_flight_;
      sent_at_ = now;
      return {std::move(script), nullptr};
    }
    return {nullptr, std::exchange(kept_, std::move(script))};
  }

  // The page has read, by `now`, a value sent during page load `epoch`: the
  // kept one, if any, is to be sent now, or once the page's rest is over
  // (rested).
  Text taken(std::uint64_t epoch, Clock::time_point now) {
    if (epoch != epoch_) return nullptr;
    if (in_flight_ > 0) --in_flight_;
    if (in_flight_ > 0) return nullptr;
    rest_until_ = now + std::min(now - sent_at_, kLongestRest);
    // Answers wait behind the kept value: it goes without the rest.
    if (waiting_) return release(now);
    return rested(now);
  }

  // When the kept value waits only for the page's rest: the time it ends.
  std::optional<Clock::time_point> resting() const {
    if (!kept_ || in_flight_ > 0) return std::nullopt;
    return rest_until_;
  }

  // The kept value, if its time to be sent has come by `now`.
  Text rested(Clock::time_point now) {
    if (in_flight_ > 0 || now < rest_until_) return nullptr;
    return release(now);
  }

  // An answer that must come after the kept value (the list of the change
  // its command made) is ready: the kept value to send before it, or that it
  // waits. While the page still reads a value sent before, the kept one waits
  // for it as ever (a newer one may yet take its place) and the answer waits
  // behind it, with those already waiting: the page is never handed value
  // after value faster than it reads them.
  struct Follow {
    Text send;  // to send now, before the answer
    bool wait;  // the answer waits until followers_go()
  };
  Follow follow(Clock::time_point now) {
    if (waiting_ || (kept_ && in_flight_ > 0)) {
      waiting_ = true;
      return {nullptr, true};
    }
    return {release(now), false};
  }

  // Whether the answers that wait may go now: the value they follow has been
  // sent. They wait no more.
  bool followers_go() {
    if (!waiting_ || kept_) return false;
    waiting_ = false;
    return true;
  }

  // A page load starts: what was sent before is no longer waited for.
  Text new_page(Clock::time_point now) {
    ++epoch_;
    in_flight_ = 0;
    rest_until_ = {};
    return release(now);
  }

  std::uint64_t epoch() const { return epoch_; }

 private:
  Text release(Clock::time_point now) {
    if (!kept_) return nullptr;
    ++in_flight_;
    sent_at_ = now;
    return std::exchange(kept_, nullptr);
  }

  std::uint64_t epoch_ = 0;
  int in_flight_ = 0;
  bool waiting_ = false;  // answers wait for the kept value to be sent
  Clock::time_point sent_at_{};
  Clock::time_point rest_until_{};
  Text kept_;
};

// Channel messages held back to go to the page together, in one script, in
// the order they came: the meter reports come about 30 times a second, and
// each script the page runs costs both processes far more than the few
// values in it. Messages held for a page that has been replaced since are
// never sent.
class ChannelBatch {
 public:
  // Holds one message of channel `id` for page load `generation`; `value` is
  // its JSON text. Whether it is the first one held (a send is to be
  // arranged).
  bool add(std::uint64_t generation, std::uint64_t id, const std::string& value) {
    if (generation != generation_) held_.clear();
    generation_ = generation;
    const bool first = held_.empty();
    held_ += "window.__lorvane.channel(" + std::to_string(id) + "," + value + ");";
    return first;
  }

  // The script that delivers what is held, if it was held for page load
  // `current`; empty when nothing is. Nothing is held afterwards.
  std::string take(std::uint64_t current) {
    std::string held = std::exchange(held_, std::string());
    if (held.empty() || current != generation_) return {};
    return "if(window.__lorvane){" + held + "}";
  }

 private:
  std::uint64_t generation_ = 0;
  std::string held_;
};

}  // namespace lorvane::shell
