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
#include "library/service.h"
#include "library/storage.h"
#include "library/tracks.h"

namespace lorvane::library {

namespace {

using namespace core::table_names;


// A change, made on the library's writing thread in the order asked.
void change(const AppHandle& app, Change change, Answered done) {
  need<Service>(app, "library::Service")->change(std::move(change), std::move(done));
}

// A question, answered on the library's reading thread.
void ask(const AppHandle& app, Question question, Answered done) {
  need<Service>(app, "library::Service")->ask(std::move(question), std::move(done));
}

const core::CommandTable table = {
    {"library_add_folder", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       change(app, change::AddFolder{a.get<Text>("path")}, std::move(done));
     }},
    {"library_remove_folder", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       change(app, change::RemoveFolder{a.get<std::int64_t>("folderId")}, std::move(done));
     }},
    {"library_rescan", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       change(app, change::Rescan{a.get<std::int64_t>("folderId")}, std::move(done));
     }},
    {"library_folders", Runs::Later, nullptr,
     [](const AppHandle& app, const Args&, Answered done) { ask(app, question::Folders{}, std::move(done)); }},
    {"library_tracks", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto folder = a.get<Opt<std::int64_t>>("folderId");
       auto query = a.get<Opt<Text>>("query");
       ask(app, question::Tracks{folder, std::move(query)}, std::move(done));
     }},
    {"library_drop", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       change(app, change::Drop{a.get<Texts>("paths")}, std::move(done));
     }},
    {"library_known", Runs::Later, nullptr,
     [](const AppHandle& app, const Args&, Answered done) { ask(app, question::Known{}, std::move(done)); }},
    {"library_analysis", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       ask(app, question::Analysis{a.get<Texts>("ids")}, std::move(done));
     }},
    {"playlists_list", Runs::Later, nullptr,
     [](const AppHandle& app, const Args&, Answered done) { ask(app, question::Playlists{}, std::move(done)); }},
    {"playlist_create", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       change(app, change::CreatePlaylist{a.get<Text>("name")}, std::move(done));
     }},
    {"playlist_rename", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto id = a.get<std::int64_t>("id");
       auto name = a.get<Text>("name");
       change(app, change::RenamePlaylist{id, std::move(name)}, std::move(done));
     }},
    {"playlist_delete", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       change(app, change::DeletePlaylist{a.get<std::int64_t>("id")}, std::move(done));
     }},
    {"playlist_tracks", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       ask(app, question::PlaylistTracks{a.get<std::int64_t>("id")}, std::move(done));
     }},
    {"playlist_add", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto id = a.get<std::int64_t>("id");
       auto tracks = a.get<std::vector<Json>>("tracks");
       change(app, change::AddToPlaylist{id, std::move(tracks)}, std::move(done));
     }},
    {"playlist_remove", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto id = a.get<std::int64_t>("id");
       auto track_ids = a.get<Texts>("trackIds");
       change(app, change::RemoveFromPlaylist{id, std::move(track_ids)}, std::move(done));
     }},
    {"storage_usage", Runs::Later, nullptr,
     [](const AppHandle& app, const Args&, Answered done) { ask(app, question::StorageUsage{}, std::move(done)); }},
    {"storage_clear", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       change(app, change::ClearStorage{a.get<Text>("kind")}, std::move(done));
     }},
    {"app_stats", Runs::Task, [](const AppHandle& app, const Args&) { return storage::app_stats(app); }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::library
