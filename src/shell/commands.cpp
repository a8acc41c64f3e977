// The page's command table: the shell's own entries joined with every
// subsystem's part. Start-up checks that each name stands exactly once.

#include <set>
#include <stdexcept>
#include <string>

#include "analysis/commands.h"
#include "deck/commands/table.h"
#include "deck/midi/commands.h"
#include "library/commands.h"
#include "menu/commands.h"
#include "proxy/commands.h"
#include "proxy/downloads/commands.h"
#include "shell/applog.h"
#include "shell/dispatcher.h"
#include "stems/commands.h"

namespace lorvane::shell {

namespace {

using Text = std::string;

// Application log, self-test and links.
const core::CommandTable own = {
    {"open_in_browser", Runs::Main,
     [](const AppHandle& app, const Args& a) { return open_in_browser(*app, a.get<Text>("url")); }},
    {"selftest_report", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       selftest_report(*app, a.get<Text>("report"));
       return Answer::ok();
     }},
    {"selftest_log", Runs::Main,
     [](const AppHandle&, const Args& a) {
       selftest_log(a.get<Text>("line"));
       return Answer::ok();
     }},
    {"app_log", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       app_log(*app, a.get<Text>("line"));
       return Answer::ok();
     }},
};

// Entries are appended in this fixed order, the shell's own first; names that appear twice are
// kept here and only caught by check_command_table().
core::CommandTable join() {
  core::CommandTable joined;
  for (const core::CommandTable* part :
       {&own, &menu::command_table(), &proxy::command_table(), &proxy::downloads::command_table(),
        &analysis::command_table(), &stems::command_table(), &library::command_table(), &deck::midi::command_table(),
        &deck::commands::command_table()}) {
    joined.insert(joined.end(), part->begin(), part->end());
  }
  return joined;
}

}  // namespace

const std::vector<CommandDef>& command_table() {
  // A function-local static: the table is joined once, on the first call, and every later call
  // returns the same vector.
  static const core::CommandTable table = join();
  return table;
}

void check_command_table() {
  // The views point into the names of the static table, which lives as long as the program, so
  // they stay valid while the set is used.
  std::set<std::string_view> names;
  for (const auto& def : command_table()) {
    // insert() reports false for a name already seen, so the first repeated name throws.
    if (!names.insert(def.name).second)
      throw std::logic_error("the command `" + std::string(def.name) + "` is in the command table twice");
  }
  // Reached only when no name repeats, so the set's size equals the table's; a subsystem that
  // drops one command gives 61 here against 62 and throws.
  if (names.size() != kCommandCount)
    throw std::logic_error("the command table has " + std::to_string(names.size()) + " commands, not " +
                           std::to_string(kCommandCount));
}

}  // namespace lorvane::shell
