// The local library, storage and statistics: the command entries, with the reading of their arguments.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "library/storage/app_stats.h"
#include "library/commands.h"
#include "library/drop.h"
#include "library/folders.h"
#include "library/known.h"
#include "library/playlists.h"
#include "library/registry.h"
#include "library/service.h"
#include "library/usage.h"
#include "library/tracks.h"

namespace lorvane::library {

namespace {

using namespace core::table_names;


// Every entry below fetches the service through this helper, under the name "library::Service".
std::shared_ptr<Service> service(const AppHandle& app) { return need<Service>(app, "library::Service"); }

// A reply that answers the page with the result in the page's form.
template <class T>
Reply<T> answering(Answered done) {
  // The result is converted to the page's form on whichever thread runs the reply, and it is
  // handed to done straight away.
  return Reply<T>([done = std::move(done)](Result<T> result) { done(answer(std::move(result))); });
}

// The same for a question: the page's form is made on the reading thread
// that read it, side by side with other questions; only the answer waits for
// those before it.
template <class T>
Reply<T> answering_in_turn(Answered done) {
  // Conversion happens inside this lambda, and delivery happens inside the closure it returns.
  // Holding the answer in a shared_ptr keeps that closure copyable as a std::function.
  return Reply<T>::shaped([done = std::move(done)](Result<T>&& result) -> std::function<void()> {
    auto made = std::make_shared<core::Answer>(answer(std::move(result)));
    return [done, made] { done(std::move(*made)); };
  });
}

// Changes go to the library's writing thread, answered in the order asked;
// questions to its reading thread.
const core::CommandTable table = {
    {"library_add_folder", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       // Adding a folder is a change, so it runs on the writing thread. It answers the folder's id
       // as an int64.
       auto path = a.get<Text>("path");
       service(app)->change(AddFolder{std::move(path), answering<std::int64_t>(std::move(done))});
     }},
    {"library_remove_folder", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto folder = a.get<std::int64_t>("folderId");
       // A void reply is answered as a bare success, with no value.
       service(app)->change(RemoveFolder{folder, answering<void>(std::move(done))});
     }},
    {"library_rescan", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto folder = a.get<std::int64_t>("folderId");
       service(app)->change(Rescan{folder, answering<void>(std::move(done))});
     }},
    {"library_folders", Runs::Later, nullptr,
     [](const AppHandle& app, const Args&, Answered done) {
       // The list of folders goes through the generic page_json overload, which calls each
       // record's to_json.
       service(app)->ask(AskFolders{answering_in_turn<std::vector<Folder>>(std::move(done))});
     }},
    {"library_tracks", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       // Either filter may be absent; Opt keeps it as none.
       auto folder = a.get<Opt<std::int64_t>>("folderId");
       auto query = a.get<Opt<Text>>("query");
       service(app)->ask(
           AskTracks{folder, std::move(query), answering_in_turn<std::vector<LocalTrack>>(std::move(done))});
     }},
    {"library_drop", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto paths = a.get<Texts>("paths");
       // A drop records rows, so it goes to the writing thread as a change. It answers the Dropped
       // record's own JSON.
       service(app)->change(Drop{std::move(paths), answering<Dropped>(std::move(done))});
     }},
    {"library_known", Runs::Later, nullptr,
     [](const AppHandle& app, const Args&, Answered done) {
       service(app)->ask(AskKnown{answering_in_turn<Known>(std::move(done))});
     }},
    {"library_analysis", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto ids = a.get<Texts>("ids");
       // The saved analyses are answered as one object keyed by track id.
       service(app)->ask(AskAnalysis{std::move(ids), answering_in_turn<SavedAnalyses>(std::move(done))});
     }},
    {"playlists_list", Runs::Later, nullptr,
     [](const AppHandle& app, const Args&, Answered done) {
       service(app)->ask(AskPlaylists{answering_in_turn<std::vector<Playlist>>(std::move(done))});
     }},
    {"playlist_create", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto name = a.get<Text>("name");
       service(app)->change(CreatePlaylist{std::move(name), answering<std::int64_t>(std::move(done))});
     }},
    {"playlist_rename", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto id = a.get<std::int64_t>("id");
       auto name = a.get<Text>("name");
       service(app)->change(RenamePlaylist{id, std::move(name), answering<void>(std::move(done))});
     }},
    {"playlist_delete", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto id = a.get<std::int64_t>("id");
       service(app)->change(DeletePlaylist{id, answering<void>(std::move(done))});
     }},
    {"playlist_tracks", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto id = a.get<std::int64_t>("id");
       // The playlist's tracks are already Json values, and they are passed to the page unchanged.
       service(app)->ask(AskPlaylistTracks{id, answering_in_turn<std::vector<Json>>(std::move(done))});
     }},
    {"playlist_add", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto id = a.get<std::int64_t>("id");
       auto tracks = a.get<std::vector<Json>>("tracks");
       // The result is an unsigned integer, answered through its own page_json overload.
       service(app)->change(AddToPlaylist{id, std::move(tracks), answering<std::uint64_t>(std::move(done))});
     }},
    {"playlist_remove", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto id = a.get<std::int64_t>("id");
       auto track_ids = a.get<Texts>("trackIds");
       service(app)->change(RemoveFromPlaylist{id, std::move(track_ids), answering<void>(std::move(done))});
     }},
    {"storage_usage", Runs::Later, nullptr,
     [](const AppHandle& app, const Args&, Answered done) {
       // A question, so its vector of usages is converted on the reading thread.
       service(app)->ask(AskStorageUsage{answering_in_turn<std::vector<storage::Usage>>(std::move(done))});
     }},
    {"storage_clear", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto kind = a.get<Text>("kind");
       // Clearing storage is a change and answers no value.
       service(app)->change(ClearStorage{std::move(kind), answering<void>(std::move(done))});
     }},
    {"app_stats", Runs::Task, [](const AppHandle& app, const Args&) { return answer(storage::app_stats(app)); }},
};

}  // namespace

// Each call returns the same table, which is built once and lives for the program.
const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::library
