// Menus and updates: the command entries, with the reading of their arguments.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "menu/commands.h"

namespace lorvane::menu {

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
    {"update_check", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       bool manual = a.get<bool>("manual");
       (void)manual;
       return not_available();
     }},
    {"menu_action", Runs::Main,
     [](const AppHandle&, const Args& a) {
       a.get<Text>("id");
       return not_available();
     }},
    {"menu_popup", Runs::Main,
     [](const AppHandle&, const Args& a) {
       a.get<double>("x");
       a.get<double>("y");
       return not_available();
     }},
    {"menu_language", Runs::Main,
     [](const AppHandle&, const Args& a) {
       a.get<Text>("locale");
       return not_available();
     }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::menu
