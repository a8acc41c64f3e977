#pragma once

// A small HTTP client for the update flow: one libcurl handle per request,
// the whole body in memory up to a cap.
//
// Threads: any but the main thread, as a request blocks; its `cancel` flag
// may be set from any thread while it runs.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lorvane::menu::update::http {

struct Get {
  std::string url;
  long timeout_seconds = 30;  // whole request; 0: none (then a stalled transfer still ends)
  std::size_t cap = 1024 * 1024;
  std::string ca_file;        // extra certificate authorities; empty: the system's
  bool https_only = false;    // refuse http, also on redirects
  const std::atomic<bool>* cancel = nullptr;  // set: the transfer ends at once
};

struct Answer {
  long status = 0;
  std::string reason;
  std::string body;
};

// A transport failure, a time-out or a body beyond the cap fail; any status
// is an answer. The caller holds a proxy::http::LibraryUse meanwhile.
Result<Answer> get(const Get& request);

// Percent-encoding of a query value.
std::string query_escape(std::string_view text);

}  // namespace lorvane::menu::update::http
