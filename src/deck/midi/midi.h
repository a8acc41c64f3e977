#pragma once

// MIDI ports, input and output: the managed state of the open inputs, the
// open outputs and the controller mapping of each input, the listing of the
// system's ports under stable ids, and the MIDI commands.
//
// Ports that go away and come back: once an input or output has been
// opened, MidiState watches the system's ports. An open input whose port is
// gone loses its connection but stays open for the page (same channel, same
// mapping) and is connected again when a port of its id is listed again; an
// open output whose port is gone is closed and opened again when it returns.
//
// Threads: the commands start on the main thread and run on MidiState's
// command thread "lorvane-midi-cmd" (its inbox), one after the other in the
// order given, so that making and closing clients never holds up the page;
// so does release() for the page-load hook (queue_release()), in order with
// the commands. An open input's callback runs on the library's MIDI thread and its
// forwarding thread "lorvane-midi-in" beside it (one of MidiState's
// `forwarding` threads); neither touches MidiState, only shared handles of
// their own. The watch's note of a change runs on the
// backend's thread; the reconnecting on MidiState's own thread
// "lorvane-midi-re", which it joins. The three tables each have their own
// mutex, never held together, and never held across opening a port there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/worker.h"
#include "deck/commands/state.h"
#include "deck/desk/routes.h"
#include "deck/midi/backend.h"
#include "deck/midi/input.h"

namespace lorvane::deck::midi {

inline constexpr const char* kInputGone = "midi input gone";
inline constexpr const char* kOutputGone = "midi output gone";
// In front of the reason when the system's MIDI cannot be reached.
inline constexpr const char* kNotAvailable = "MIDI is not available: ";
// The answer of a command that MIDI's command thread never ran: it waited
// there at quit, or was sent afterwards.
inline constexpr const char* kStopped = "MIDI has stopped";
// When an input's forwarding thread cannot be started.
inline constexpr const char* kNoForwarding = "midi input: no thread to forward its messages";

// One listed port: its id (the name, "#" and its occurrence among ports of
// that name, from 1) and its name.
struct Port {
  std::string id;
  std::string name;
};

// The answer of midi_ports. JSON {"inputs":[{"id","name"}...],"outputs":[...]}.
struct Ports {
  std::vector<Port> inputs;
  std::vector<Port> outputs;
};
Json to_json(const Ports& ports);

// A port as the commands use it: id, name and the handle to connect it.
struct NamedPort {
  std::string id;
  std::string name;
  std::size_t handle = 0;
};

// The ids of one listing, in the system's order; unreadable names are left
// out and take no number. A name that is not valid UTF-8 is repaired as
// core::lossy_utf8 does, so that its id survives the page's JSON.
std::vector<NamedPort> named(const std::vector<ListedPort>& ports);

// A client and its ports under their ids, or "MIDI is not available: " and
// the reason the client cannot be made.
template <class Client>
struct Listing {
  std::unique_ptr<Client> client;
  std::vector<NamedPort> ports;
};
lorvane::Result<Listing<InputClient>> input_ports(Backend& backend);
lorvane::Result<Listing<OutputClient>> output_ports(Backend& backend);

// An open input: the connection (none while its port is gone), the stop
// flag its forwarding thread watches, the outbox between the two, and what
// its callback holds, for connecting it again.
struct OpenInput {
  std::unique_ptr<Input> connection;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<InputContext> context;

  // Stops the forwarding thread (stop_forwarding), then closes the
  // connection.
  void close();
};

// The answer of a command on the command thread, given once: by its
// handler, or kStopped when the command is dropped without having run (it
// waited there at quit, or was sent afterwards). T: Status or a Result.
template <class T>
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::function<void(T)> give) : give_(std::move(give)) {}
  Reply(Reply&& other) noexcept : give_(std::exchange(other.give_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      stopped();
      give_ = std::exchange(other.give_, nullptr);
    }
    return *this;
  }
  ~Reply() { stopped(); }

  void operator()(T answer) {
    if (auto give = std::exchange(give_, nullptr)) give(std::move(answer));
  }

 private:
  void stopped() noexcept {
    try {
      (*this)(T(Failure{kStopped}));
    } catch (...) {
    }
  }

  std::function<void(T)> give_;
};

struct MidiState {
  // The system's MIDI (see system_backend()).
  MidiState();
  explicit MidiState(std::shared_ptr<Backend> backend);
  MidiState(const MidiState&) = delete;
  MidiState& operator=(const MidiState&) = delete;
  ~MidiState();

  std::shared_ptr<Backend> backend;
  Mutex<std::map<std::string, OpenInput>> inputs;
  // Held while an output is opened and while it sends.
  Mutex<std::map<std::string, std::unique_ptr<Output>>> outputs{HeldAcrossIo{"the MIDI outputs"}};
  Mutex<std::map<std::string, SharedRoutes>> mappings;
  // The number of the last message that arrived on any of these inputs; the
  // first is number 1. Never reset. Counted by the inputs' callbacks.
  std::atomic<std::uint64_t> messages{0};

  // The mapping of input `id`, made empty and recorded when it has none. A
  // poisoned table gives an empty mapping that is not recorded.
  SharedRoutes routes(const std::string& id);

  // Closes every open input and forgets every mapping; outputs stay open.
  // Poisoned tables are left as they are. Never fails.
  void release();

  // Starts watching the system's ports, once. Never fails: a watch the
  // system refuses is tried again every second. The command thread only.
  void watch_ports();

  // The commands, each run on the command thread after every one queued
  // before it and answered there. Those still waiting at stop(), and those
  // queued afterwards, are dropped and answer kStopped. A command that fails
  // unexpectedly answers why.
  void list_ports(Reply<lorvane::Result<Ports>> reply);
  void listen(std::shared_ptr<commands::AudioState> audio, std::string id, core::Channel on_message,
              Reply<lorvane::Status> reply);
  void route(std::string id, std::vector<desk::Binding> bindings, double jog_ticks, std::optional<desk::Pads> pads,
             Reply<lorvane::Status> reply);
  void stop_input(std::string id, Reply<lorvane::Status> reply);
  void send(std::string id, Bytes bytes, Reply<lorvane::Status> reply);
  // release(), in order with the commands: the page-load hook.
  void queue_release();

  // The open inputs' forwarding threads.
  core::ThreadGroup forwarding{"midi input"};

  // Ends the command thread (jobs still waiting are dropped) and the
  // watching thread, closes every open input and joins the forwarding
  // threads: afterwards no batch is sent and no thread of MidiState runs.
  // Commands posted later are dropped. Idempotent; at quit, and when
  // MidiState goes.
  void stop();

 private:
  // The messages of the command thread.
  struct ListPorts {
    Reply<lorvane::Result<Ports>> reply;
  };
  struct Listen {
    std::shared_ptr<commands::AudioState> audio;
    std::string id;
    core::Channel on_message;
    Reply<lorvane::Status> reply;
  };
  struct Route {
    std::string id;
    std::vector<desk::Binding> bindings;
    double jog_ticks = 0.0;
    std::optional<desk::Pads> pads;
    Reply<lorvane::Status> reply;
  };
  struct StopInput {
    std::string id;
    Reply<lorvane::Status> reply;
  };
  struct Send {
    std::string id;
    Bytes bytes;
    Reply<lorvane::Status> reply;
  };
  struct Release {};
  // Names the thread; the first message.
  struct Start {};
  // std::monostate: the inbox's empty slot.
  using Message = std::variant<std::monostate, Start, ListPorts, Listen, Route, StopInput, Send, Release>;

  void handle(Message& message);
  void on(std::monostate) {}
  void on(Start);
  void on(ListPorts& m);
  void on(Listen& m);
  void on(Route& m);
  void on(StopInput& m);
  void on(Send& m);
  void on(Release);

  struct Watcher;
  core::Worker<Message> commands_;
  // The watching thread.
  void watching();
  // Brings the open inputs and outputs in line with the ports listed now.
  void follow_ports();
  void follow_inputs();
  void follow_outputs();
  std::unique_ptr<Watcher> watcher_;
  // Ids of outputs closed because their port went; only the watching thread
  // uses them.
  std::vector<std::string> lost_outputs_;
};

// The commands.
lorvane::Result<Ports> midi_ports(Backend& backend);
lorvane::Status midi_listen(MidiState& midi, commands::AudioState& audio, const std::string& id,
                            core::Channel on_message);
lorvane::Status midi_route(MidiState& midi, const std::string& id, std::vector<desk::Binding> bindings,
                           double jog_ticks, std::optional<desk::Pads> pads);
lorvane::Status midi_stop(MidiState& midi, const std::string& id);
lorvane::Status midi_send(MidiState& midi, const std::string& id, const Bytes& bytes);

}  // namespace lorvane::deck::midi
