/*
 * Turns the bindings a page sends into the route table. Each binding's key names an action, either
 * from the fixed name table or as "pad1".."pad8", and deck actions must also carry a deck suffix.
 * Routes::create stores one route per (status, number) key and, for a 14-bit pair, a second copy
 * flagged low under the low-byte controller. Binding::read and Pads::read accept an object or a
 * positional array through the shared record helper, and value_or_throw turns any refusal into an
 * exception.
 */
#include "deck/desk/routes.h"

#include <string_view>
#include <utility>

#include "deck/protocol/fields.h"

namespace lorvane::deck::desk {

namespace {

using protocol::Fields;
using protocol::refusal;
using protocol::value_or_throw;
using protocol::wrong_type;

// A name-table entry; jump_beats is the signed beat count of the two jump actions and 0 for every
// other action.
struct Named {
  std::string_view name;
  ActionCode code;
  std::int32_t jump_beats = 0;
};

// Every action a binding can name; the pad block's loop pads have no name.
constexpr Named kNames[] = {
    {"volume", ActionCode::Fader},
    {"gain", ActionCode::Trim},
    {"eqHigh", ActionCode::High},
    {"eqMid", ActionCode::Mid},
    {"eqLow", ActionCode::Low},
    {"filter", ActionCode::Filter},
    {"crossfader", ActionCode::Crossfader},
    {"master", ActionCode::Master},
    {"headsetVolume", ActionCode::HeadsetVolume},
    {"headsetMix", ActionCode::HeadsetMix},
    {"jogTouch", ActionCode::JogTouch},
    {"jogTurn", ActionCode::JogTurn},
    {"play", ActionCode::Play},
    {"cue", ActionCode::Cue},
    {"tempo", ActionCode::Tempo},
    {"loop", ActionCode::Loop},
    {"loopHalf", ActionCode::LoopHalf},
    {"loopDouble", ActionCode::LoopDouble},
    {"loopIn", ActionCode::LoopIn},
    {"loopOut", ActionCode::LoopOut},
    {"jumpBack", ActionCode::Jump, -4},
    {"jumpForward", ActionCode::Jump, 4},
    {"jogBend", ActionCode::JogBend},
    {"headsetCue", ActionCode::HeadsetCue},
};

// The action of a name without its deck: a table entry or "pad1".."pad8".
std::optional<Action> named_action(std::string_view name) {
  for (const Named& n : kNames) {
    if (n.name == name) return Action{n.code, n.jump_beats, 0, 0};
  }
  // Only exactly four characters pass, so "pad9", "pad0" and "pad10" are refused; the pad index is
  // zero-based, so "pad3" gives 2 in the action's last field.
  if (name.size() == 4 && name.starts_with("pad") && name[3] >= '1' && name[3] <= '8') {
    return Action{ActionCode::Pad, 0, 0, static_cast<std::uint64_t>(name[3] - '1')};
  }
  return std::nullopt;
}

// The deck after the colon: an optional "+" and decimal digits (leading
// zeros allowed) of value 0 or 1.
std::optional<std::uint64_t> deck_of(std::string_view text) {
  // "+" on its own leaves an empty text and is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Leading zeros are dropped before comparing: "+01" gives 1, "000" gives 0 (all zeros, npos),
  // and "10" or "2" are refused.
  const auto first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return 0;
  text.remove_prefix(first);
  if (text == "1") return 1;
  return std::nullopt;
}

}  // namespace

// With no colon, substr(0, npos) yields the whole key as the name. Example: "play:1" splits at 4
// into "play" and "1", giving deck 1; "master:0" is refused because a global action may not name a
// deck.
std::optional<Action> action_of_key(const std::string& key) {
  const std::string_view whole(key);
  const auto colon = whole.find(':');
  const std::string_view name = whole.substr(0, colon);
  auto action = named_action(name);
  if (!action) return std::nullopt;
  const bool needs_deck = deck_bound(action->code);
  if (colon == std::string_view::npos) {
    if (needs_deck) return std::nullopt;
    return action;
  }
  if (!needs_deck) return std::nullopt;
  // "play:" passes an empty deck text, which deck_of refuses.
  const auto deck = deck_of(whole.substr(colon + 1));
  if (!deck) return std::nullopt;
  action->deck = *deck;
  return action;
}

namespace {

// A record of `owner` in its object or array form, read by `read_fields`.
template <class T, class Read>
Result<T> record(const Json& value, const char* owner, const char* what, Read read_fields) {
  if (!value.is_object() && !value.is_array()) return refusal(what, wrong_type(value));
  // The array form is read positionally from index 0, in the order the reader asks for fields.
  Fields f = value.is_object() ? Fields::of_object(value, owner) : Fields::of_array(value, 0, owner);
  T out = read_fields(f);
  // The record is read in full first, and a failure reported by finish replaces it.
  if (auto done = f.finish(); !done) return Failure{done.error()};
  return out;
}

}  // namespace

Binding Binding::read(const Json& value) {
  return value_or_throw(record<Binding>(value, "a binding", "a binding, an object or an array", [](Fields& f) {
    Binding b;
    b.s = f.byte("s");
    b.n = f.byte("n");
    b.l = f.maybe_byte("l");
    b.r = f.maybe_text("r");
    b.i = f.maybe_byte("i");
    b.key = f.text("key");
    return b;
  }));
}

Pads Pads::read(const Json& value) {
  return value_or_throw(record<Pads>(value, "the pads", "the pads, an object or an array", [](Fields& f) {
    Pads p;
    p.status = f.two_bytes("status");
    p.cues = f.byte("cues");
    p.loop = f.maybe_byte("loop");
    p.jump = f.maybe_byte("jump");
    p.shift_note = f.boolean_or_false("shiftNote");
    return p;
  }));
}

Routes Routes::create(std::vector<Binding> bindings, std::optional<Pads> pads, double jog_ticks) {
  Routes out;
  // The comparison is false for zero, negatives and NaN, which all fall back to 720.
  out.jog_ticks = jog_ticks > 0.0 ? jog_ticks : kDefaultJogTicks;
  out.pads = std::move(pads);
  for (const Binding& b : bindings) {
    const auto action = action_of_key(b.key);
    if (!action) continue;
    Route route;
    route.action = *action;
    route.key_status = b.s;
    route.key_number = b.n;
    route.paired = b.l.has_value();
    // An absent "i", or any value other than 1, leaves the route uninverted.
    route.invert = b.i == std::uint8_t{1};
    // An absent "r" compares unequal to both strings, so it gives Automatic.
    route.mode = b.r == "twos" ? EncoderMode::Twos : b.r == "center" ? EncoderMode::Center : EncoderMode::Automatic;
    // insert_or_assign lets a later binding on the same key win; status 0xB0 with number 7 gives
    // key 0xB007.
    out.routes.insert_or_assign(route_key(b.s, b.n), route);
    if (b.l) {
      // The low copy keeps key_number as the binding's "n", tying it back to the pair's high-byte
      // route.
      Route low = route;
      low.low = true;
      out.routes.insert_or_assign(route_key(b.s, *b.l), low);
    }
  }
  return out;
}

}  // namespace lorvane::deck::desk
