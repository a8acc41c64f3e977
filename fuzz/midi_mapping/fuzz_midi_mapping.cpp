// The controller mapping reader: the arguments of midi_route as JSON text
// ({"bindings":[...],"jogTicks":n,"pads":{...}}), read as the command reads
// them, built into a mapping, and used to resolve a fixed set of messages.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/args.h"
#include "deck/desk/routes.h"
#include "deck/midi/input.h"

using namespace lorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json args = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (args.is_discarded()) return 0;
  deck::desk::Routes routes;
  try {
    const core::Args a(args, "midi_route");
    auto bindings = a.get<std::vector<deck::desk::Binding>>("bindings");
    auto jog_ticks = a.get<double>("jogTicks");
    auto pads = a.get<std::optional<deck::desk::Pads>>("pads");
    routes = deck::desk::Routes::create(std::move(bindings), std::move(pads), jog_ticks);
  } catch (const core::ArgError&) {
    return 0;
  }
  if (!(routes.jog_ticks > 0.0)) std::abort();
  for (const auto& [key, route] : routes.routes) {
    if (deck::desk::deck_bound(route.action.code) && route.action.deck > 1) std::abort();
  }
  // Every status kind over a spread of numbers and values.
  for (int status : {0x80, 0x90, 0x97, 0xB0, 0xB1, 0xC0}) {
    for (int number = 0; number < 256; number += 3) {
      for (int value : {0, 1, 63, 64, 65, 127, 128, 255}) {
        const std::uint8_t m[3] = {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(number),
                                   static_cast<std::uint8_t>(value)};
        auto resolved = deck::midi::resolve(routes, m, 3);
        if (!resolved) continue;
        if (std::isnan(resolved->value)) std::abort();
        const bool relative =
            resolved->action.code == deck::desk::ActionCode::JogTurn || resolved->action.code == deck::desk::ActionCode::JogBend;
        if (!relative && (resolved->value < 0.0 || resolved->value > 1.0)) std::abort();
      }
    }
  }
  return 0;
}
