#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/json.h"

namespace lorvane::core {

// A missing or mistyped argument; its text names the key and the command.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON value of the wrong type. `expected` says what was wanted.
struct TypeMismatch {
  std::string expected;
};

// Reads one argument value of type T; throws TypeMismatch. Subsystems add
// specialisations for their own records.
template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static std::string read(const Json& v) {
    if (!v.is_string()) throw TypeMismatch{"a string"};
    return v.get<std::string>();
  }
};

template <>
struct ArgReader<bool> {
  static bool read(const Json& v) {
    if (!v.is_boolean()) throw TypeMismatch{"true or false"};
    return v.get<bool>();
  }
};

template <>
struct ArgReader<std::uint64_t> {
  static std::uint64_t read(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    throw TypeMismatch{"a non-negative integer"};
  }
};

template <>
struct ArgReader<std::uint32_t> {
  static std::uint32_t read(const Json& v) {
    std::uint64_t n;
    try {
      n = ArgReader<std::uint64_t>::read(v);
    } catch (const TypeMismatch&) {
      throw TypeMismatch{"a non-negative integer of 32 bits"};
    }
    if (n > std::numeric_limits<std::uint32_t>::max()) throw TypeMismatch{"a non-negative integer of 32 bits"};
    return static_cast<std::uint32_t>(n);
  }
};

template <>
struct ArgReader<std::int64_t> {
  static std::int64_t read(const Json& v) {
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw TypeMismatch{"an integer of 64 bits"};
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    throw TypeMismatch{"an integer of 64 bits"};
  }
};

template <>
struct ArgReader<double> {
  static double read(const Json& v) {
    if (!v.is_number()) throw TypeMismatch{"a number"};
    return v.get<double>();
  }
};

template <>
struct ArgReader<float> {
  static float read(const Json& v) {
    if (!v.is_number()) throw TypeMismatch{"a number"};
    return static_cast<float>(v.get<double>());
  }
};

template <>
struct ArgReader<Json> {
  static Json read(const Json& v) { return v; }
};

// bytes: an array of integers 0 to 255.
template <>
struct ArgReader<std::vector<std::uint8_t>> {
  static std::vector<std::uint8_t> read(const Json& v) {
    if (!v.is_array()) throw TypeMismatch{"an array of bytes"};
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_number_unsigned() && !(e.is_number_integer() && e.get<std::int64_t>() >= 0))
        throw TypeMismatch{"an array of bytes"};
      auto n = e.get<std::uint64_t>();
      if (n > 255) throw TypeMismatch{"an array of bytes"};
      out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
  }
};

template <class T>
struct ArgReader<std::vector<T>> {
  static std::vector<T> read(const Json& v) {
    if (!v.is_array()) throw TypeMismatch{"an array"};
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      try {
        out.push_back(ArgReader<T>::read(e));
      } catch (const TypeMismatch& m) {
        throw TypeMismatch{"an array of which every element is " + m.expected};
      }
    }
    return out;
  }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The error of the argument `key` of `command`, for the reason `why`.
inline ArgError arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return ArgError("invalid argument `" + std::string(key) + "` of command `" + std::string(command) +
                  "`: " + std::string(why));
}

// The arguments of one call: a JSON object keyed by name. Keys that a command
// does not read are ignored.
class Args {
 public:
  Args(const Json& object, std::string command, std::weak_ptr<App> app = {}, std::uint64_t generation = 0)
      : object_(object), command_(std::move(command)), app_(std::move(app)), generation_(generation) {}
  // Arguments that are the reader's to give away: take() moves a value out.
  Args(Json& object, std::string command, std::weak_ptr<App> app = {}, std::uint64_t generation = 0)
      : object_(object), given_(&object), command_(std::move(command)), app_(std::move(app)),
        generation_(generation) {}

  // T, or std::optional<T> for an optional argument (null or missing is none).
  template <class T>
  T get(std::string_view key) const {
    const Json* v = find(key);
    if constexpr (is_optional<T>::value) {
      if (!v || v->is_null()) return std::nullopt;
      return read<typename T::value_type>(key, *v);
    } else {
      if (!v) throw error(key, "missing");
      return read<T>(key, *v);
    }
  }

  // The value of `key` as it stands, unread, for a command that reads it on
  // another thread: moved out when the arguments are the reader's to give
  // (a large value then changes threads without a copy), copied otherwise.
  // Throws the error of a missing argument.
  Json take(std::string_view key) const {
    const Json* v = find(key);
    if (!v) throw error(key, "missing");
    if (!given_) return *v;
    return std::move((*given_)[std::string(key)]);
  }

  // A channel argument: the page's channel handle for this call.
  Channel channel(std::string_view key) const;

  const std::string& command() const { return command_; }

  ArgError error(std::string_view key, std::string_view why) const { return arg_error(command_, key, why); }

 private:
  template <class T>
  T read(std::string_view key, const Json& v) const {
    try {
      return ArgReader<T>::read(v);
    } catch (const TypeMismatch& m) {
      throw error(key, "expected " + m.expected);
    }
  }

  const Json* find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }

  const Json& object_;
  Json* given_ = nullptr;
  std::string command_;
  std::weak_ptr<App> app_;
  std::uint64_t generation_;
};

// The key under which the page writes a channel handle: {"__lorvaneChannel": id}.
inline constexpr const char* kChannelKey = "__lorvaneChannel";

inline Channel Args::channel(std::string_view key) const {
  const Json* v = find(key);
  if (!v) throw error(key, "missing");
  if (!v->is_object() || !v->contains(kChannelKey) || !(*v)[kChannelKey].is_number_unsigned())
    throw error(key, "expected a channel");
  return Channel(app_, generation_, (*v)[kChannelKey].get<std::uint64_t>());
}

}  // namespace lorvane::core
