// Offline downloads and notifications: the command entries, with the reading of their arguments.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "proxy/commands.h"
#include "proxy/downloads/downloads.h"

namespace lorvane::core {

// A record of downloads_add: an object with id, title, artist, source (texts)
// and track (any value), or an array of these five values.
template <>
struct ArgReader<downloads::NewItem> {
  static downloads::NewItem read(const Json& v) {
    auto item = downloads::read_new_item(v);
    if (!item) throw TypeMismatch{"a record with id, title, artist, source and track"};
    return std::move(*item);
  }
};

}  // namespace lorvane::core

namespace lorvane::downloads {

namespace {

using Text = std::string;
using Texts = std::vector<std::string>;
template <class T>
using Opt = std::optional<T>;
using core::AppHandle;
using core::Args;
using core::need;
using core::Runs;


const core::CommandTable table = {
    {"notify", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, core::Answered done) {
       downloads::notify(app, a.get<Text>("title"), a.get<Text>("body"), std::move(done));
     }},
    {"downloads_add", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto list = need<downloads::Downloads>(app, "downloads::Downloads");
       return downloads::downloads_add(app, *list, a.get<std::vector<NewItem>>("items"));
     }},
    {"downloads_list", Runs::Main,
     [](const AppHandle& app, const Args&) {
       auto list = need<downloads::Downloads>(app, "downloads::Downloads");
       return downloads::downloads_list(*list);
     }},
    {"downloads_pause", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto list = need<downloads::Downloads>(app, "downloads::Downloads");
       return downloads::downloads_pause(app, *list, a.get<Opt<Texts>>("ids"));
     }},
    {"downloads_resume", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto list = need<downloads::Downloads>(app, "downloads::Downloads");
       return downloads::downloads_resume(app, *list, a.get<Opt<Texts>>("ids"));
     }},
    {"downloads_remove", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto list = need<downloads::Downloads>(app, "downloads::Downloads");
       return downloads::downloads_remove(app, *list, a.get<Opt<Texts>>("ids"));
     }},
    {"downloads_export", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto list = need<downloads::Downloads>(app, "downloads::Downloads");
       return downloads::downloads_export(app, *list, a.get<Text>("id"));
     }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::downloads
