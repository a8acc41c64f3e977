#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/answer.h"
#include "core/json.h"

// What the page is handed, as text made on the thread that has the value:
// a command's answer, an event. The page's thread only passes the finished
// text on; the bridge reads it in the page (bridge.js.h). Making the text of
// a large value on the page's thread ends a build that checks it
// (core/page_thread.h), as a blocking call there does: that thread would
// stand still for as long as the writing takes.
//
// Threads: the texts are made on any thread but the render path, on the one
// that has the value; on_main from any thread. A PageAnswer is made on the
// answering thread and handed to the main thread.

namespace lorvane::shell {

// Text from this size on counts as large.
inline constexpr std::size_t kLargeText = 64 * 1024;

// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string answer_text(const core::Answer& answer);

// A command's answer as the page is handed it. A small one is the reply's
// text. A large one goes as a script that gives the bridge the answer's text
// under the call's number, sent just before the reply, which then only names
// that number ({"later":N}): a script's text reaches the page as it is, while
// a reply's value is first made a string of the program's own JavaScript
// context, whose conversion and collection of a large string would hold the
// page's thread. Both texts are made by the thread that answers.
struct PageAnswer {
  std::shared_ptr<std::string> reply;
  std::shared_ptr<std::string> script;  // none for a small answer
};
PageAnswer page_answer(std::uint64_t number, const core::Answer& answer);

// The script that gives every listener of the page the event with this
// payload; the payload travels as JSON text the bridge parses.
std::string event_script(std::string_view event, const Json& payload);
// The same for a payload already written as JSON text (as json_text writes
// it); the script is the one its value would give.
std::string event_script_text(std::string_view event, std::string_view payload);

// JSON text of a value as the bridge sends it: compact, with anything that
// is not UTF-8 replaced.
std::string json_text(const Json& value);

// Runs f on the main thread: at once when called there, else from the main
// loop (the default main context).
void on_main(std::function<void()> f);

// A command's reply (dispatcher.h) that makes the answer's texts for call
// `number` on the thread that answers, where the answer is freed too, and
// hands them to `hand` on the main thread.
std::function<void(core::Answer)> reply_as_text(std::uint64_t number, std::function<void(PageAnswer)> hand);

}  // namespace lorvane::shell
