#include "deck/protocol/message.h"

#include <algorithm>

#include "deck/protocol/fields.h"

namespace lorvane::deck::protocol {

namespace {

using detail::Fields;
using detail::refuse;
using detail::wrong_type;

// "attach", "unload", … in order: the list an unknown type is told.
std::string type_list() {
  std::string out;
  for (std::string_view t : Message::kTypes) {
    if (!out.empty()) out += ", ";
    out += '"';
    out += t;
    out += '"';
  }
  return out;
}

// The index in Message::Kind that a "type" value names.
std::size_t kind_of(const Json& type) {
  if (!type.is_string()) refuse("a message type, one of " + type_list(), wrong_type(type));
  const auto& text = type.get_ref<const std::string&>();
  const auto it = std::find(Message::kTypes.begin(), Message::kTypes.end(), text);
  if (it == Message::kTypes.end()) refuse("a message type, one of " + type_list(), "unknown variant " + type.dump());
  return static_cast<std::size_t>(it - Message::kTypes.begin());
}

// Reads the fields of kind `index`, in declared order. Braced initialisers
// evaluate their elements in order, which the array form relies on.
Message read_kind(std::size_t index, Fields& f) {
  using M = Message;
  switch (index) {
    case 0:
      return M::Attach{f.integer("deck"), f.integer("seq")};
    case 1:
      return M::Unload{f.integer("deck")};
    case 2:
      return M::Play{f.integer("deck"), f.integer("seq")};
    case 3:
      return M::Pause{f.integer("deck"), f.integer("seq")};
    case 4:
      return M::Seek{f.integer("deck"), f.f64("seconds"), f.integer("seq")};
    case 5:
      return M::Rate{f.integer("deck"),         f.f64("rate"),        f.boolean("keyLock"),
                     f.maybe_f64("tempoRange"), f.maybe_f64("base"),  f.maybe_f64("nudge"),
                     f.maybe_f64("correction"), f.maybe_f64("scale"), f.maybe_boolean("lock")};
    case 6:
      return M::DeckInfo{
          f.integer("deck"),  f.boolean("ready"), f.text("padMode"),  f.f64("cue"),      f.f64_or_null_list("hotCues"),
          f.boolean("vinyl"), f.boolean("quant"), f.maybe_f64("bpm"), f.f64("loopSize"), f.maybe_f64("loopIn")};
    case 7:
      return M::Grid{f.integer("deck"), f.f64_list("beats")};
    case 8:
      return M::StopTime{f.integer("deck"), f.f64("seconds")};
    case 9:
      return M::Reverse{f.integer("deck"), f.boolean("on")};
    case 10:
      return M::Pitch{f.integer("deck"), f.f64("semitones")};
    case 11:
      return M::Loop{f.integer("deck"), f.maybe_f64("start"), f.maybe_f64("end"), f.maybe_f64("beats")};
    case 12:
      return M::ScrubStart{f.integer("deck"), f.f64("seconds")};
    case 13:
      return M::ScrubMove{f.integer("deck"), f.f64("seconds")};
    case 14:
      return M::ScrubEnd{f.integer("deck"), f.integer("seq")};
    case 15:
      return M::StemGains{f.integer("deck"), f.four_f32("gains")};
    case 16:
      return M::Mix{f.integer("deck"), f.f32("trim"),    f.f32("highDb"),
                    f.f32("midDb"),    f.f32("lowDb"),   f.f32("lowpass"),
                    f.f32("highpass"), f.f32("channel"), f.boolean_or_false("bassHeld")};
    case 17:
      return M::FaderCurve{f.text("curve")};
    case 18:
      return M::CueSend{f.integer("deck"), f.f32("gain")};
    case 19:
      return M::Output{f.integer("deck"), f.f32("gain")};
    case 20:
      return M::SetFx{f.integer("deck"), f.maybe_text("name")};
    case 21:
      return M::FxParams{f.integer("deck"), f.f32("power"), f.f32("x"), f.f32("beat")};
    case 22:
      return M::FxHit{f.integer("deck"), f.f32("seconds")};
    case 23:
      return M::Volume{f.f32("value")};
    case 24:
      return M::Limiter{f.boolean("on")};
    case 25:
      return M::HeadsetVolume{f.f32("value")};
    default:
      return M::HeadsetMix{f.f32("cue"), f.f32("master")};
  }
}

}  // namespace

Message Message::read(const Json& value) {
  if (value.is_object()) {
    const auto type = value.find("type");
    if (type == value.end()) refuse("a deck message with the key `type`", "missing field `type`");
    const std::size_t index = kind_of(*type);
    Fields fields = Fields::of_object(value, "\"" + std::string(kTypes[index]) + "\"");
    Message message = read_kind(index, fields);
    fields.finish();
    return message;
  }
  if (value.is_array()) {
    if (value.empty()) refuse("a deck message, an array that starts with its type", "invalid length 0");
    const std::size_t index = kind_of(value[0]);
    Fields fields = Fields::of_array(value, 1, "\"" + std::string(kTypes[index]) + "\"");
    Message message = read_kind(index, fields);
    fields.finish();
    return message;
  }
  refuse("a deck message, an object or an array", wrong_type(value));
}

std::optional<std::uint64_t> Message::deck() const {
  return std::visit(
      [](const auto& k) -> std::optional<std::uint64_t> {
        if constexpr (requires { k.deck; }) {
          return k.deck;
        } else {
          return std::nullopt;
        }
      },
      kind);
}

}  // namespace lorvane::deck::protocol

namespace lorvane::core {

std::vector<deck::protocol::Message> ArgReader<std::vector<deck::protocol::Message>>::read(const Json& v) {
  if (!v.is_array()) throw TypeMismatch{"an array of deck messages"};
  std::vector<deck::protocol::Message> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    try {
      out.push_back(deck::protocol::Message::read(v[i]));
    } catch (const TypeMismatch& m) {
      throw TypeMismatch{"an array of deck messages, and at index " + std::to_string(i) + " " + m.expected};
    }
  }
  return out;
}

}  // namespace lorvane::core
