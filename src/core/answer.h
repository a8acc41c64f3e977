#pragma once

#include <string>
#include <utility>

#include "core/json.h"
#include "core/result.h"

namespace lorvane::core {

// What a command answers: a JSON value, or an error text that reaches the page
// unchanged as the failure of the call.
class Answer {
 public:
  static Answer ok(Json value = nullptr) { return Answer(true, std::move(value), {}); }
  static Answer fail(std::string text) { return Answer(false, nullptr, std::move(text)); }

  bool is_ok() const { return ok_; }
  const Json& value() const { return value_; }
  const std::string& error() const { return error_; }

 private:
  Answer(bool ok, Json value, std::string error)
      : ok_(ok), value_(std::move(value)), error_(std::move(error)) {}

  bool ok_;
  Json value_;
  std::string error_;
};

// The answer of a command that answers nothing but success or an error text.
inline Answer answer_of(const Status& status) { return status ? Answer::ok() : Answer::fail(status.error()); }

// The answer of a command whose subsystem is not part of this build yet.
inline Answer not_available() { return Answer::fail("not available yet"); }

}  // namespace lorvane::core
