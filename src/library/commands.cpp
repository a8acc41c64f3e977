// The local library, storage and statistics: the command entries, with the reading of their arguments.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "library/app_stats.h"
#include "library/commands.h"
#include "library/drop.h"
#include "library/folders.h"
#include "library/known.h"
#include "library/playlists.h"
#include "library/registry.h"
#include "library/storage.h"
#include "library/tracks.h"

namespace lorvane::library {

namespace {

using namespace core::table_names;


const core::CommandTable table = {
    {"library_add_folder", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto path = a.get<Text>("path");
       return library::library_add_folder(app, *need<library::Library>(app, "library::Library"), path);
     }},
    {"library_remove_folder", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto folder = a.get<std::int64_t>("folderId");
       return library::library_remove_folder(*need<library::Library>(app, "library::Library"), folder);
     }},
    {"library_rescan", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto folder = a.get<std::int64_t>("folderId");
       return library::library_rescan(app, *need<library::Library>(app, "library::Library"), folder);
     }},
    {"library_folders", Runs::Task,
     [](const AppHandle& app, const Args&) {
       return library::library_folders(*need<library::Library>(app, "library::Library"));
     }},
    {"library_tracks", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto folder = a.get<Opt<std::int64_t>>("folderId");
       auto query = a.get<Opt<Text>>("query");
       return library::library_tracks(*need<library::Library>(app, "library::Library"), folder, query);
     }},
    {"library_drop", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto paths = a.get<Texts>("paths");
       return library::library_drop(*need<library::Library>(app, "library::Library"), paths);
     }},
    {"library_known", Runs::Task,
     [](const AppHandle& app, const Args&) {
       return library::library_known(*need<library::Library>(app, "library::Library"));
     }},
    {"library_analysis", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto library = need<library::Library>(app, "library::Library");
       return library::library_analysis(*library, a.get<Texts>("ids"));
     }},
    {"playlists_list", Runs::Task,
     [](const AppHandle& app, const Args&) {
       return library::playlists_list(*need<library::Library>(app, "library::Library"));
     }},
    {"playlist_create", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto name = a.get<Text>("name");
       return library::playlist_create(app, *need<library::Library>(app, "library::Library"), name);
     }},
    {"playlist_rename", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto id = a.get<std::int64_t>("id");
       auto name = a.get<Text>("name");
       return library::playlist_rename(app, *need<library::Library>(app, "library::Library"), id, name);
     }},
    {"playlist_delete", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto id = a.get<std::int64_t>("id");
       return library::playlist_delete(app, *need<library::Library>(app, "library::Library"), id);
     }},
    {"playlist_tracks", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto id = a.get<std::int64_t>("id");
       return library::playlist_tracks(*need<library::Library>(app, "library::Library"), id);
     }},
    {"playlist_add", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto id = a.get<std::int64_t>("id");
       auto tracks = a.get<std::vector<Json>>("tracks");
       return library::playlist_add(app, *need<library::Library>(app, "library::Library"), id, tracks);
     }},
    {"playlist_remove", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto id = a.get<std::int64_t>("id");
       auto track_ids = a.get<Texts>("trackIds");
       return library::playlist_remove(app, *need<library::Library>(app, "library::Library"), id, track_ids);
     }},
    {"storage_usage", Runs::Task,
     [](const AppHandle& app, const Args&) {
       return storage::storage_usage(app, *need<library::Library>(app, "library::Library"));
     }},
    {"storage_clear", Runs::Task,
     [](const AppHandle& app, const Args& a) { return storage::storage_clear(app, a.get<Text>("kind")); }},
    {"app_stats", Runs::Task, [](const AppHandle& app, const Args&) { return storage::app_stats(app); }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::library
