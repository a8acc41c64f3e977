#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer.h"
#include "core/app.h"
#include "core/args.h"
#include "core/command.h"
#include "core/result.h"

// The page's calls dispatched by name to the joined command table.
//
// Threads: the table is made and checked once at start-up and then only
// read, from any thread. dispatch() runs on the main thread; a reply is
// called once, on the thread that answers (see Reply).

namespace lorvane::shell {

using core::Answer;
using core::AppHandle;
using core::ArgError;
using core::Args;
using core::CommandDef;
using core::Runs;

// The number of commands of the page.
inline constexpr std::size_t kCommandCount = 62;

// The whole command table: the shell's own entries, then each subsystem's.
const std::vector<CommandDef>& command_table();

// Throws std::logic_error unless the joined table holds kCommandCount names,
// each exactly once. Called once at start-up.
void check_command_table();

// Called once with the answer of a call; from the main thread for main
// commands, from a runtime thread for tasks, from the service's thread (or
// the main thread) for commands that answer later.
using Reply = std::function<void(Answer)>;

// Dispatches one call of the page. Answers false, without calling reply, when
// no command has that name. generation is the page load the call came from.
// A main command's body and a later command's start run with the calling
// thread marked as the page's (core/page_thread.h): a blocking call there
// ends a build that checks. With `free_elsewhere` (large arguments), the
// arguments of such a part are freed on the runtime's blocking pool after it.
bool dispatch(const AppHandle& app, std::string_view name, Json args, std::uint64_t generation, Reply reply,
              bool free_elsewhere = false);

// One call of the page as the bridge receives it: the JSON text
// {"cmd": <name>, "args": {...}}, "args" optional.
struct Call {
  std::string name;
  Json args;
};

// Reads the text of one call; the failure text for anything else. Text that
// nests arrays and objects deeper than kJsonDepthLimit is refused with a text
// that names the limit.
Result<Call> read_call(std::string_view text);

// The failure text for a name that is not in the table.
std::string unknown_command(std::string_view name);

}  // namespace lorvane::shell
