#pragma once

// One open controller input: the callback that numbers each message, maps it
// through the input's mapping and the desk to mixer commands and queues them
// at once, and the forwarding thread that passes every raw message with its
// number to the page in small batches.
//
//   library's MIDI thread: receive() ── desk ── engine ring ── render thread
//                               └── Outbox ── "lorvane-midi-in" ── onMessage
//
// Threads: receive() on the library's MIDI thread; the forwarding thread on
// its own, owned by the MIDI state, which joins it. Locks: the mapping alone, then the desk and inside it the engine,
// then the outbox alone.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/mixer/meters.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/worker.h"
#include "deck/commands/state.h"
#include "deck/desk/routes.h"
#include "deck/midi/backend.h"

namespace lorvane::deck::midi {

// A controller mapping shared by midi_route and the callback of its input.
using SharedRoutes = std::shared_ptr<Mutex<desk::Routes>>;

// A controller message resolved by a mapping: the action and its value.
struct Resolved {
  desk::Action action;
  double value = 0.0;
};

// Resolves one message of `size` bytes through `routes` (recording the high
// byte of a 14-bit pair in routes.held). None for messages that map to
// nothing: fewer than 2 bytes, other statuses than note-on, note-off and
// control change, unbound notes, button releases, pad notes outside the pad
// groups.
std::optional<Resolved> resolve(desk::Routes& routes, const std::uint8_t* bytes, std::size_t size);

// The messages waiting for the forwarding thread, in arrival order.
struct Outbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::uint64_t, Bytes>> messages;
  // Set when the forwarding thread has ended: nothing is kept any more.
  bool ended = false;

  // Keeps one message for the forwarding thread and wakes it; drops it once
  // the thread has ended, so that nothing piles up.
  void put(std::uint64_t number, const std::uint8_t* bytes, std::size_t size);
  // Marks the thread's end and lets go of what waits.
  void end();
};

// [[number,[bytes...]],...], in arrival order.
Json batch_json(const std::vector<std::pair<std::uint64_t, Bytes>>& messages);

// The longest message passed on to the page, a system exclusive one
// included; longer ones are dropped with a log line.
inline constexpr std::size_t kLongestMessage = 64 * 1024;

// Cuts what an input delivers into whole messages. A system exclusive
// message may come in pieces; it ends at its F7 or, left open, at the next
// status byte that is not real-time, which begins a message of its own.
// Real-time bytes inside it come out as messages at once. Outside one, the
// rest of a delivery is one message, as the library gave it.
class Framer {
 public:
  // Calls `emit(bytes, size)` with each message completed by this delivery,
  // in order; a message longer than kLongestMessage is logged, not emitted.
  // May throw std::bad_alloc; what was emitted stays emitted.
  template <class Emit>
  void feed(const std::uint8_t* bytes, std::size_t size, Emit&& emit);

 private:
  void start_sysex();
  void keep(std::uint8_t byte);
  // Ends the open system exclusive message; true with it in sysex_ when it
  // may be emitted.
  bool end_sysex();

  bool in_sysex_ = false;
  std::size_t sysex_size_ = 0;  // counted past what is kept
  Bytes sysex_;
};

// Logs a message dropped for its length.
void log_too_long(std::size_t size);

template <class Emit>
void Framer::feed(const std::uint8_t* bytes, std::size_t size, Emit&& emit) {
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t b = bytes[i];
    if (in_sysex_) {
      if (b >= 0xF8) {
        emit(bytes + i, 1);
        ++i;
      } else if (b == 0xF7) {
        keep(b);
        ++i;
        if (end_sysex()) emit(sysex_.data(), sysex_.size());
      } else if (b & 0x80) {
        // Left open: it ends here, and this byte starts the next message.
        if (end_sysex()) emit(sysex_.data(), sysex_.size());
      } else {
        keep(b);
        ++i;
      }
      continue;
    }
    if (b == 0xF0) {
      start_sysex();
      ++i;
      continue;
    }
    // The rest of the delivery is one message, as the library gave it.
    if (size - i > kLongestMessage) {
      log_too_long(size - i);
    } else {
      emit(bytes + i, size - i);
    }
    break;
  }
}

// What the callback of one input holds.
struct InputContext {
  SharedRoutes routes;
  std::shared_ptr<audio::mixer::Meters> meters;
  std::shared_ptr<Mutex<desk::Desk>> desk;
  std::shared_ptr<commands::EngineLock> engine;
  std::shared_ptr<Outbox> outbox;
  // The count of messages of every input of the owner's, which numbers each
  // one; owned by the MIDI state, which outlives the input's connection.
  std::atomic<std::uint64_t>* messages = nullptr;

  Framer framer;

  // One delivery of the library, on its MIDI thread: cut into messages, each
  // received. Never throws: what cannot be done for want of memory is left
  // out, the rest goes on.
  void deliver(const std::uint8_t* bytes, std::size_t size) noexcept;
  // One incoming message. Never throws.
  void receive(const std::uint8_t* bytes, std::size_t size) noexcept;
};

// Sends one batch to the page; false when it cannot be sent.
using BatchSink = std::function<bool(const Json& batch)>;

// Sets `stop` and wakes the forwarding thread of `outbox`, which then sends
// what had arrived, if anything, and ends.
void stop_forwarding(Outbox& outbox, std::atomic<bool>& stop);

// Starts the forwarding thread "lorvane-midi-in" as one of `owner`'s
// threads. It ends once stop_forwarding() was called, or when a batch cannot
// be sent; messages put after its end are dropped. False when the thread cannot be started (the owner has been
// stopped, or the system has no thread to give).
bool start_forwarding(core::ThreadGroup& owner, std::shared_ptr<Outbox> outbox, std::shared_ptr<std::atomic<bool>> stop,
                      BatchSink send);

}  // namespace lorvane::deck::midi
