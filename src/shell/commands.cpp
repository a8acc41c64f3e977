// The table of every command of the page, with the reading of its arguments.
// Argument keys and types are fixed here; each body lives in its subsystem.

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "deck/commands/message.h"
#include "deck/commands/sample_cue.h"
#include "library/app_stats.h"
#include "library/drop.h"
#include "library/folders.h"
#include "library/known.h"
#include "library/playlists.h"
#include "library/registry.h"
#include "library/storage.h"
#include "library/tracks.h"
#include "shell/applog.h"
#include "shell/dispatcher.h"
#include "shell/placeholders.h"

namespace lorvane::shell {

namespace {

using Text = std::string;
using Deck = std::uint64_t;
using Texts = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using Opt = std::optional<T>;

// A managed state object the command needs; its absence is the shell's own failure.
template <class T>
std::shared_ptr<T> need(const AppHandle& app, const char* name) {
  auto object = app->state<T>();
  if (!object) throw std::runtime_error(std::string("state `") + name + "` is not managed");
  return object;
}

Answer deck_cancel_load(const AppHandle& app, const Args& a) {
  auto state = need<commands::AudioState>(app, "commands::AudioState");
  Deck deck = a.get<Deck>("deck");
  if (deck < state->load_generation.size()) state->load_generation[deck].fetch_add(1);
  return Answer::ok();
}

const std::vector<CommandDef> table = {
    // Application log, self-test and links.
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

    // Menus and updates.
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

    // Downloads and notifications.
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

    // Track analysis.
    {"analysis_queue", Runs::Main,
     [](const AppHandle&, const Args& a) {
       a.get<std::vector<Json>>("items");
       return not_available();
     }},
    {"analysis_pause", Runs::Main,
     [](const AppHandle&, const Args& a) {
       a.get<Opt<bool>>("paused");
       return not_available();
     }},

    // Stem separation.
    {"stems_separate", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<commands::AudioState>(app, "commands::AudioState");
       a.get<Deck>("deck");
       a.get<Text>("model");
       a.get<Opt<Text>>("track");
       a.get<Opt<bool>>("processor");
       return not_available();
     }},
    {"stems_warm", Runs::Main, [](const AppHandle&, const Args&) { return not_available(); }},
    {"stems_models", Runs::Main, [](const AppHandle&, const Args&) { return not_available(); }},
    {"stems_use", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<commands::AudioState>(app, "commands::AudioState");
       a.get<Deck>("deck");
       a.get<bool>("on");
       a.get<Opt<bool>>("forget");
       return not_available();
     }},
    {"stems_cancel", Runs::Main,
     [](const AppHandle&, const Args& a) {
       a.get<Deck>("deck");
       return not_available();
     }},
    {"stems_pause", Runs::Main,
     [](const AppHandle&, const Args& a) {
       a.get<Deck>("deck");
       a.get<bool>("paused");
       return not_available();
     }},
    {"stems_export", Runs::Task,
     [](const AppHandle&, const Args& a) {
       a.get<Text>("track");
       a.get<Texts>("parts");
       a.get<Text>("dest");
       a.get<Text>("title");
       return not_available();
     }},
    {"stems_clear", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto library = need<library::Library>(app, "library::Library");
       return library::stems_clear(app, *library, a.get<Text>("track"));
     }},

    // Local library.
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

    // MIDI.
    {"midi_ports", Runs::Main, [](const AppHandle&, const Args&) { return not_available(); }},
    {"midi_listen", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<midi::MidiState>(app, "midi::MidiState");
       need<commands::AudioState>(app, "commands::AudioState");
       a.get<Text>("id");
       a.channel("onMessage");
       return not_available();
     }},
    {"midi_route", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<midi::MidiState>(app, "midi::MidiState");
       a.get<Text>("id");
       a.get<std::vector<Json>>("bindings");
       a.get<double>("jogTicks");
       a.get<Opt<Json>>("pads");
       return not_available();
     }},
    {"midi_stop", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<midi::MidiState>(app, "midi::MidiState");
       a.get<Text>("id");
       return not_available();
     }},
    {"midi_send", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<midi::MidiState>(app, "midi::MidiState");
       a.get<Text>("id");
       a.get<Bytes>("bytes");
       return not_available();
     }},

    // Deck control and the audio engine.
    {"deck_load", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       need<commands::AudioState>(app, "commands::AudioState");
       a.get<Deck>("deck");
       a.get<Text>("source");
       a.channel("onProgress");
       return not_available();
     }},
    {"deck_cancel_load", Runs::Main, deck_cancel_load},
    {"audio_send", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<commands::AudioState>(app, "commands::AudioState");
       a.get<commands::Message>("message");
       return not_available();
     }},
    {"audio_send_many", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<commands::AudioState>(app, "commands::AudioState");
       a.get<std::vector<commands::Message>>("messages");
       a.get<Opt<std::vector<std::uint64_t>>>("seen");
       a.get<Opt<std::vector<std::uint64_t>>>("during");
       return not_available();
     }},
    {"audio_subscribe", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<commands::AudioState>(app, "commands::AudioState");
       a.channel("onReport");
       return not_available();
     }},
    {"audio_status", Runs::Main,
     [](const AppHandle& app, const Args&) {
       need<commands::AudioState>(app, "commands::AudioState");
       return not_available();
     }},
    {"audio_set_devices", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       need<commands::AudioState>(app, "commands::AudioState");
       a.get<Text>("master");
       a.get<Text>("headset");
       return not_available();
     }},
    {"audio_list_outputs", Runs::Task,
     [](const AppHandle& app, const Args&) {
       need<commands::AudioState>(app, "commands::AudioState");
       return not_available();
     }},
    {"audio_release", Runs::Task,
     [](const AppHandle& app, const Args&) {
       need<commands::AudioState>(app, "commands::AudioState");
       return not_available();
     }},
    {"sampler_load", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       need<commands::AudioState>(app, "commands::AudioState");
       a.get<std::uint32_t>("id");
       a.get<std::uint32_t>("rate");
       a.get<std::vector<float>>("samples");
       return not_available();
     }},
    {"sampler_play", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<commands::AudioState>(app, "commands::AudioState");
       a.get<std::uint32_t>("id");
       a.get<float>("delay");
       a.get<Opt<float>>("period");
       a.get<Opt<Deck>>("deck");
       a.get<Opt<commands::SampleCue>>("cue");
       return not_available();
     }},
    {"sampler_stop", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<commands::AudioState>(app, "commands::AudioState");
       a.get<std::uint32_t>("id");
       return not_available();
     }},
    {"sampler_gain", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<commands::AudioState>(app, "commands::AudioState");
       a.get<std::uint32_t>("id");
       a.get<float>("value");
       return not_available();
     }},
    {"sampler_volume", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       need<commands::AudioState>(app, "commands::AudioState");
       a.get<float>("value");
       return not_available();
     }},
};

}  // namespace

const std::vector<CommandDef>& command_table() { return table; }

}  // namespace lorvane::shell
