#include "deck/protocol/fields.h"

#include <cmath>
#include <utility>

#include "core/args.h"

namespace lorvane::deck::protocol::detail {

namespace {

// A value that is not what the field wants: what was wanted and why not.
struct Bad {
  std::string what;
  std::string why;
};

std::uint64_t to_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    throw Bad{"a non-negative integer", "invalid value: " + shown(v)};
  }
  throw Bad{"a non-negative integer", wrong_type(v)};
}

double to_f64(const Json& v) {
  if (!v.is_number()) throw Bad{"a number", wrong_type(v)};
  return v.get<double>();
}

float to_f32(const Json& v) {
  if (!v.is_number()) throw Bad{"a number", wrong_type(v)};
  const float f = static_cast<float>(v.get<double>());
  if (!std::isfinite(f)) throw Bad{"a number that is finite as a 32-bit float", "invalid value: " + shown(v)};
  return f;
}

bool to_bool(const Json& v) {
  if (!v.is_boolean()) throw Bad{"true or false", wrong_type(v)};
  return v.get<bool>();
}

std::string to_text(const Json& v) {
  if (!v.is_string()) throw Bad{"a string", wrong_type(v)};
  return v.get<std::string>();
}

// Each element through `convert`; an element's failure names its index.
template <class T, class Convert>
std::vector<T> to_list(const Json& v, const char* what, Convert convert) {
  if (!v.is_array()) throw Bad{what, wrong_type(v)};
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    try {
      out.push_back(convert(v[i]));
    } catch (const Bad& bad) {
      throw Bad{what, bad.why + " at index " + std::to_string(i)};
    }
  }
  return out;
}

std::uint8_t to_byte(const Json& v) {
  std::uint64_t n;
  try {
    n = to_integer(v);
  } catch (const Bad& bad) {
    throw Bad{"an integer 0 to 255", bad.why};
  }
  if (n > 255) throw Bad{"an integer 0 to 255", "invalid value: " + shown(v)};
  return static_cast<std::uint8_t>(n);
}

std::optional<double> to_f64_or_null(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return to_f64(v);
}

}  // namespace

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

void refuse(const std::string& what, const std::string& why) { throw core::TypeMismatch{what + " (" + why + ")"}; }

Fields Fields::of_object(const Json& object, std::string owner) { return Fields(object, false, 0, std::move(owner)); }

Fields Fields::of_array(const Json& array, std::size_t first, std::string owner) {
  return Fields(array, true, first, std::move(owner));
}

const Json* Fields::next(const char* key, bool may_be_absent) {
  if (array_) {
    const std::size_t at = position_++;
    if (at < value_.size()) return &value_[at];
    // Elements missing at the end: the length is refused by finish(), once
    // the whole shape is known.
    return nullptr;
  }
  auto it = value_.find(key);
  if (it != value_.end()) return &*it;
  if (!may_be_absent && !missing_) {
    missing_ = Missing{"the field `" + std::string(key) + "` of " + owner_, "missing field `" + std::string(key) + "`"};
  }
  return nullptr;
}

template <class T, class Convert>
T Fields::required(const char* key, Convert convert, T fallback) {
  const Json* v = next(key, false);
  if (!v) return fallback;
  try {
    return convert(*v);
  } catch (const Bad& bad) {
    refuse(bad.what + " for `" + key + "` of " + owner_, bad.why);
  }
}

template <class T, class Convert>
std::optional<T> Fields::optional(const char* key, Convert convert) {
  // An optional field may be absent from an object, never from an array.
  const Json* v = next(key, !array_);
  if (!v || v->is_null()) return std::nullopt;
  try {
    return convert(*v);
  } catch (const Bad& bad) {
    refuse(bad.what + " or null for `" + key + "` of " + owner_, bad.why);
  }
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
  if (array_) ++may_drop_;
  const Json* v = next(key, true);
  if (!v) return false;
  try {
    return to_bool(*v);
  } catch (const Bad& bad) {
    refuse(bad.what + " for `" + key + "` of " + owner_, bad.why);
  }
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
  return required<std::array<float, 4>>(key,
                                        [](const Json& v) {
                                          const char* what = "an array of 4 numbers";
                                          if (!v.is_array()) throw Bad{what, wrong_type(v)};
                                          if (v.size() != 4)
                                            throw Bad{what, "invalid length " + std::to_string(v.size())};
                                          auto list = to_list<float>(v, what, to_f32);
                                          return std::array<float, 4>{list[0], list[1], list[2], list[3]};
                                        },
                                        {});
}

std::uint8_t Fields::byte(const char* key) { return required<std::uint8_t>(key, to_byte, 0); }
std::optional<std::uint8_t> Fields::maybe_byte(const char* key) { return optional<std::uint8_t>(key, to_byte); }

std::array<std::uint8_t, 2> Fields::two_bytes(const char* key) {
  return required<std::array<std::uint8_t, 2>>(key,
                                               [](const Json& v) {
                                                 const char* what = "an array of 2 integers 0 to 255";
                                                 if (!v.is_array()) throw Bad{what, wrong_type(v)};
                                                 if (v.size() != 2)
                                                   throw Bad{what, "invalid length " + std::to_string(v.size())};
                                                 auto list = to_list<std::uint8_t>(v, what, to_byte);
                                                 return std::array<std::uint8_t, 2>{list[0], list[1]};
                                               },
                                               {});
}

void Fields::finish() {
  if (array_) {
    // The shape is known now: position_ elements, of which the last
    // may_drop_ may be left off. A missing element is only a fault when
    // fewer than that remain.
    const std::size_t most = position_;
    const std::size_t least = position_ - may_drop_;
    const std::size_t have = value_.size();
    if (have < least || have > most) {
      std::string shape = least == most ? std::to_string(most) : std::to_string(least) + " or " + std::to_string(most);
      refuse("an array of " + shape + " elements for " + owner_, "invalid length " + std::to_string(have));
    }
    return;
  }
  if (missing_) refuse(missing_->what, missing_->why);
}

}  // namespace lorvane::deck::protocol::detail
