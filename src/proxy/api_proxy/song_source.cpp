/*
 * Fetches a deck's song bytes through `http::fetch_song`. Progress, when a channel is given, is
 * forwarded as shortened values on that channel.
 */
#include "proxy/api_proxy/song_source.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "proxy/http/client.h"

namespace lorvane::proxy::api_proxy {

Result<std::vector<std::uint8_t>> fetch_for_deck(const core::AppHandle& app, const std::string& path,
                                                 const core::Channel* progress, const std::function<bool()>& current) {
  std::function<void(float)> report;
  // Without a channel `report` stays an empty function.
  if (progress) report = [progress](float p) { progress->send(core::shortest(p)); };
  // Only `std::runtime_error` becomes a `Failure`; any other exception passes to the caller.
  try {
    return http::fetch_song(*app, path, report, current);
  } catch (const std::runtime_error& e) {
    return Failure{e.what()};  // the client could not be built: "http client"
  }
}

}  // namespace lorvane::proxy::api_proxy
