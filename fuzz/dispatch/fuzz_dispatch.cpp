// The dispatcher: one call of the page, its command name on the first line
// and its JSON arguments after it, dispatched to the program's command table
// with the managed state registered (a library in a temporary folder, an
// engine with no device open). Commands that would reach outside that
// sandbox or keep threads of their own (opening devices, walking or reading
// any path of the machine, loading songs from the network, meter threads,
// menus that need a display) are not dispatched.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"
#include "deck/commands/state.h"
#include "deck/midi/midi.h"
#include "library/library.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"
#include "shell/dispatcher.h"
#include "support/test_app.h"

using namespace lorvane;

namespace {

const std::set<std::string_view> kNotDispatched = {
    "audio_set_devices", "audio_list_outputs", "audio_subscribe",  "deck_load",       "library_add_folder",
    "library_rescan",    "library_drop",       "downloads_export", "stems_export",    "menu_popup",
    "notify"};

struct Sandbox {
  test::TestApp test_app;
  Sandbox() {
    auto library = library::Library::open(test_app.app);
    if (library) test_app.app->manage(*library);
    test_app.app->manage(std::make_shared<deck::commands::AudioState>(audio::Engine::create(256)));
    test_app.app->manage(std::make_shared<deck::midi::MidiState>());
    test_app.app->manage(std::make_shared<proxy::downloads::Service>());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Sandbox sandbox;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  const std::string name(input.substr(0, end));
  if (kNotDispatched.count(name)) return 0;
  Json args = Json::object();
  if (end != std::string_view::npos) {
    args = parse_json(input.substr(end + 1));
    if (args.is_discarded()) return 0;
  }
  const auto& app = sandbox.test_app.app;
  auto answer = std::make_shared<std::promise<void>>();
  auto done = answer->get_future();
  if (!shell::dispatch(app, name, std::move(args), app->frontend().generation(),
                       [answer](core::Answer) { answer->set_value(); })) {
    return 0;
  }
  done.wait();
  return 0;
}
