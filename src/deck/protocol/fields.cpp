/*
 * Reads a JSON object's fields by key, or an array's elements in order, and converts each one. The
 * converters return either the value or a Bad that says what was wanted and why the value was
 * refused. Each accessor returns a fallback on failure and records only the first refusal in
 * wrong_, or the first absent required key in missing_. After a refusal, later reads still advance
 * but convert nothing. finish() must come after every read: it reports the refusal first, then,
 * for arrays, a length outside what the reads allow, then a missing field, each as "what (why)".
 */
#include "deck/protocol/fields.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

namespace lorvane::deck::protocol {

namespace {

// A value that is not what the field wants: what was wanted and why not.
struct Bad {
  // Callers widen `what` with the key and owner; `why` passes through unchanged.
  std::string what;
  std::string why;
};

// A field's value, or why the value is refused.
template <class T>
using Converted = std::variant<T, Bad>;

// Floats are refused even when whole, so 1.0 gives "invalid type: floating point `1.0`". Signed
// integers pass only from 0 up, so -1 gives "invalid value: integer `-1`".
Converted<std::uint64_t> to_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return Bad{"a non-negative integer", "invalid value: " + shown(v)};
  }
  return Bad{"a non-negative integer", wrong_type(v)};
}

Converted<double> to_f64(const Json& v) {
  if (!v.is_number()) return Bad{"a number", wrong_type(v)};
  return v.get<double>();
}

Converted<float> to_f32(const Json& v) {
  if (!v.is_number()) return Bad{"a number", wrong_type(v)};
  // A double can overflow the float range, so 1e39 is a valid number that becomes infinity here
  // and is refused.
  const float f = static_cast<float>(v.get<double>());
  if (!std::isfinite(f)) return Bad{"a number that is finite as a 32-bit float", "invalid value: " + shown(v)};
  return f;
}

Converted<bool> to_bool(const Json& v) {
  if (!v.is_boolean()) return Bad{"true or false", wrong_type(v)};
  return v.get<bool>();
}

Converted<std::string> to_text(const Json& v) {
  if (!v.is_string()) return Bad{"a string", wrong_type(v)};
  return v.get<std::string>();
}

Converted<std::uint8_t> to_byte(const Json& v) {
  const char* what = "an integer 0 to 255";
  auto n = to_integer(v);
  // Keeps to_integer's reason but reports the wider "0 to 255" wanted text.
  if (auto* bad = std::get_if<Bad>(&n)) return Bad{what, std::move(bad->why)};
  if (std::get<std::uint64_t>(n) > 255) return Bad{what, "invalid value: " + shown(v)};
  return static_cast<std::uint8_t>(std::get<std::uint64_t>(n));
}

Converted<std::optional<double>> to_f64_or_null(const Json& v) {
  // Null is an empty optional, not a refusal.
  if (v.is_null()) return std::optional<double>{};
  auto x = to_f64(v);
  if (auto* bad = std::get_if<Bad>(&x)) return std::move(*bad);
  return std::optional<double>{std::get<double>(x)};
}

// Each element through `convert`; an element's refusal names its index.
// `length`: the number of elements the list must have, if any.
template <class T, class Convert>
Converted<std::vector<T>> to_list(const Json& v, const char* what, Convert convert,
                                  std::optional<std::size_t> length = std::nullopt) {
  if (!v.is_array()) return Bad{what, wrong_type(v)};
  // Length is checked before any element, so a list of the wrong length reports its length and not
  // faulty elements.
  if (length && v.size() != *length) return Bad{what, "invalid length " + std::to_string(v.size())};
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto element = convert(v[i]);
    // For example, [1, "x"] as numbers gives "invalid type: string \"x\" at index 1".
    if (auto* bad = std::get_if<Bad>(&element)) return Bad{what, bad->why + " at index " + std::to_string(i)};
    out.push_back(std::move(std::get<T>(element)));
  }
  return out;
}

// A list of exactly N elements as an array.
template <class T, std::size_t N, class Convert>
Converted<std::array<T, N>> to_fixed(const Json& v, const char* what, Convert convert) {
  auto list = to_list<T>(v, what, convert, N);
  if (auto* bad = std::get_if<Bad>(&list)) return std::move(*bad);
  std::array<T, N> out{};
  // to_list has already enforced exactly N elements, so copy_n stays in range.
  std::copy_n(std::get<std::vector<T>>(list).begin(), N, out.begin());
  return out;
}

}  // namespace

// Strings are dumped with JSON quotes and escapes; arrays and objects are named only, never
// dumped.
std::string shown(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "a value of another kind";
  }
}

std::string wrong_type(const Json& v) { return "invalid type: " + shown(v); }

Failure refusal(const std::string& what, const std::string& why) { return Failure{what + " (" + why + ")"}; }

Fields Fields::of_object(const Json& object, std::string owner) { return Fields(object, false, 0, std::move(owner)); }

Fields Fields::of_array(const Json& array, std::size_t first, std::string owner) {
  return Fields(array, true, first, std::move(owner));
}

const Json* Fields::next(const char* key, bool may_be_absent) {
  if (array_) {
    // position_ advances even past the end, so finish() knows how many elements were asked for.
    const std::size_t at = position_++;
    if (at < value_.size()) return &value_[at];
    // Elements missing at the end: the length is refused by finish(), once
    // the whole shape is known.
    return nullptr;
  }
  auto it = value_.find(key);
  if (it != value_.end()) return &*it;
  // Only the first absent required key is kept; optional keys never record one.
  if (!may_be_absent && !missing_) {
    missing_ = Missing{"the field `" + std::string(key) + "` of " + owner_, "missing field `" + std::string(key) + "`"};
  }
  return nullptr;
}

void Fields::reject(const std::string& what, const std::string& why) {
  // The first refusal wins; later ones are dropped.
  if (!wrong_) wrong_ = refusal(what, why);
}

template <class T, class Convert>
T Fields::required(const char* key, Convert convert, T fallback) {
  const Json* v = next(key, false);
  // Once a refusal is recorded, next() still runs so array positions keep advancing, but nothing
  // more is converted.
  if (!v || wrong_) return fallback;
  auto value = convert(*v);
  if (auto* bad = std::get_if<Bad>(&value)) {
    reject(bad->what + " for `" + key + "` of " + owner_, bad->why);
    return fallback;
  }
  return std::move(std::get<T>(value));
}

template <class T, class Convert>
std::optional<T> Fields::optional(const char* key, Convert convert) {
  // An optional field may be absent from an object, never from an array.
  const Json* v = next(key, !array_);
  // A null counts as absent for optional fields.
  if (!v || v->is_null() || wrong_) return std::nullopt;
  auto value = convert(*v);
  if (auto* bad = std::get_if<Bad>(&value)) {
    reject(bad->what + " or null for `" + key + "` of " + owner_, bad->why);
    return std::nullopt;
  }
  return std::move(std::get<T>(value));
}

std::uint64_t Fields::integer(const char* key) { return required<std::uint64_t>(key, to_integer, 0); }
double Fields::f64(const char* key) { return required<double>(key, to_f64, 0.0); }
float Fields::f32(const char* key) { return required<float>(key, to_f32, 0.0f); }
bool Fields::boolean(const char* key) { return required<bool>(key, to_bool, false); }
std::string Fields::text(const char* key) { return required<std::string>(key, to_text, {}); }
std::optional<double> Fields::maybe_f64(const char* key) { return optional<double>(key, to_f64); }
std::optional<bool> Fields::maybe_boolean(const char* key) { return optional<bool>(key, to_bool); }
std::optional<std::string> Fields::maybe_text(const char* key) { return optional<std::string>(key, to_text); }

bool Fields::boolean_or_false(const char* key) {
  // Each such read in an array lets finish() accept one element fewer at the end, so a missing
  // trailing flag reads as false.
  if (array_) ++may_drop_;
  const Json* v = next(key, true);
  if (!v || wrong_) return false;
  auto value = to_bool(*v);
  if (auto* bad = std::get_if<Bad>(&value)) {
    reject(bad->what + " for `" + key + "` of " + owner_, bad->why);
    return false;
  }
  return std::get<bool>(value);
}

std::vector<std::optional<double>> Fields::f64_or_null_list(const char* key) {
  return required<std::vector<std::optional<double>>>(
      key,
      [](const Json& v) { return to_list<std::optional<double>>(v, "an array of numbers or nulls", to_f64_or_null); },
      {});
}

std::vector<double> Fields::f64_list(const char* key) {
  return required<std::vector<double>>(
      key, [](const Json& v) { return to_list<double>(v, "an array of numbers", to_f64); }, {});
}

std::array<float, 4> Fields::four_f32(const char* key) {
  return required<std::array<float, 4>>(
      key, [](const Json& v) { return to_fixed<float, 4>(v, "an array of 4 numbers", to_f32); }, {});
}

std::uint8_t Fields::byte(const char* key) { return required<std::uint8_t>(key, to_byte, 0); }
std::optional<std::uint8_t> Fields::maybe_byte(const char* key) { return optional<std::uint8_t>(key, to_byte); }

std::array<std::uint8_t, 2> Fields::two_bytes(const char* key) {
  return required<std::array<std::uint8_t, 2>>(
      key, [](const Json& v) { return to_fixed<std::uint8_t, 2>(v, "an array of 2 integers 0 to 255", to_byte); },
      {});
}

Status Fields::finish() const {
  if (wrong_) return *wrong_;
  if (array_) {
    // The shape is known now: position_ elements, of which the last
    // may_drop_ may be left off. A missing element is only a fault when
    // fewer than that remain.
    const std::size_t most = position_;
    // For example, five reads including two boolean_or_false give least 3 and most 5; an array of
    // 6 yields "an array of 3 or 5 elements for … (invalid length 6)".
    const std::size_t least = position_ - may_drop_;
    const std::size_t have = value_.size();
    if (have < least || have > most) {
      std::string shape = least == most ? std::to_string(most) : std::to_string(least) + " or " + std::to_string(most);
      return refusal("an array of " + shape + " elements for " + owner_, "invalid length " + std::to_string(have));
    }
    return {};
  }
  // Only objects set missing_, and a refusal outranks it.
  if (missing_) return refusal(missing_->what, missing_->why);
  return {};
}

}  // namespace lorvane::deck::protocol
