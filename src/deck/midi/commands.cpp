// MIDI controllers: the command entries, with the reading of their arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "deck/commands/state.h"
#include "deck/desk/routes.h"
#include "deck/midi/commands.h"
#include "deck/midi/midi.h"

namespace lorvane::midi {

namespace {

using Text = std::string;
template <class T>
using Opt = std::optional<T>;
using core::Answer;
using core::AppHandle;
using core::Args;
using core::need;
using core::Runs;

Answer answer(const Status& status) { return status ? Answer::ok() : Answer::fail(status.error()); }

const core::CommandTable table = {
    {"midi_ports", Runs::Main,
     [](const AppHandle& app, const Args&) {
       // Listing takes no managed state; the state only says which system.
       auto state = app->state<MidiState>();
       auto backend = state ? state->backend : system_backend();
       auto ports = midi_ports(*backend);
       if (!ports) return Answer::fail(ports.error());
       return Answer::ok(to_json(*ports));
     }},
    {"midi_listen", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto midi = need<MidiState>(app, "midi::MidiState");
       auto audio = need<commands::AudioState>(app, "commands::AudioState");
       auto id = a.get<Text>("id");
       auto channel = a.channel("onMessage");
       return answer(midi_listen(*midi, *audio, id, std::move(channel)));
     }},
    {"midi_route", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto midi = need<MidiState>(app, "midi::MidiState");
       auto id = a.get<Text>("id");
       auto bindings = a.get<std::vector<desk::Binding>>("bindings");
       auto jog_ticks = a.get<double>("jogTicks");
       auto pads = a.get<Opt<desk::Pads>>("pads");
       return answer(midi_route(*midi, id, std::move(bindings), jog_ticks, std::move(pads)));
     }},
    {"midi_stop", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto midi = need<MidiState>(app, "midi::MidiState");
       return answer(midi_stop(*midi, a.get<Text>("id")));
     }},
    {"midi_send", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto midi = need<MidiState>(app, "midi::MidiState");
       auto id = a.get<Text>("id");
       auto bytes = a.get<Bytes>("bytes");
       return answer(midi_send(*midi, id, bytes));
     }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::midi
