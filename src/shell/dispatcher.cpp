#include "shell/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/page_thread.h"
#include "core/runtime.h"

namespace lorvane::shell {

namespace {

// Runs body and answers its failure, as the command's answer, when it throws.
template <class Body>
auto guarded(const CommandDef& def, Body body, Answer* failure) {
  try {
    return body();
  } catch (const ArgError& e) {
    *failure = Answer::fail(e.what());
  } catch (const std::exception& e) {
    *failure = Answer::fail(core::command_failed(def.name, e.what()));
  } catch (...) {
    *failure = Answer::fail(core::command_failed(def.name));
  }
  return decltype(body())();
}

Answer run_guarded(const CommandDef& def, const AppHandle& app, const Json& args, std::uint64_t generation) {
  Answer failure = Answer::ok();
  auto answer = guarded(
      def,
      [&]() -> std::optional<Answer> {
        Args reader(args, std::string(def.name), app, generation);
        return def.run(app, reader);
      },
      &failure);
  return answer ? std::move(*answer) : failure;
}

// Starts a command that answers later. The reply is given once, whatever the
// command's service does: a start that throws after handing its work on
// answers the failure, and what the service answers then is dropped.
void start_guarded(const CommandDef& def, const AppHandle& app, Json& args, std::uint64_t generation,
                   Reply reply) {
  auto given = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<Reply>(std::move(reply));
  core::Answered done = [given, shared](Answer answer) {
    if (!given->exchange(true)) (*shared)(std::move(answer));
  };
  Answer failure = Answer::ok();
  const bool started = guarded(
      def,
      [&] {
        Args reader(args, std::string(def.name), app, generation);
        def.start(app, reader, done);
        return true;
      },
      &failure);
  if (!started) done(std::move(failure));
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
  bool too_deep = false;
  Json message = parse_json(text, nullptr, &too_deep);
  if (too_deep) {
    return Failure{"a call must not nest arrays and objects more than " + std::to_string(kJsonDepthLimit) +
                   " deep"};
  }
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

bool dispatch(const AppHandle& app, std::string_view name, Json args, std::uint64_t generation, Reply reply,
              bool free_elsewhere) {
  const CommandDef* def = find_command(name);
  if (!def) return false;
  if (def->runs == Runs::Main || def->runs == Runs::Later) {
    {
      // A command's part on the calling thread runs there as on the page's
      // thread, whichever thread calls: what may block there is caught.
      core::PageThreadScope page_thread;
      if (def->runs == Runs::Main) {
        reply(run_guarded(*def, app, args, generation));
      } else {
        start_guarded(*def, app, args, generation, std::move(reply));
      }
    }
    if (free_elsewhere) app->runtime().spawn_blocking([garbage = std::move(args)]() mutable { Json().swap(garbage); });
    return true;
  }
  app->runtime().spawn([def, app, args = std::move(args), generation, reply = std::move(reply)]() {
    reply(run_guarded(*def, app, args, generation));
  });
  return true;
}

}  // namespace lorvane::shell
