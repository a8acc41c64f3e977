#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "shell/core/answer.h"
#include "shell/core/app.h"
#include "shell/core/args.h"

namespace lorvane::shell {

// Where a command runs: at once on the main thread, or as one task on the
// async runtime.
enum class Runs { Main, Task };

struct CommandDef {
  std::string_view name;
  Runs runs;
  Answer (*run)(const AppHandle& app, const Args& args);
};

// The whole command table, in a fixed order.
const std::vector<CommandDef>& command_table();

// Called once with the answer of a call; from the main thread for main
// commands, from a runtime thread for tasks.
using Reply = std::function<void(Answer)>;

// Dispatches one call of the page. Answers false, without calling reply, when
// no command has that name. generation is the page load the call came from.
bool dispatch(const AppHandle& app, std::string_view name, Json args, std::uint64_t generation, Reply reply);

// The failure text for a name that is not in the table.
std::string unknown_command(std::string_view name);

}  // namespace lorvane::shell
