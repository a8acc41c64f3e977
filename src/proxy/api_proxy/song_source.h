#pragma once

// What deck loading gets from the service client: the whole bytes of a
// service path, with progress on the page's channel.
//
// Threads: any thread but the main one (a fetch waits for the network, on
// the calling thread); nothing is kept between calls.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/channel.h"
#include "core/result.h"

namespace lorvane::proxy::api_proxy {

// GET of the service origin + path through the shared client; progress
// (0..1, in steps of more than 0.04, only when the answer announces its
// length) is sent on `progress` when given, failures to send ignored; `current`
// is asked before each piece is kept. Errors: "audio " + status + reason, the
// client's text, "superseded".
Result<std::vector<std::uint8_t>> fetch_for_deck(const core::AppHandle& app, const std::string& path,
                                                 const core::Channel* progress, const std::function<bool()>& current);

}  // namespace lorvane::proxy::api_proxy
