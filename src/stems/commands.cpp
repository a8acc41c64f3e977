// Stem separation: the command entries, with the reading of their arguments.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "deck/commands/state.h"
#include "library/registry.h"
#include "stems/commands.h"
#include "stems/runs.h"
#include "stems/session.h"
#include "stems/stems.h"

namespace lorvane::stems {

namespace {

using namespace core::table_names;


const core::CommandTable table = {
    {"stems_separate", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<deck::commands::AudioState>(app, "commands::AudioState");
       return stems_separate(app, state, a.get<Deck>("deck"), a.get<Text>("model"), a.get<Opt<Text>>("track"),
                             a.get<Opt<bool>>("processor").value_or(false));
     }},
    {"stems_warm", Runs::Main,
     [](const AppHandle& app, const Args&) {
       stems_warm(app);
       return Answer::ok();
     }},
    {"stems_models", Runs::Main, [](const AppHandle&, const Args&) { return Answer::ok(Json::array({kModelName})); }},
    {"stems_use", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<deck::commands::AudioState>(app, "commands::AudioState");
       return stems_use(*state, a.get<Deck>("deck"), a.get<bool>("on"), a.get<Opt<bool>>("forget").value_or(false));
     }},
    {"stems_cancel", Runs::Main,
     [](const AppHandle&, const Args& a) {
       stems_cancel(a.get<Deck>("deck"));
       return Answer::ok();
     }},
    {"stems_pause", Runs::Main,
     [](const AppHandle&, const Args& a) {
       stems_pause(a.get<Deck>("deck"), a.get<bool>("paused"));
       return Answer::ok();
     }},
    {"stems_export", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       return stems_export(app, a.get<Text>("track"), a.get<Texts>("parts"), a.get<Text>("dest"),
                           a.get<Text>("title"));
     }},
    {"stems_clear", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto library = need<library::Library>(app, "library::Library");
       return library::stems_clear(app, *library, a.get<Text>("track"));
     }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::stems
