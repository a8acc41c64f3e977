#pragma once

// An in-process MIDI system for tests and benchmarks: the ports it lists are
// declared by the test, messages are delivered to open inputs on the test's
// own thread (as the library's MIDI thread would), and sends are recorded.
// Faults can be switched on: clients that cannot be made, connections the
// system refuses, sends it rejects, watches it refuses.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "deck/midi/backend.h"

namespace lorvane::testing {

class MidiSystem : public deck::midi::Backend {
 public:
  struct Faults {
    std::optional<std::string> client_error;   // every new client fails with it
    std::optional<std::string> connect_error;  // every connection fails with it
    bool reject_sends = false;                 // every send fails
    std::optional<std::string> watch_error;    // every new watch fails with it
    std::chrono::milliseconds client_delay{0};  // every new client takes this long
    std::function<void()> before_client;        // called before each new client is made, on the caller's thread
  };

  MidiSystem();

  // The system's ports in its order; none: a port whose name cannot be read.
  // A port whose place in the list now holds another name (or none) is gone:
  // its connections go dead, as the system's would. Watches hear of every
  // call, on this thread.
  void set_inputs(std::vector<std::optional<std::string>> names);
  void set_outputs(std::vector<std::optional<std::string>> names);
  void set_faults(Faults faults);

  // Delivers one message to every open connection of the input at `index`
  // of the current list, on this thread. Answers how many received it.
  std::size_t deliver(std::size_t index, const deck::midi::Bytes& bytes);
  // What was sent to the output at `index`, in order.
  std::vector<deck::midi::Bytes> sent(std::size_t index) const;

  int clients_made() const;
  std::size_t open_inputs() const;
  std::size_t open_outputs() const;

  lorvane::Result<std::unique_ptr<deck::midi::InputClient>> input_client() override;
  lorvane::Result<std::unique_ptr<deck::midi::OutputClient>> output_client() override;
  lorvane::Result<std::unique_ptr<deck::midi::Watch>> watch(deck::midi::Changed changed) override;
  // Open watches.
  std::size_t watches() const;
  // Watches asked for, refused ones included.
  int watches_asked() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace lorvane::testing
