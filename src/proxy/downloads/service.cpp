// The downloads service's commands thread: the page's list commands, handled
// in the order sent and answered through the writer.

#include "proxy/downloads/service.h"

#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/command.h"

namespace lorvane::proxy::downloads {

Service::Service() : inbox_("downloads commands", [this](Message& message) { handle(message); }) {}

Service::~Service() { close(); }

void Service::add(const core::AppHandle& app, std::shared_ptr<const Json> items, Done done) {
  post(Add{app, std::move(items), std::move(done)});
}

void Service::list(ListDone done) { post(List{std::move(done)}); }

void Service::pause(const core::AppHandle& app, Ids ids, Done done) {
  post(Pause{app, std::move(ids), std::move(done)});
}

void Service::resume(const core::AppHandle& app, Ids ids, Done done) {
  post(Resume{app, std::move(ids), std::move(done)});
}

void Service::remove(const core::AppHandle& app, Ids ids, Done done) {
  post(Remove{app, std::move(ids), std::move(done)});
}

void Service::close() {
  // The commands sent before quitting are answered first; their lists are
  // then the writer's last.
  inbox_.stop(true);
  writer.close();
}

void Service::post(Message message) {
  if (!inbox_.post(message)) handle(message);
}

void Service::handle(Message& message) {
  if (hook_) hook_();
  std::visit(
      [this](auto& command) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(command)>, std::monostate>) answer(command);
      },
      message);
}

// A command whose work throws answers as the dispatcher words a command's
// failure. The answer comes after the event of the list it made; a removal's
// once the files it let go of are deleted and the list is saved.
template <class Command>
void Service::answer(Command& command) {
  using Answer = decltype(on(command));
  auto result = std::make_shared<Answer>(Failure{core::command_failed(Command::kCommand)});
  try {
    *result = on(command);
  } catch (const std::exception& e) {
    *result = Failure{core::command_failed(Command::kCommand, e.what())};
  } catch (...) {
  }
  constexpr bool saved = std::is_same_v<Command, Remove>;
  std::function<void()> give = [done = std::move(command.done), result] { done(std::move(*result)); };
  bool asked = false;
  {
    // Asked under the list's lock, with the event before it sealed, so that
    // no change after this command's reaches the page before its answer.
    auto list = inner.lock();
    if (!list.poisoned()) {
      seal(*list);
      asked = writer.try_then(give, saved);
    }
  }
  if (!asked) writer.then(std::move(give), saved);
}

Status Service::on(Add& add) {
  // The items are read here, in the command's turn: the page's thread only
  // handed the array over.
  std::vector<NewItem> items;
  try {
    items = core::ArgReader<std::vector<NewItem>>::read(*add.items);
  } catch (const core::TypeMismatch& m) {
    return Failure{core::arg_error(Add::kCommand, "items", "expected " + m.expected).what()};
  }
  return downloads_add(add.app, *this, items);
}

Result<std::shared_ptr<const std::string>> Service::on(List&) { return downloads_list_text(*this); }

Status Service::on(Pause& pause) { return downloads_pause(pause.app, *this, pause.ids); }

Status Service::on(Resume& resume) { return downloads_resume(resume.app, *this, resume.ids); }

Status Service::on(Remove& remove) { return downloads_remove(remove.app, *this, remove.ids); }

}  // namespace lorvane::proxy::downloads
