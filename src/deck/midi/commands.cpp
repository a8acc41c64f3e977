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

// The answer of a command given on MIDI's command thread, for the page.
Reply<lorvane::Status> answering(core::Answered done) {
  return Reply<lorvane::Status>([done = std::move(done)](lorvane::Status status) { done(answer_of(status)); });
}

Answer ports_answer(const lorvane::Result<Ports>& ports) {
  if (!ports) return Answer::fail(ports.error());
  return Answer::ok(to_json(*ports));
}

const core::CommandTable table = {
    {"midi_ports", Runs::Later, nullptr,
     [](const AppHandle& app, const Args&, core::Answered done) {
       // Listing takes no managed state; the state only says which system
       // (without one, the blocking pool lists the system's ports).
       auto state = app->state<MidiState>();
       if (!state) {
         app->runtime().spawn_blocking(
             [done = std::move(done)] { done(ports_answer(midi_ports(*system_backend()))); });
         return;
       }
       state->list_ports(Reply<lorvane::Result<Ports>>(
           [done = std::move(done)](lorvane::Result<Ports> ports) { done(ports_answer(ports)); }));
     }},
    {"midi_listen", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, core::Answered done) {
       auto midi = need<MidiState>(app, "midi::MidiState");
       auto audio = need<commands::AudioState>(app, "commands::AudioState");
       auto id = a.get<Text>("id");
       auto channel = a.channel("onMessage");
       midi->listen(std::move(audio), std::move(id), std::move(channel), answering(std::move(done)));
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
       midi->route(std::move(id), std::move(bindings), jog_ticks, std::move(pads), answering(std::move(done)));
     }},
    {"midi_stop", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, core::Answered done) {
       auto midi = need<MidiState>(app, "midi::MidiState");
       midi->stop_input(a.get<Text>("id"), answering(std::move(done)));
     }},
    {"midi_send", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, core::Answered done) {
       auto midi = need<MidiState>(app, "midi::MidiState");
       auto id = a.get<Text>("id");
       auto bytes = a.get<Bytes>("bytes");
       midi->send(std::move(id), std::move(bytes), answering(std::move(done)));
     }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::deck::midi
