/*
 * Turns one JSON value into a Message. parse() tells the object form from the array form,
 * kind_of() maps the type text to its index in Message::Kind, and read_kind() runs that index's
 * reader from kReaders over a Fields, then asks Fields::finish() whether the record stands. read()
 * and the ArgReader for lists turn a refusal into core::TypeMismatch, and the list reader also
 * names the failing element's index.
 */
#include "deck/protocol/message.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "deck/protocol/fields.h"

namespace lorvane::deck::protocol {

namespace {

using M = Message;

// "attach", "unload", … in order: the list an unknown type is told.
std::string type_list() {
  std::string out;
  // Puts ", " before every name but the first, giving "attach", "unload", … with each name in
  // double quotes.
  for (std::string_view t : Message::kTypes) {
    if (!out.empty()) out += ", ";
    out += '"';
    out += t;
    out += '"';
  }
  return out;
}

// The index in Message::Kind that a "type" value names.
Result<std::size_t> kind_of(const Json& type) {
  // A non-string type such as 5 is refused by its kind ("invalid type: integer `5`"). A string
  // that names no kind is refused below with its JSON text, quotes included, e.g. unknown variant
  // "stop".
  if (!type.is_string()) return refusal("a message type, one of " + type_list(), wrong_type(type));
  const auto& text = type.get_ref<const std::string&>();
  const auto it = std::find(Message::kTypes.begin(), Message::kTypes.end(), text);
  if (it == Message::kTypes.end()) {
    return refusal("a message type, one of " + type_list(), "unknown variant " + type.dump());
  }
  // The position in kTypes is the variant index, since the two lists are declared in the same
  // order and their sizes are checked to match. For example "play" gives 2, so kReaders[2] builds
  // a Play.
  return static_cast<std::size_t>(it - Message::kTypes.begin());
}

// The fields of each kind, in declared order: one reader per kind, so that a
// kind without one does not build. Braced initialisers evaluate their
// elements in order, which the array form relies on.
template <class K>
using As = std::type_identity<K>;

M::Attach read(Fields& f, As<M::Attach>) { return {f.integer("deck"), f.integer("seq")}; }
M::Unload read(Fields& f, As<M::Unload>) { return {f.integer("deck")}; }
M::Play read(Fields& f, As<M::Play>) { return {f.integer("deck"), f.integer("seq")}; }
M::Pause read(Fields& f, As<M::Pause>) { return {f.integer("deck"), f.integer("seq")}; }
M::Seek read(Fields& f, As<M::Seek>) { return {f.integer("deck"), f.f64("seconds"), f.integer("seq")}; }
M::Rate read(Fields& f, As<M::Rate>) {
  return {f.integer("deck"),         f.f64("rate"),        f.boolean("keyLock"),
          f.maybe_f64("tempoRange"), f.maybe_f64("base"),  f.maybe_f64("nudge"),
          f.maybe_f64("correction"), f.maybe_f64("scale"), f.maybe_boolean("lock")};
}
M::DeckInfo read(Fields& f, As<M::DeckInfo>) {
  return {f.integer("deck"),  f.boolean("ready"), f.text("padMode"),  f.f64("cue"),      f.f64_or_null_list("hotCues"),
          f.boolean("vinyl"), f.boolean("quant"), f.maybe_f64("bpm"), f.f64("loopSize"), f.maybe_f64("loopIn")};
}
M::Grid read(Fields& f, As<M::Grid>) { return {f.integer("deck"), f.f64_list("beats")}; }
M::StopTime read(Fields& f, As<M::StopTime>) { return {f.integer("deck"), f.f64("seconds")}; }
M::Reverse read(Fields& f, As<M::Reverse>) { return {f.integer("deck"), f.boolean("on")}; }
M::Pitch read(Fields& f, As<M::Pitch>) { return {f.integer("deck"), f.f64("semitones")}; }
M::Loop read(Fields& f, As<M::Loop>) {
  return {f.integer("deck"), f.maybe_f64("start"), f.maybe_f64("end"), f.maybe_f64("beats")};
}
M::ScrubStart read(Fields& f, As<M::ScrubStart>) { return {f.integer("deck"), f.f64("seconds")}; }
M::ScrubMove read(Fields& f, As<M::ScrubMove>) { return {f.integer("deck"), f.f64("seconds")}; }
M::ScrubEnd read(Fields& f, As<M::ScrubEnd>) { return {f.integer("deck"), f.integer("seq")}; }
M::StemGains read(Fields& f, As<M::StemGains>) { return {f.integer("deck"), f.four_f32("gains")}; }
M::Mix read(Fields& f, As<M::Mix>) {
  return {f.integer("deck"), f.f32("trim"),    f.f32("highDb"),
          f.f32("midDb"),    f.f32("lowDb"),   f.f32("lowpass"),
          f.f32("highpass"), f.f32("channel"), f.boolean_or_false("bassHeld")};
}
M::FaderCurve read(Fields& f, As<M::FaderCurve>) { return {f.text("curve")}; }
M::CueSend read(Fields& f, As<M::CueSend>) { return {f.integer("deck"), f.f32("gain")}; }
M::Output read(Fields& f, As<M::Output>) { return {f.integer("deck"), f.f32("gain")}; }
M::SetFx read(Fields& f, As<M::SetFx>) { return {f.integer("deck"), f.maybe_text("name")}; }
M::FxParams read(Fields& f, As<M::FxParams>) {
  return {f.integer("deck"), f.f32("power"), f.f32("x"), f.f32("beat")};
}
M::FxHit read(Fields& f, As<M::FxHit>) { return {f.integer("deck"), f.f32("seconds")}; }
M::Volume read(Fields& f, As<M::Volume>) { return {f.f32("value")}; }
M::Limiter read(Fields& f, As<M::Limiter>) { return {f.boolean("on")}; }
M::HeadsetVolume read(Fields& f, As<M::HeadsetVolume>) { return {f.f32("value")}; }
M::HeadsetMix read(Fields& f, As<M::HeadsetMix>) { return {f.f32("cue"), f.f32("master")}; }

// The reader of each kind, by its index in Message::Kind.
using Reader = Message (*)(Fields&);
template <std::size_t... I>
constexpr std::array<Reader, sizeof...(I)> readers(std::index_sequence<I...>) {
  // There is one capture-free lambda per variant alternative, each converting to a plain function
  // pointer, so the table is built at compile time and indexed directly by the kind's index.
  return {[](Fields& f) -> Message { return read(f, As<std::variant_alternative_t<I, M::Kind>>{}); }...};
}
constexpr auto kReaders = readers(std::make_index_sequence<std::variant_size_v<M::Kind>>{});

// Reads the fields of kind `index` from `fields` and checks the record whole.
Result<Message> read_kind(std::size_t index, Fields fields) {
  // The readers answer placeholders instead of stopping on a refusal, so a Message is built here
  // even for a refused record. Only finish() decides whether it is kept, and without that check
  // the placeholders would pass as real values.
  Message message = kReaders[index](fields);
  if (auto done = fields.finish(); !done) return Failure{done.error()};
  return message;
}

// Gives the type in double quotes, e.g. "play", which Fields uses to name the record in its
// refusals.
std::string owner(std::size_t index) { return "\"" + std::string(Message::kTypes[index]) + "\""; }

}  // namespace

Result<Message> Message::parse(const Json& value) {
  if (value.is_object()) {
    const auto type = value.find("type");
    // An object without "type" cannot pick a reader, so it is refused before any field is read.
    if (type == value.end()) return refusal("a deck message with the key `type`", "missing field `type`");
    const auto index = kind_of(*type);
    if (!index) return Failure{index.error()};
    return read_kind(*index, Fields::of_object(value, owner(*index)));
  }
  if (value.is_array()) {
    // Element 0 is the type, so an empty array is refused before it is indexed. The fields start
    // at element 1: ["seek",1,12.5,4] reads deck 1, 12.5 seconds, seq 4.
    if (value.empty()) return refusal("a deck message, an array that starts with its type", "invalid length 0");
    const auto index = kind_of(value[0]);
    if (!index) return Failure{index.error()};
    return read_kind(*index, Fields::of_array(value, 1, owner(*index)));
  }
  return refusal("a deck message, an object or an array", wrong_type(value));
}

Message Message::read(const Json& value) { return value_or_throw(parse(value)); }

std::optional<std::uint64_t> Message::deck() const {
  return std::visit(
      [](const auto& k) -> std::optional<std::uint64_t> {
        // This is chosen at compile time for each alternative: any kind with a `deck` member
        // answers it, so a new kind gets the right answer from its fields alone.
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
  // A single message object, or any other value that is not an array, is refused whole before any
  // element is parsed.
  if (!v.is_array()) throw TypeMismatch{"an array of deck messages"};
  std::vector<deck::protocol::Message> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto message = deck::protocol::Message::parse(v[i]);
    if (!message) {
      // The element's own refusal follows its index, e.g. [["play",0,3],5] fails with "an array of
      // deck messages, and at index 1 a deck message, an object or an array (invalid type: integer
      // `5`)". Elements after the failing one are not parsed.
      throw TypeMismatch{"an array of deck messages, and at index " + std::to_string(i) + " " + message.error()};
    }
    out.push_back(std::move(*message));
  }
  return out;
}

}  // namespace lorvane::core
