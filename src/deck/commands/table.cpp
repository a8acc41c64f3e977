// Deck control and the audio engine: the command entries, with the reading of their arguments.

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "audio/output.h"
#include "core/command.h"
#include "core/runtime.h"
#include "deck/commands/audio_json.h"
#include "deck/commands/device_commands.h"
#include "deck/commands/loading.h"
#include "deck/protocol/message.h"
#include "deck/commands/message_path.h"
#include "deck/commands/meters.h"
#include "deck/commands/sample_cue.h"
#include "deck/commands/state.h"
#include "deck/commands/table.h"

namespace lorvane::deck::commands {

namespace {

using namespace core::table_names;

// This only raises the deck's load generation, so a running deck_load for that deck answers null
// at its next check; nothing else is undone.
Answer deck_cancel_load(const AppHandle& app, const Args& a) {
  auto state = need<commands::AudioState>(app, "commands::AudioState");
  Deck deck = a.get<Deck>("deck");
  state->supersede(deck);  // decks other than 0 and 1 are ignored
  return Answer::ok();
}

using core::answer_of;

// A 32-bit float argument that stays finite in 32 bits: a level such as 1e39
// is refused as an invalid value instead of reaching the mixer as infinity.
float finite_f32(const Args& a, std::string_view key) {
  const double v = a.get<double>(key);
  // The value is read as a double and then checked. For example, 1e39 is a finite double but
  // exceeds the float maximum of about 3.4e38, so it is refused; NaN and infinities are refused
  // too.
  if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max())
    throw a.error(key, "expected a finite number of 32 bits");
  return static_cast<float>(v);
}

std::optional<float> maybe_finite_f32(const Args& a, std::string_view key) {
  // An absent key answers nullopt; a present one is read again through finite_f32, so the same
  // checks apply.
  if (!a.get<Opt<double>>(key)) return std::nullopt;
  return finite_f32(a, key);
}

std::vector<float> finite_f32_list(const Args& a, std::string_view key) {
  const auto values = a.get<std::vector<double>>(key);
  std::vector<float> out;
  out.reserve(values.size());
  for (double v : values) {
    // One bad element refuses the whole list; no partial list is returned.
    if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max())
      throw a.error(key, "expected an array of finite numbers of 32 bits");
    out.push_back(static_cast<float>(v));
  }
  return out;
}


// Each entry names a command and how it runs. deck_load alone answers through the `done` callback
// from a runtime task instead of by returning.
const core::CommandTable table = {
    // The load's number is taken here, as the command arrives, so that a
    // deck_cancel_load or deck_load sent after it supersedes it even when it
    // runs before the load's task has begun; the rest is a task.
    {"deck_load", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto deck = a.get<Deck>("deck");
       auto source = a.get<Text>("source");
       auto progress = a.channel("onProgress");
       const std::uint64_t generation = state->supersede(deck);  // decks other than 0 and 1 are refused below
       // The generation taken above travels with the task, so deck_load can tell when a later
       // request has superseded it.
       app->runtime().spawn([app, state, deck, generation, source = std::move(source), progress,
                             done = std::move(done)] {
         try {
           auto loaded = commands::deck_load(app, *state, deck, generation, source, progress);
           // A failed load answers its error; a load that succeeded with nothing, as when it was
           // superseded, answers JSON null.
           if (!loaded) return done(Answer::fail(loaded.error()));
           done(Answer::ok(*loaded ? commands::to_json(**loaded) : Json(nullptr)));
         } catch (const std::exception& e) {
           done(Answer::fail(std::string("command `deck_load` failed: ") + e.what()));
         } catch (...) {
           done(Answer::fail("command `deck_load` failed"));
         }
       });
     }},
    {"deck_cancel_load", Runs::Main, deck_cancel_load},
    {"audio_send", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       return answer_of(commands::audio_send(*state, a.get<protocol::Message>("message")));
     }},
    {"audio_send_many", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto messages = a.get<std::vector<protocol::Message>>("messages");
       // seen and during are optional; when they are absent or short, each message falls back to
       // the defaults that audio_send_many applies.
       auto seen = a.get<Opt<std::vector<std::uint64_t>>>("seen");
       auto during = a.get<Opt<std::vector<std::uint64_t>>>("during");
       return answer_of(commands::audio_send_many(*state, std::move(messages), seen, during));
     }},
    {"audio_subscribe", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       // Each call starts a new report thread and ends the previous subscription's.
       return answer_of(commands::audio_subscribe(*state, a.channel("onReport")));
     }},
    {"audio_status", Runs::Main,
     [](const AppHandle& app, const Args&) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto status = commands::audio_status(*state);
       if (!status) return Answer::fail(status.error());
       return Answer::ok(commands::to_json(*status));
     }},
    {"audio_set_devices", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto master = a.get<Text>("master");
       auto headset = a.get<Text>("headset");
       return answer_of(commands::audio_set_devices(*state, master, headset));
     }},
    {"audio_list_outputs", Runs::Task,
     [](const AppHandle& app, const Args&) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       std::shared_ptr<audio::Engine> engine;
       {
         auto locked = state->engine->lock();
         if (locked.poisoned()) return Answer::fail(kPoisonedLock);
         engine = *locked;
       }
       // The engine pointer is copied out under the lock, and the lock is dropped before devices
       // are listed, so the listing does not hold the engine lock.
       auto outputs = audio::list_outputs(engine->system());
       if (!outputs) return Answer::fail(outputs.error());
       Json list = Json::array();
       for (const auto& device : *outputs) list.push_back(commands::to_json(device));
       return Answer::ok(std::move(list));
     }},
    {"audio_release", Runs::Task,
     [](const AppHandle& app, const Args&) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       // release only queues the closing of the outputs; the settle below waits for it, and settle
       // may not run on the page's thread.
       commands::release(*state);
       // A task: it answers once the outputs are closed.
       state->settle();
       return Answer::ok();
     }},
    {"sampler_load", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto id = a.get<std::uint32_t>("id");
       auto rate = a.get<std::uint32_t>("rate");
       // Any non-finite or out-of-range sample refuses the whole load before the sampler is
       // touched.
       auto samples = finite_f32_list(a, "samples");
       return answer_of(commands::sampler_load(*state, id, rate, std::move(samples)));
     }},
    {"sampler_play", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto id = a.get<std::uint32_t>("id");
       // delay is required and must be finite; period may be absent.
       auto delay = finite_f32(a, "delay");
       auto period = maybe_finite_f32(a, "period");
       auto deck = a.get<Opt<Deck>>("deck");
       // A cue is read as an object or a two-element array; a malformed one throws
       // core::TypeMismatch.
       auto cue = a.get<Opt<commands::SampleCue>>("cue");
       return answer_of(commands::sampler_play(*state, id, delay, period, deck, cue));
     }},
    {"sampler_stop", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       return answer_of(commands::sampler_stop(*state, a.get<std::uint32_t>("id")));
     }},
    {"sampler_gain", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       auto id = a.get<std::uint32_t>("id");
       // Gains and volumes also pass the 32-bit finiteness check, so none reaches the mixer as
       // infinity.
       auto value = finite_f32(a, "value");
       return answer_of(commands::sampler_gain(*state, id, value));
     }},
    {"sampler_volume", Runs::Main,
     [](const AppHandle& app, const Args& a) {
       auto state = need<commands::AudioState>(app, "commands::AudioState");
       return answer_of(commands::sampler_volume(*state, finite_f32(a, "value")));
     }},
};

}  // namespace

// Returns the one table defined at namespace scope; its entries live for the whole program.
const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::deck::commands
