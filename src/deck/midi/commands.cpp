// MIDI controllers: the command entries, with the reading of their arguments.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command.h"
#include "core/runtime.h"
#include "deck/commands/state.h"
#include "deck/desk/routes.h"
#include "deck/midi/commands.h"
#include "deck/midi/midi.h"

namespace lorvane::deck::midi {

namespace {

using Text = std::string;
template <class T>
using Opt = std::optional<T>;
using core::Answer;
using core::AppHandle;
using core::Args;
using core::need;
using core::Runs;
using core::answer_of;

// A command's answer, given once: by its job, or kStopped when the job is
// dropped without having run (MIDI stopped first).
class Pending {
 public:
  explicit Pending(core::Answered done) : done_(std::move(done)) {}
  ~Pending() {
    try {
      give(Answer::fail(kStopped));
    } catch (...) {
    }
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  void give(Answer answer) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(answer));
  }

 private:
  core::Answered done_;
};

// Runs body on the MIDI state's command thread and answers what it gives.
void on_midi_thread(MidiState& midi, core::Answered done, std::function<Answer()> body) {
  auto pending = std::make_shared<Pending>(std::move(done));
  midi.post([pending, body = std::move(body)] {
    try {
      pending->give(body());
    } catch (const std::exception& e) {
      pending->give(Answer::fail(e.what()));
    }
  });
}

const core::CommandTable table = {
    {"midi_ports", Runs::Later, nullptr,
     [](const AppHandle& app, const Args&, core::Answered done) {
       auto list = [](Backend& backend) {
         auto ports = midi_ports(backend);
         if (!ports) return Answer::fail(ports.error());
         return Answer::ok(to_json(*ports));
       };
       // Listing takes no managed state; the state only says which system
       // (without one, the blocking pool lists the system's ports).
       auto state = app->state<MidiState>();
       if (!state) {
         app->runtime().spawn_blocking([list, done = std::move(done)] { done(list(*system_backend())); });
         return;
       }
       on_midi_thread(*state, std::move(done), [list, backend = state->backend] { return list(*backend); });
     }},
    {"midi_listen", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, core::Answered done) {
       auto midi = need<MidiState>(app, "midi::MidiState");
       auto audio = need<commands::AudioState>(app, "commands::AudioState");
       auto id = a.get<Text>("id");
       auto channel = a.channel("onMessage");
       on_midi_thread(*midi, std::move(done),
                      [midi = midi.get(), audio, id = std::move(id), channel = std::move(channel)]() mutable {
                        return answer_of(midi_listen(*midi, *audio, id, std::move(channel)));
                      });
     }},
    // In line with the rest, so that a page load's release never forgets a
    // mapping the next page gave after it.
    {"midi_route", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, core::Answered done) {
       auto midi = need<MidiState>(app, "midi::MidiState");
       auto id = a.get<Text>("id");
       auto bindings = a.get<std::vector<desk::Binding>>("bindings");
       auto jog_ticks = a.get<double>("jogTicks");
       auto pads = a.get<Opt<desk::Pads>>("pads");
       on_midi_thread(*midi, std::move(done),
                      [midi = midi.get(), id = std::move(id), bindings = std::move(bindings), jog_ticks,
                       pads = std::move(pads)]() mutable {
                        return answer_of(midi_route(*midi, id, std::move(bindings), jog_ticks, std::move(pads)));
                      });
     }},
    {"midi_stop", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, core::Answered done) {
       auto midi = need<MidiState>(app, "midi::MidiState");
       on_midi_thread(*midi, std::move(done),
                      [midi = midi.get(), id = a.get<Text>("id")] { return answer_of(midi_stop(*midi, id)); });
     }},
    {"midi_send", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, core::Answered done) {
       auto midi = need<MidiState>(app, "midi::MidiState");
       auto id = a.get<Text>("id");
       auto bytes = a.get<Bytes>("bytes");
       on_midi_thread(*midi, std::move(done), [midi = midi.get(), id = std::move(id), bytes = std::move(bytes)] {
         return answer_of(midi_send(*midi, id, bytes));
       });
     }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::deck::midi
