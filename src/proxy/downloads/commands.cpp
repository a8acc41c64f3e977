// Offline downloads: the command entries, with the reading of their arguments.

#include "proxy/downloads/commands.h"

#include <memory>
#include <string>

#include "core/text.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"

namespace lorvane::proxy::downloads {

namespace {

using namespace core::table_names;
using core::answer_of;

// Answers a list command's outcome.
Service::Done answering(Answered done) {
  return [done = std::move(done)](Status status) { done(answer_of(status)); };
}

const core::CommandTable table = {
    {"downloads_add", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       // The items are read on the list's thread: here the array only
       // changes hands, and its elements' faults answer from there.
       auto given = std::make_shared<const Json>(a.take("items"));
       if (!given->is_array()) throw a.error("items", "expected an array");
       need<Service>(app, "downloads::Service")->add(app, std::move(given), answering(std::move(done)));
     }},
    {"downloads_list", Runs::Later, nullptr,
     [](const AppHandle& app, const Args&, Answered done) {
       need<Service>(app, "downloads::Service")
           ->list([done = std::move(done)](Result<std::shared_ptr<const std::string>> text) {
             // The list's text, shared with its event while the list stays.
             done(text ? Answer::ok_text(std::move(*text)) : Answer::fail(text.error()));
           });
     }},
    {"downloads_pause", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto ids = a.get<Opt<Texts>>("ids");
       need<Service>(app, "downloads::Service")->pause(app, std::move(ids), answering(std::move(done)));
     }},
    {"downloads_resume", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto ids = a.get<Opt<Texts>>("ids");
       need<Service>(app, "downloads::Service")->resume(app, std::move(ids), answering(std::move(done)));
     }},
    {"downloads_remove", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       auto ids = a.get<Opt<Texts>>("ids");
       need<Service>(app, "downloads::Service")->remove(app, std::move(ids), answering(std::move(done)));
     }},
    {"downloads_export", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto list = need<Service>(app, "downloads::Service");
       auto written = downloads_export(app, *list, a.get<Text>("id"));
       return written ? Answer::ok(core::lossy_utf8(written->string())) : Answer::fail(written.error());
     }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::proxy::downloads
