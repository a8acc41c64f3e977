// Offline downloads and notifications: the command entries, with the reading of their arguments.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "proxy/commands.h"
#include "proxy/downloads.h"

namespace lorvane::downloads {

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
    {"notify", Runs::Main,
     [](const AppHandle&, const Args& a) {
       a.get<Text>("title");
       a.get<Text>("body");
       return not_available();
     }},
    {"downloads_add", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<downloads::Downloads>(app, "downloads::Downloads");
       a.get<std::vector<Json>>("items");
       return not_available();
     }},
    {"downloads_list", Runs::Main,
     [](const AppHandle& app, const Args&) {
       need<downloads::Downloads>(app, "downloads::Downloads");
       return not_available();
     }},
    {"downloads_pause", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<downloads::Downloads>(app, "downloads::Downloads");
       a.get<Opt<Texts>>("ids");
       return not_available();
     }},
    {"downloads_resume", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<downloads::Downloads>(app, "downloads::Downloads");
       a.get<Opt<Texts>>("ids");
       return not_available();
     }},
    {"downloads_remove", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<downloads::Downloads>(app, "downloads::Downloads");
       a.get<Opt<Texts>>("ids");
       return not_available();
     }},
    {"downloads_export", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       need<downloads::Downloads>(app, "downloads::Downloads");
       a.get<Text>("id");
       return not_available();
     }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::downloads
