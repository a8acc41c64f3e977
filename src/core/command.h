#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer.h"
#include "core/app.h"
#include "core/args.h"

// One entry of the page's command table. Each subsystem exports the entries of
// its own commands (argument reading beside the code they call); the shell
// joins them into the one table it dispatches from.

namespace lorvane::core {

// Where a command runs: at once on the main thread, or as one task on the
// async runtime.
enum class Runs { Main, Task };

struct CommandDef {
  std::string_view name;
  Runs runs;
  Answer (*run)(const AppHandle& app, const Args& args);
};

using CommandTable = std::vector<CommandDef>;

// A managed state object a command needs; its absence is the shell's own
// failure ("state `NAME` is not managed").
template <class T>
std::shared_ptr<T> need(const AppHandle& app, const char* name) {
  auto object = app->state<T>();
  if (!object) throw std::runtime_error(std::string("state `") + name + "` is not managed");
  return object;
}

// The short names the subsystems' tables are written with.
namespace table_names {
using Text = std::string;
using Deck = std::uint64_t;
using Texts = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using Opt = std::optional<T>;
using core::Answer;
using core::AppHandle;
using core::Args;
using core::need;
using core::not_available;
using core::Runs;
}  // namespace table_names

}  // namespace lorvane::core
