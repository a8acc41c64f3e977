// The page's own notifications: the command entry, with the reading of its arguments.

#include "proxy/commands.h"

#include <string>

#include "core/notifications.h"

namespace lorvane::proxy {

namespace {

using namespace core::table_names;

const core::CommandTable table = {
    {"notify", Runs::Later, nullptr,
     [](const AppHandle& app, const Args& a, Answered done) {
       // Posted to the application's notification service without waiting;
       // answered null, or the service's error text, from its thread.
       auto title = a.get<Text>("title");
       auto body = a.get<Text>("body");
       auto service = need<core::Notifications>(app, "core::Notifications");
       service->post(title, body, [done = std::move(done)](const std::string& error) {
         done(error.empty() ? Answer::ok() : Answer::fail(error));
       });
     }},
};

}  // namespace

const core::CommandTable& command_table() { return table; }

}  // namespace lorvane::proxy
