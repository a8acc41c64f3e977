// Track analysis: the command entries, with the reading of their arguments.
// Both run on the main thread and never wait for the analysis worker: they
// change the service's queue and flag and answer from them.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "analysis/commands.h"
#include "analysis/events.h"
#include "analysis/queue.h"
#include "core/command.h"

namespace lorvane::analysis {

namespace {

using namespace core::table_names;

const core::CommandTable table = {
    {"analysis_queue", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       // Every item is read before any is queued: one bad item refuses the call.
       std::vector<Item> items;
       for (const auto& value : a.get<std::vector<Json>>("items")) {
         auto item = Item::from_json(value);
         if (!item) throw a.error("items", item.error());
         items.push_back(std::move(*item));
       }
       auto queued = start(app)->queue(app, items);
       return queued ? Answer::ok(nullptr) : Answer::fail(queued.error());
     }},
    {"analysis_pause", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       return Answer::ok(start(app)->pause(app, a.get<Opt<bool>>("paused")));
     }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::analysis
