#pragma once

// A controller's mapping: which note or controller message does what. The
// page sends it with midi_route as a list of bindings, the jog wheel's ticks
// per turn and an optional block of performance pads; Routes is the lookup
// table the MIDI input callback resolves each message with.
//
// Threads: Routes::create touches nothing shared. One Routes per input lives
// under its own mutex, shared by midi_route and the input's callback.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/args.h"
#include "core/json.h"
#include "deck/desk/desk.h"

namespace lorvane::deck::desk {

// One binding: status byte "s" (with its channel), note or controller "n",
// action "key" ("play:0", "crossfader", ...), encoder mode "r" ("twos",
// "center", anything else automatic), the controller "l" of the low 7 bits of
// a 14-bit value, and "i" (1 inverts).
//
// JSON: an object, or the array [s, n, l, r, i, key].
struct Binding {
  std::uint8_t s = 0;
  std::uint8_t n = 0;
  std::optional<std::uint8_t> l;
  std::optional<std::string> r;
  std::optional<std::uint8_t> i;
  std::string key;

  static Binding read(const Json& value);
  bool operator==(const Binding&) const = default;
};

// A block of performance pads addressed by note groups (a note with its low 4
// bits cleared): the status bytes of deck 0's and deck 1's pads, the group of
// the pads that act by the deck's pad mode, and the optional loop and jump
// groups. With `shift_note`, notes with bit 3 set are ignored.
//
// JSON: {"status":[s0,s1],"cues":g,"loop":g|null,"jump":g|null,
// "shiftNote":bool}, or the array of these in this order.
struct Pads {
  std::array<std::uint8_t, 2> status{};
  std::uint8_t cues = 0;
  std::optional<std::uint8_t> loop;
  std::optional<std::uint8_t> jump;
  bool shift_note = false;

  static Pads read(const Json& value);
  bool operator==(const Pads&) const = default;
};

// Encoder modes of relative controls.
enum class EncoderMode : std::uint8_t { Automatic = 0, Center = 1, Twos = 2 };

// One entry of the table. `key_number` is the binding's "n", also in the
// route of a pair's low byte.
struct Route {
  Action action;
  std::uint8_t key_status = 0;
  std::uint8_t key_number = 0;
  bool low = false;     // this route carries the low 7 bits of a 14-bit pair
  bool paired = false;  // the binding has a low-byte controller
  bool invert = false;
  EncoderMode mode = EncoderMode::Automatic;

  bool operator==(const Route&) const = default;
};

// (status, number) as one key.
inline std::uint16_t route_key(std::uint8_t status, std::uint8_t number) {
  return static_cast<std::uint16_t>(status << 8 | number);
}

// The jog ticks of a mapping whose own are not positive.
inline constexpr double kDefaultJogTicks = 720.0;

struct Routes {
  std::unordered_map<std::uint16_t, Route> routes;
  // The last high byte of each 14-bit pair, under the pair's (s, n).
  std::unordered_map<std::uint16_t, std::uint8_t> held;
  double jog_ticks = 0.0;
  std::optional<Pads> pads;

  // The table of `bindings`; bindings whose key names no action, or names a
  // deck action without deck 0 or 1, or a global action with a deck, are
  // left out. A later binding on the same (s, n) replaces an earlier one.
  // Jog ticks that are not positive become 720.
  static Routes create(std::vector<Binding> bindings, std::optional<Pads> pads, double jog_ticks);

  const Route* find(std::uint8_t status, std::uint8_t number) const {
    auto it = routes.find(route_key(status, number));
    return it == routes.end() ? nullptr : &it->second;
  }
};

// The action a binding's key names ("play:1", "pad3:0", "master"), or none
// when the binding is to be left out.
std::optional<Action> action_of_key(const std::string& key);

}  // namespace lorvane::deck::desk

namespace lorvane::core {

template <>
struct ArgReader<deck::desk::Binding> {
  static deck::desk::Binding read(const Json& v) { return deck::desk::Binding::read(v); }
};

template <>
struct ArgReader<deck::desk::Pads> {
  static deck::desk::Pads read(const Json& v) { return deck::desk::Pads::read(v); }
};

}  // namespace lorvane::core
