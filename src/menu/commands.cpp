// Menus and updates: the command entries, with the reading of their arguments.

#include <string>

#include "core/command.h"
#include "menu/commands.h"
#include "menu/menu.h"
#include "menu/update/update.h"

namespace lorvane::menu {

namespace {

using Text = std::string;
using core::Answer;
using core::AppHandle;
using core::Args;
using core::Runs;
using core::answer_of;

const core::CommandTable table = {
    {"update_check", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       bool manual = a.get<bool>("manual");
       (void)update::check(app, manual);  // posted to the update service; refused while a flow runs
       return Answer::ok();
     }},
    {"menu_action", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       menu_action(app, a.get<Text>("id"));
       return Answer::ok();
     }},
    {"menu_popup", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       double x = a.get<double>("x");
       double y = a.get<double>("y");
       return answer_of(menu_popup(app, x, y));
     }},
    {"menu_language", Runs::Main,
     [](const AppHandle& app, const Args& a) { return answer_of(menu_language(app, a.get<Text>("locale"))); }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::menu
