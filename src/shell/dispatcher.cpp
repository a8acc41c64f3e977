#include "shell/dispatcher.h"

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>

#include "core/runtime.h"

namespace lorvane::shell {

namespace {

Answer run_guarded(const CommandDef& def, const AppHandle& app, const Json& args, std::uint64_t generation) {
  try {
    Args reader(args, std::string(def.name), app, generation);
    return def.run(app, reader);
  } catch (const ArgError& e) {
    return Answer::fail(e.what());
  } catch (const std::exception& e) {
    return Answer::fail(std::string("command `") + std::string(def.name) + "` failed: " + e.what());
  } catch (...) {
    return Answer::fail(std::string("command `") + std::string(def.name) + "` failed");
  }
}

const CommandDef* find_command(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandDef*> m;
    for (const auto& def : command_table()) m.emplace(def.name, &def);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

Result<Call> read_call(std::string_view text) {
  Json message = parse_json(text);
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
    return Failure{"a call must be a JSON object with a command name"};
  Call call{message["cmd"].get<std::string>(), Json::object()};
  if (message.contains("args")) call.args = std::move(message["args"]);
  if (!call.args.is_object()) return Failure{"the arguments of `" + call.name + "` must be a JSON object"};
  return call;
}

std::string unknown_command(std::string_view name) {
  return "no command named `" + std::string(name) + "`";
}

bool dispatch(const AppHandle& app, std::string_view name, Json args, std::uint64_t generation, Reply reply) {
  const CommandDef* def = find_command(name);
  if (!def) return false;
  if (def->runs == Runs::Main) {
    reply(run_guarded(*def, app, args, generation));
    return true;
  }
  app->runtime().spawn([def, app, args = std::move(args), generation, reply = std::move(reply)]() {
    reply(run_guarded(*def, app, args, generation));
  });
  return true;
}

}  // namespace lorvane::shell
