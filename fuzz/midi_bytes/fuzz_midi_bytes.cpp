// The MIDI bytes reader: incoming controller messages resolved through a
// mapping that binds every kind of action, then applied to the desk.
//
// The same deliveries are cut into messages as an input cuts them, and the
// whole input is made a port name.
//
// Input: a sequence of messages, each a length byte (its low 3 bits, 0..7)
// followed by that many bytes. Messages may be cut short by the end.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/text.h"
#include "deck/desk/desk.h"
#include "deck/desk/routes.h"
#include "deck/midi/input.h"
#include "deck/midi/midi.h"

using namespace lorvane;

namespace {

deck::desk::Binding bind(std::uint8_t s, std::uint8_t n, const char* key, const char* mode = nullptr,
                   std::optional<std::uint8_t> low = std::nullopt, std::optional<std::uint8_t> invert = std::nullopt) {
  deck::desk::Binding b;
  b.s = s;
  b.n = n;
  b.key = key;
  if (mode) b.r = mode;
  b.l = low;
  b.i = invert;
  return b;
}

deck::desk::Routes mapping() {
  deck::desk::Pads pads;
  pads.status = {0x97, 0x98};
  pads.cues = 0x10;
  pads.loop = 0x20;
  pads.jump = 0x30;
  pads.shift_note = false;
  const char* keys[] = {"volume:0", "gain:0",  "eqHigh:1",   "eqMid:1",     "eqLow:0",   "filter:1",  "crossfader",
                        "master",   "headsetVolume", "headsetMix", "jogTouch:0", "jogTurn:0", "play:0",  "cue:1",
                        "tempo:1",  "pad1:0",  "pad8:1",     "loop:0",      "loopHalf:0", "loopDouble:1", "loopIn:0",
                        "loopOut:0", "jumpBack:1", "jumpForward:0", "jogBend:1", "headsetCue:0"};
  std::vector<deck::desk::Binding> bindings;
  std::uint8_t n = 0;
  for (const char* key : keys) {
    bindings.push_back(bind(0xB0, n, key));
    bindings.push_back(bind(0x90, n, key));
    ++n;
  }
  bindings.push_back(bind(0xB1, 1, "jogTurn:1", "twos"));
  bindings.push_back(bind(0xB1, 2, "jogBend:0", "center"));
  bindings.push_back(bind(0xB1, 3, "tempo:0", nullptr, 35, 1));
  bindings.push_back(bind(0xB1, 4, "crossfader", nullptr, 36));
  return deck::desk::Routes::create(std::move(bindings), pads, 0);
}

// A desk whose decks know a song, a tempo recipe and a grid, so that every
// action has something to act on.
deck::desk::Desk ready_desk() {
  deck::desk::Desk d;
  for (auto& f : d.decks) {
    f.ready = true;
    f.bpm = 128.0;
    f.tempo_range = 8.0;
    f.base = 1.0;
    f.scale = 1.0;
    f.quant = true;
    f.grid = {0, 468.75, 937.5, 1406.25};
    f.loop_size = 4;
    f.vinyl = true;
    f.pad_mode = deck::desk::PadMode::HotCues;
    f.hot_cues[0] = 1.0;
  }
  return d;
}

// Relative controls move by at most 64 ticks a message; every other value
// lies within 0..1.
bool in_range(deck::desk::ActionCode code, double value, double jog_ticks) {
  if (code == deck::desk::ActionCode::JogTurn || code == deck::desk::ActionCode::JogBend) {
    const double most = 64.0 / jog_ticks * 1.8;
    return value >= -most && value <= most;
  }
  return value >= 0.0 && value <= 1.0;
}

// The deliveries cut into messages: no message longer than the cap, a
// system exclusive one holds no status byte but its first and a last F7,
// and a real-time byte inside one comes out alone.
void check_framing(const std::uint8_t* data, std::size_t size) {
  deck::midi::Framer framer;
  auto check = [](const std::uint8_t* m, std::size_t n) {
    if (n == 0 || n > deck::midi::kLongestMessage) std::abort();
    if (m[0] != 0xF0) return;
    for (std::size_t i = 1; i < n; ++i) {
      if ((m[i] & 0x80) && !(m[i] == 0xF7 && i == n - 1)) std::abort();
    }
  };
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = std::min<std::size_t>(data[at] & 7, size - at - 1);
    framer.feed(data + at + 1, length, check);
    at += 1 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_framing(data, size);
  // The whole input as a port name: valid UTF-8 once made so, and kept so.
  const std::string name = core::lossy_utf8(std::string(reinterpret_cast<const char*>(data), size));
  (void)Json(name).dump();  // throws on invalid UTF-8
  if (core::lossy_utf8(name) != name) std::abort();
  deck::desk::Routes routes = mapping();
  deck::desk::Desk desk = ready_desk();
  std::vector<std::pair<std::uint64_t, deck::midi::Bytes>> forwarded;
  std::uint64_t stamp = 0;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = std::min<std::size_t>(data[at] & 7, size - at - 1);
    const std::uint8_t* message = data + at + 1;
    at += 1 + length;
    ++stamp;
    if (auto resolved = deck::midi::resolve(routes, message, length)) {
      if (!in_range(resolved->action.code, resolved->value, routes.jog_ticks)) std::abort();
      deck::desk::Surroundings around;
      around.positions = {stamp * 0.1, 2.0};
      around.jog_ticks = routes.jog_ticks;
      auto commands = desk.hardware(stamp, resolved->action, around, resolved->value);
      if (commands.size() > 2) std::abort();
    }
    forwarded.emplace_back(stamp, deck::midi::Bytes(message, message + length));
  }
  (void)deck::midi::batch_json(forwarded).dump();
  return 0;
}
