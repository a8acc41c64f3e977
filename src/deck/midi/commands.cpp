// MIDI controllers: the command entries, with the reading of their arguments.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "deck/commands/state.h"
#include "deck/midi/commands.h"
#include "deck/midi/midi.h"

namespace lorvane::midi {

namespace {

using Text = std::string;
using Deck = std::uint64_t;
using Texts = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using Opt = std::optional<T>;
using core::Answer;
using core::AppHandle;
using core::Args;
using core::need;
using core::not_available;
using core::Runs;


const core::CommandTable table = {
    {"midi_ports", Runs::Main, [](const AppHandle&, const Args&) { return not_available(); }},
    {"midi_listen", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<midi::MidiState>(app, "midi::MidiState");
       need<commands::AudioState>(app, "commands::AudioState");
       a.get<Text>("id");
       a.channel("onMessage");
       return not_available();
     }},
    {"midi_route", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<midi::MidiState>(app, "midi::MidiState");
       a.get<Text>("id");
       a.get<std::vector<Json>>("bindings");
       a.get<double>("jogTicks");
       a.get<Opt<Json>>("pads");
       return not_available();
     }},
    {"midi_stop", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<midi::MidiState>(app, "midi::MidiState");
       a.get<Text>("id");
       return not_available();
     }},
    {"midi_send", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<midi::MidiState>(app, "midi::MidiState");
       a.get<Text>("id");
       a.get<Bytes>("bytes");
       return not_available();
     }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::midi
