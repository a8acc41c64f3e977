#pragma once

// Reading the fields of a deck-control record from its JSON object form (by
// key) or its array form (by position). Used by the readers of deck control
// (the messages here, the sampler cue, the controller mappings); not an
// interface of its own. Nothing here throws: the first refusal is kept and
// answered by finish(), and the readers' ArgReader throws it once, where the
// dispatcher expects it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/json.h"
#include "core/result.h"

namespace lorvane::deck::protocol {

// How a refused JSON value is named in an error: "integer `5`",
// "floating point `0.5`", "string \"x\"", "null", "sequence", "map".
std::string shown(const Json& value);

// "invalid type: " and the value as shown(): why a value of the wrong kind is
// refused.
std::string wrong_type(const Json& value);

// "<what> (<why>)": the text of a refusal, which the page reads after
// "expected ".
Failure refusal(const std::string& what, const std::string& why);

// The value read, or core::TypeMismatch with the refusal's text: where a
// reader meets core::ArgReader.
template <class T>
T value_or_throw(Result<T> read) {
  if (!read) throw core::TypeMismatch{read.error()};
  return std::move(*read);
}

class Fields {
 public:
  // The fields of an object; `owner` names the record in errors ("\"play\"",
  // "the cue").
  static Fields of_object(const Json& object, std::string owner);
  // The fields of an array, from element `first` on.
  static Fields of_array(const Json& array, std::size_t first, std::string owner);

  // Each reader answers the field's value, or a placeholder once the record
  // is refused (finish() then says why).
  std::uint64_t integer(const char* key);
  double f64(const char* key);
  // Rounded to single precision; a value that is not finite there is refused.
  float f32(const char* key);
  bool boolean(const char* key);
  std::string text(const char* key);
  // Absent (object form only) or null: none.
  std::optional<double> maybe_f64(const char* key);
  std::optional<bool> maybe_boolean(const char* key);
  std::optional<std::string> maybe_text(const char* key);
  // Absent, or left off the end of the array: false. Null is refused.
  bool boolean_or_false(const char* key);
  std::vector<std::optional<double>> f64_or_null_list(const char* key);
  std::vector<double> f64_list(const char* key);
  std::array<float, 4> four_f32(const char* key);
  // An integer 0..255.
  std::uint8_t byte(const char* key);
  std::optional<std::uint8_t> maybe_byte(const char* key);
  std::array<std::uint8_t, 2> two_bytes(const char* key);

  // The record's refusal: the first value of the wrong type, else the
  // array's wrong length or the first missing field.
  Status finish() const;

 private:
  Fields(const Json& value, bool array, std::size_t first, std::string owner)
      : value_(value), array_(array), first_(first), position_(first), owner_(std::move(owner)) {}

  // The value of the next field; null when it is absent. `may_be_absent`:
  // its absence is no error (an optional field of an object, or a trailing
  // field that defaults).
  const Json* next(const char* key, bool may_be_absent);
  // Keeps the first value of the wrong type.
  void reject(const std::string& what, const std::string& why);
  template <class T, class Convert>
  T required(const char* key, Convert convert, T fallback);
  template <class T, class Convert>
  std::optional<T> optional(const char* key, Convert convert);

  const Json& value_;
  bool array_;
  std::size_t first_;
  std::size_t position_;
  std::size_t may_drop_ = 0;  // trailing fields that may be left off the array
  std::string owner_;
  struct Missing {
    std::string what;
    std::string why;
  };
  std::optional<Missing> missing_;  // the first required field absent from an object
  std::optional<Failure> wrong_;    // the first value of the wrong type
};

}  // namespace lorvane::deck::protocol
