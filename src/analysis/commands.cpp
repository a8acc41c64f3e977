// Track analysis: the command entries, with the reading of their arguments.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "analysis/commands.h"
#include "analysis/events.h"
#include "core/command.h"

namespace lorvane::analysis {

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
    {"analysis_queue", Runs::Main,
     [](const AppHandle&, const Args& a) {
       a.get<std::vector<Json>>("items");
       return not_available();
     }},
    {"analysis_pause", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       if (auto paused = a.get<Opt<bool>>("paused")) set_paused(app, *paused);
       return Answer::ok(PAUSED.load());
     }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::analysis
