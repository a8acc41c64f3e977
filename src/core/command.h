#pragma once

#include <cstdint>
#include <functional>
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
//
// Threads: a table is built once and then only read, by the page's thread
// and the runtime's tasks at once. A handler runs where its Runs says; an
// Answered is called once, from any thread.

namespace lorvane::core {

// Where a command runs: at once on the main thread; as one task on the
// async runtime; or started on the main thread, where it only reads its
// arguments and hands the work to a service, and answered by that service
// when the work is done (from the service's own thread).
enum class Runs { Main, Task, Later };

// How a command of Runs::Later answers: exactly once, from any thread.
using Answered = std::function<void(Answer)>;

struct CommandDef {
  std::string_view name;
  Runs runs;
  // Runs::Main and Runs::Task.
  Answer (*run)(const AppHandle& app, const Args& args);
  // Runs::Later, in place of run: must not wait; done may be called before
  // it returns.
  void (*start)(const AppHandle& app, const Args& args, Answered done) = nullptr;
};

using CommandTable = std::vector<CommandDef>;

// The failure of a command whose work threw `what` (none: a throw of no
// known kind), as the page reads it.
inline std::string command_failed(std::string_view name, const char* what = nullptr) {
  std::string text = "command `" + std::string(name) + "` failed";
  if (what) text += std::string(": ") + what;
  return text;
}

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
using core::Answered;
using core::AppHandle;
using core::Args;
using core::need;
using core::not_available;
using core::Runs;
}  // namespace table_names

}  // namespace lorvane::core
