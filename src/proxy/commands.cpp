// Offline downloads and notifications: the command entries, with the reading of their arguments.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "core/command.h"
#include "core/text.h"
#include "proxy/commands.h"
#include "proxy/downloads/downloads.h"

namespace lorvane::core {

// A record of downloads_add: an object with id, title, artist, source (texts)
// and track (any value), or an array of these five values.
template <>
struct ArgReader<downloads::NewItem> {
  static downloads::NewItem read(const Json& v) {
    auto item = downloads::read_new_item(v);
    if (!item) throw TypeMismatch{"a record with id, title, artist, source and track"};
    return std::move(*item);
  }
};

}  // namespace lorvane::core

namespace lorvane::downloads {

namespace {

using Text = std::string;
using Texts = std::vector<std::string>;
template <class T>
using Opt = std::optional<T>;
using core::AppHandle;
using core::Args;
using core::need;
using core::Runs;
using core::answer_of;

// The answer of `body`, or the failure it throws as the dispatcher words a
// command's failure.
template <class Body>
core::Answer guarded(std::string_view name, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return core::Answer::fail("command `" + std::string(name) + "` failed: " + e.what());
  } catch (...) {
    return core::Answer::fail("command `" + std::string(name) + "` failed");
  }
}

// Runs `body` on the list's commands thread, after the commands sent before,
// and answers its result through the list's thread: after the event of the
// list it made, and when `files`, once the files it let go of are deleted
// and the list is saved. The answers keep the order of the commands.
void on_list(const AppHandle& app, std::string_view name, core::Answered done,
             std::function<core::Answer(downloads::Downloads&)> body, bool files = false) {
  auto list = need<downloads::Downloads>(app, "downloads::Downloads");
  downloads::post_command(*list, [list, name, files, done = std::move(done), body = std::move(body)] {
    auto answer = std::make_shared<core::Answer>(guarded(name, [&] { return body(*list); }));
    list->writer.then([done, answer] { done(std::move(*answer)); }, files);
  });
}

const core::CommandTable table = {
    {"notify", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, core::Answered done) {
       downloads::notify(app, a.get<Text>("title"), a.get<Text>("body"),
                         [done = std::move(done)](const lorvane::Status& shown) { done(answer_of(shown)); });
     }},
    {"downloads_add", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, core::Answered done) {
       // The items are read on the list's thread: here the array only
       // changes hands, and its elements' faults answer from there.
       auto given = std::make_shared<const Json>(a.take("items"));
       if (!given->is_array()) throw a.error("items", "expected an array");
       on_list(app, "downloads_add", std::move(done), [app, given = std::move(given)](downloads::Downloads& list) {
         std::vector<NewItem> items;
         try {
           items = core::ArgReader<std::vector<NewItem>>::read(*given);
         } catch (const core::TypeMismatch& m) {
           return core::Answer::fail(core::arg_error("downloads_add", "items", "expected " + m.expected).what());
         }
         return answer_of(downloads::downloads_add(app, list, items));
       });
     }},
    {"downloads_list", Runs::Later, nullptr,
     [](const AppHandle& app, const Args&, core::Answered done) {
       on_list(app, "downloads_list", std::move(done), [](downloads::Downloads& list) {
         // The list's text, shared with its event while the list stays.
         auto text = downloads::downloads_list_text(list);
         return text ? core::Answer::ok_text(std::move(*text)) : core::Answer::fail(text.error());
       });
     }},
    {"downloads_pause", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, core::Answered done) {
       on_list(app, "downloads_pause", std::move(done), [app, ids = a.get<Opt<Texts>>("ids")](downloads::Downloads& list) {
         return answer_of(downloads::downloads_pause(app, list, ids));
       });
     }},
    {"downloads_resume", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, core::Answered done) {
       on_list(app, "downloads_resume", std::move(done), [app, ids = a.get<Opt<Texts>>("ids")](downloads::Downloads& list) {
         return answer_of(downloads::downloads_resume(app, list, ids));
       });
     }},
    {"downloads_remove", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, core::Answered done) {
       on_list(
           app, "downloads_remove", std::move(done),
           [app, ids = a.get<Opt<Texts>>("ids")](downloads::Downloads& list) {
             return answer_of(downloads::downloads_remove(app, list, ids));
           },
           /*files=*/true);
     }},
    {"downloads_export", Runs::Task,
     [](const AppHandle& app, const Args& a) {
       auto list = need<downloads::Downloads>(app, "downloads::Downloads");
       auto written = downloads::downloads_export(app, *list, a.get<Text>("id"));
       return written ? core::Answer::ok(core::lossy_utf8(written->string())) : core::Answer::fail(written.error());
     }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::downloads
