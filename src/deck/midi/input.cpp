#include "deck/midi/input.h"
#include "core/page_thread.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>

namespace lorvane::deck::midi {

namespace {

// The forwarding thread wakes this often while nothing comes, and waits this
// long after the first arrival, so that what comes together travels
// together.
constexpr auto kIdleWait = std::chrono::milliseconds(200);
constexpr auto kGather = std::chrono::milliseconds(2);

}  // namespace

void Outbox::put(std::uint64_t number, const std::uint8_t* bytes, std::size_t size) {
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    messages.emplace_back(number, Bytes(bytes, bytes + size));
  }
  arrived.notify_one();
}

void Outbox::end() {
  std::vector<std::pair<std::uint64_t, Bytes>> dropped;
  {
    std::lock_guard lock(mutex);
    ended = true;
    dropped.swap(messages);
  }
}

void Framer::start_sysex() {
  in_sysex_ = true;
  sysex_size_ = 0;
  sysex_.clear();
  keep(0xF0);
}

void Framer::keep(std::uint8_t byte) {
  ++sysex_size_;
  if (sysex_size_ <= kLongestMessage) sysex_.push_back(byte);
}

bool Framer::end_sysex() {
  in_sysex_ = false;
  if (sysex_size_ <= kLongestMessage) return true;
  log_too_long(sysex_size_);
  sysex_.clear();
  sysex_.shrink_to_fit();
  return false;
}

void log_too_long(std::size_t size) {
  std::fprintf(stderr, "[midi] a message of %zu bytes was dropped: longer than %zu bytes\n", size, kLongestMessage);
}

void InputContext::deliver(const std::uint8_t* bytes, std::size_t size) noexcept {
  try {
    framer.feed(bytes, size, [this](const std::uint8_t* message, std::size_t length) { receive(message, length); });
  } catch (...) {
    // No memory for the open system exclusive message: it is given up, and
    // the next status byte starts afresh.
    framer = Framer();
  }
}

void InputContext::receive(const std::uint8_t* bytes, std::size_t size) noexcept {
  const std::uint64_t number = messages->fetch_add(1) + 1;
  try {
    std::optional<Resolved> resolved;
    double jog_ticks = desk::kDefaultJogTicks;
    {
      auto mapping = routes->lock();
      if (!mapping.poisoned()) {
        resolved = resolve(*mapping, bytes, size);
        jog_ticks = mapping->jog_ticks;
      }
    }
    if (resolved) {
      desk::Surroundings around;
      around.positions = {meters->decks[0].position_now(), meters->decks[1].position_now()};
      around.jog_ticks = jog_ticks;
      auto d = desk->lock();
      if (!d.poisoned()) {
        auto commands = d->hardware(number, resolved->action, around, resolved->value);
        if (!commands.empty()) {
          auto e = engine->lock();
          if (!e.poisoned()) {
            // A full ring loses that command only.
            for (auto& command : commands) (void)(*e)->send(std::move(command));
          }
        }
      }
    }
  } catch (...) {
    // Whatever failed (the lock it failed under is poisoned now), the page
    // still hears of the message.
  }
  try {
    outbox->put(number, bytes, size);
  } catch (...) {
    // No memory for the copy: the page misses this message only.
  }
}

void stop_forwarding(Outbox& outbox, std::atomic<bool>& stop) {
  {
    // Under the outbox's lock, so that the thread cannot miss it between its
    // look at the flag and its wait.
    std::lock_guard lock(outbox.mutex);
    stop.store(true);
  }
  outbox.arrived.notify_all();
}

bool start_forwarding(core::ThreadGroup& owner, std::shared_ptr<Outbox> outbox, std::shared_ptr<std::atomic<bool>> stop,
                      BatchSink send) {
  return owner.start([outbox = std::move(outbox), stop = std::move(stop), send = std::move(send)] {
    pthread_setname_np(pthread_self(), "lorvane-midi-in");
    try {
      for (;;) {
        std::unique_lock lock(outbox->mutex);
        outbox->arrived.wait_for(lock, kIdleWait, [&] { return stop->load() || !outbox->messages.empty(); });
        // What arrived before the stop still goes out, as one last batch.
        if (outbox->messages.empty()) {
          if (stop->load()) break;
          continue;
        }
        lock.unlock();
        core::sleep_for(kGather);
        lock.lock();
        auto taken = std::move(outbox->messages);
        outbox->messages.clear();
        lock.unlock();
        if (!send(batch_json(taken))) break;
      }
    } catch (...) {
      // A batch that cannot be made ends the forwarding like one that cannot
      // be sent.
    }
    outbox->end();
  });
}

}  // namespace lorvane::deck::midi
