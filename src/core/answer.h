#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/result.h"

namespace lorvane::core {

// What a command answers: a JSON value, or an error text that reaches the page
// unchanged as the failure of the call.
//
// Threads: an answer is made on one thread and handed to another; value()
// reads a text answer on its first call, so one thread at a time uses it.
class Answer {
 public:
  static Answer ok(Json value = nullptr) { return Answer(true, std::move(value), {}); }
  static Answer fail(std::string text) { return Answer(false, nullptr, std::move(text)); }
  // A value already written as compact JSON text, as the bridge sends it:
  // the page is handed the text itself, which several answers may share.
  static Answer ok_text(std::shared_ptr<const std::string> json) {
    Answer answer(true, nullptr, {});
    answer.text_ = std::move(json);
    return answer;
  }

  bool is_ok() const { return ok_; }
  // The value; one given as text is read from it on the first call.
  const Json& value() const {
    if (text_ && !read_) {
      value_ = parse_json(*text_);
      read_ = true;
    }
    return value_;
  }
  // The value's text when it was given as text, else null.
  const std::shared_ptr<const std::string>& text() const { return text_; }
  const std::string& error() const { return error_; }

 private:
  Answer(bool ok, Json value, std::string error)
      : ok_(ok), value_(std::move(value)), error_(std::move(error)) {}

  bool ok_;
  mutable Json value_;
  mutable bool read_ = false;
  std::shared_ptr<const std::string> text_;
  std::string error_;
};

// The answer of a command that answers nothing but success or an error text.
inline Answer answer_of(const Status& status) { return status ? Answer::ok() : Answer::fail(status.error()); }

// The answer of a command whose subsystem is not part of this build yet.
inline Answer not_available() { return Answer::fail("not available yet"); }

}  // namespace lorvane::core
