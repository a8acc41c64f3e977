// The table of every command of the page, with the reading of its arguments.
// Argument keys and types are fixed here; each body lives in its subsystem.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "audio/output.h"
#include "deck/commands/device_commands.h"
#include "deck/commands/loading.h"
#include "deck/commands/message.h"
#include "deck/commands/message_path.h"
#include "deck/commands/meters.h"
#include "deck/commands/sample_cue.h"
#include "deck/commands/state.h"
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
  state->supersede(deck);  // decks other than 0 and 1 are ignored
  return Answer::ok();
}

Answer answer(const Status& status) { return status ? Answer::ok() : Answer::fail(status.error()); }

// A 32-bit float argument that stays finite in 32 bits: a level such as 1e39
// is refused as an invalid value instead of reaching the mixer as infinity.
float finite_f32(const Args& a, std::string_view key) {
  const double v = a.get<double>(key);
  if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max())
    throw a.error(key, "expected a finite number of 32 bits");
  return static_cast<float>(v);
}

std::optional<float> maybe_finite_f32(const Args& a, std::string_view key) {
  if (!a.get<Opt<double>>(key)) return std::nullopt;
  return finite_f32(a, key);
}

std::vector<float> finite_f32_list(const Args& a, std::string_view key) {
  const auto values = a.get<std::vector<double>>(key);
  std::vector<float> out;
  out.reserve(values.size());
  for (double v : values) {
    if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max())
      throw a.error(key, "expected an array of finite numbers of 32 bits");
    out.push_back(static_cast<float>(v));
  }
  return out;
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
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto deck = a.get<Deck>("deck");
       auto source = a.get<Text>("source");
       auto progress = a.channel("onProgress");
       auto loaded = commands::deck_load(app, *state, deck, source, progress);
       if (!loaded) return Answer::fail(loaded.error());
       return Answer::ok(*loaded ? commands::to_json(**loaded) : Json(nullptr));
     }},
    {"deck_cancel_load", Runs::Main, deck_cancel_load},
    {"audio_send", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       return answer(commands::audio_send(*state, a.get<commands::Message>("message")));
     }},
    {"audio_send_many", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto messages = a.get<std::vector<commands::Message>>("messages");
       auto seen = a.get<Opt<std::vector<std::uint64_t>>>("seen");
       auto during = a.get<Opt<std::vector<std::uint64_t>>>("during");
       return answer(commands::audio_send_many(*state, std::move(messages), seen, during));
     }},
    {"audio_subscribe", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       return answer(commands::audio_subscribe(*state, a.channel("onReport")));
     }},
    {"audio_status", Runs::Main,
     [](const AppHandle& app, const Args&) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto status = commands::audio_status(*state);
       if (!status) return Answer::fail(status.error());
       return Answer::ok(audio::to_json(*status));
     }},
    {"audio_set_devices", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto master = a.get<Text>("master");
       auto headset = a.get<Text>("headset");
       return answer(commands::audio_set_devices(*state, master, headset));
     }},
    {"audio_list_outputs", Runs::Task,
     [](const AppHandle&, const Args&) {
       auto outputs = audio::list_outputs();
       if (!outputs) return Answer::fail(outputs.error());
       Json list = Json::array();
       for (const auto& device : *outputs) list.push_back(audio::to_json(device));
       return Answer::ok(std::move(list));
     }},
    {"audio_release", Runs::Task,
     [](const AppHandle& app, const Args&) {
       commands::release(*need<commands::AudioState>(app, "commands::AudioState"));
       return Answer::ok();
     }},
    {"sampler_load", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto id = a.get<std::uint32_t>("id");
       auto rate = a.get<std::uint32_t>("rate");
       auto samples = finite_f32_list(a, "samples");
       return answer(commands::sampler_load(*state, id, rate, std::move(samples)));
     }},
    {"sampler_play", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto id = a.get<std::uint32_t>("id");
       auto delay = finite_f32(a, "delay");
       auto period = maybe_finite_f32(a, "period");
       auto deck = a.get<Opt<Deck>>("deck");
       auto cue = a.get<Opt<commands::SampleCue>>("cue");
       return answer(commands::sampler_play(*state, id, delay, period, deck, cue));
     }},
    {"sampler_stop", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       return answer(commands::sampler_stop(*state, a.get<std::uint32_t>("id")));
     }},
    {"sampler_gain", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto id = a.get<std::uint32_t>("id");
       auto value = finite_f32(a, "value");
       return answer(commands::sampler_gain(*state, id, value));
     }},
    {"sampler_volume", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       return answer(commands::sampler_volume(*state, finite_f32(a, "value")));
     }},
};

}  // namespace

const std::vector<CommandDef>& command_table() { return table; }

}  // namespace lorvane::shell
