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
#include "stems/service.h"
#include "stems/stems.h"

namespace lorvane::stems {

namespace {

using namespace core::table_names;
using core::answer_of;

// Each entry gives the command's name, where its handler runs (Runs::Later, Main or Task) and the
// handler; Main and Task handlers return their Answer, while stems_separate is handed `done` and
// answers through it.
const core::CommandTable table = {
    {"stems_separate", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto service = need<Service>(app, "stems::Service");
       auto state = need<deck::commands::AudioState>(app, "commands::AudioState");
       Request request;
       request.deck = a.get<Deck>("deck");
       (void)a.get<Text>("model");  // required, though there is one model
       // The track is optional and "processor" defaults to false when absent; the deck argument is
       // always required.
       request.track = a.get<Opt<Text>>("track");
       request.processor = a.get<Opt<bool>>("processor").value_or(false);
       // The answer is the Status handed to the callback, turned into an Answer by answer_of, so
       // it comes when the service calls back, not when this handler returns.
       service->separate(app, std::move(state), std::move(request),
                         [done = std::move(done)](Status started) { done(answer_of(started)); });
     }},
    {"stems_warm", Runs::Main,
     [](const AppHandle& app, const Args&) {
       need<Service>(app, "stems::Service")->warm(app);
       return Answer::ok();
     }},
    {"stems_models", Runs::Main, [](const AppHandle&, const Args&) { return Answer::ok(Json::array({kModelName})); }},
    {"stems_use", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<deck::commands::AudioState>(app, "commands::AudioState");
       // "forget" defaults to false, so turning stems off keeps them for a later switch back on
       // unless the page asks otherwise.
       return answer_of(
           stems_use(*state, a.get<Deck>("deck"), a.get<bool>("on"), a.get<Opt<bool>>("forget").value_or(false)));
     }},
    {"stems_cancel", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<Service>(app, "stems::Service")->cancel(a.get<Deck>("deck"));
       return Answer::ok();
     }},
    {"stems_pause", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto service = need<Service>(app, "stems::Service");
       service->pause(a.get<Deck>("deck"), a.get<bool>("paused"));
       return Answer::ok();
     }},
    {"stems_export", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       // On success the answer is the JSON array of the paths written; on failure, the error text
       // alone.
       auto written = stems_export(app, a.get<Text>("track"), a.get<Texts>("parts"), a.get<Text>("dest"),
                                   a.get<Text>("title"));
       if (!written) return Answer::fail(written.error());
       return Answer::ok(Json(*written));
     }},
    {"stems_clear", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       return answer_of(library::stems_clear(app, a.get<Text>("track")));
     }},
};

}  // namespace

// The table is a namespace-scope constant, so the reference stays valid for the whole program.
const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::stems
