#pragma once

// What the MIDI support needs of the system's MIDI library: clients that
// list the input or output ports and connect one of them, input connections
// that deliver whole messages to a receiver, and output connections that send
// bytes, and a watch that tells when ports come or go. The program uses the
// RtMidi adapter (ALSA sequencer, or JACK when LORVANE_MIDI_API is "jack"),
// with inputs and watches of its own on JACK; tests use an in-process backend
// of their own.
//
// Threads: clients and connections are made and dropped on a control thread;
// a receiver runs on the library's own MIDI thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace lorvane::deck::midi {

using Bytes = std::vector<std::uint8_t>;

// The client name the system shows for this program, and its connections.
inline constexpr const char* kClientName = "Lorvane";
inline constexpr const char* kInputConnection = "lorvane-in";
inline constexpr const char* kOutputConnection = "lorvane-out";

// Called on the library's MIDI thread with what arrives, sysex, clock and
// active sensing included: one whole message at a time, except that a sysex
// message may come in pieces, or joined with the message that ended it.
using Receiver = std::function<void(const std::uint8_t* bytes, std::size_t size)>;

// One port as a client lists it: its name with the system's changing numbers
// left out (none when the name cannot be read), and the handle to connect it.
struct ListedPort {
  std::optional<std::string> name;
  std::size_t handle = 0;
};

// An open input. Dropping it closes it: once the destructor has returned, its
// receiver runs no more and has been released.
class Input {
 public:
  virtual ~Input() = default;
};

// An open output. Dropping it closes it.
class Output {
 public:
  virtual ~Output() = default;
  // Sends one message as given; the library's error text when the system
  // rejects it.
  virtual lorvane::Status send(const Bytes& bytes) = 0;
};

// A client that lists input ports (sources) and connects one; this
// program's own ports are never listed.
class InputClient {
 public:
  virtual ~InputClient() = default;
  virtual std::vector<ListedPort> ports() = 0;
  // Connects the port of `handle` as "lorvane-in" and delivers its messages
  // to `receive`. Uses the client up. The library's connection error text on
  // failure.
  virtual lorvane::Result<std::unique_ptr<Input>> connect(std::size_t handle, Receiver receive) = 0;
};

// A client that lists output ports (destinations) and connects one.
class OutputClient {
 public:
  virtual ~OutputClient() = default;
  virtual std::vector<ListedPort> ports() = 0;
  // Connects the port of `handle` as "lorvane-out". Uses the client up.
  virtual lorvane::Result<std::unique_ptr<Output>> connect(std::size_t handle) = 0;
};

// A watch on the system's ports. Dropping it ends it: once the destructor
// has returned, its callback runs no more and has been released.
class Watch {
 public:
  virtual ~Watch() = default;
  // False once the system it watched has gone away: a new watch is needed.
  virtual bool alive() const { return true; }
};

// Called on a thread of the backend's whenever ports may have come or gone
// (or the system itself went away). It should only take note and return.
using Changed = std::function<void()>;

// A MIDI system: makes clients named "Lorvane", or answers why it cannot;
// watches its ports.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual lorvane::Result<std::unique_ptr<InputClient>> input_client() = 0;
  virtual lorvane::Result<std::unique_ptr<OutputClient>> output_client() = 0;
  // Starts calling `changed` when ports come or go; the reason when the
  // system cannot be watched now.
  virtual lorvane::Result<std::unique_ptr<Watch>> watch(Changed changed) = 0;
};

// The system's MIDI: the ALSA sequencer, or JACK when the environment
// variable LORVANE_MIDI_API is "jack".
std::shared_ptr<Backend> system_backend();

// The RtMidi adapter on one of its two systems.
enum class RtApi { Alsa, Jack };
std::shared_ptr<Backend> rtmidi_backend(RtApi api);

// How the adapter turns the library's port names into ours. ALSA appends
// the client and port numbers ("Pad:Pad MIDI 1 24:0"), which change from one
// plug-in to the next: they are left out.
std::string without_alsa_numbers(const std::string& name);
// True for a port of this program: its client part (before the first ":") is
// "Lorvane", or "Lorvane-" and digits, the name JACK gives a second client of
// the same name.
bool own_port(const std::string& name);

}  // namespace lorvane::deck::midi
