// The request server's answer to one request of the page, through
// proxy::api_proxy::handle() itself: the origin check, the saved analysis, the cover
// pictures of finished downloads and local tracks, finished downloads whole
// and in ranges, songs of the song cache, and the forward to the service.
// Input: a method line, a URI line, then "name: value" lines, each value
// trimmed of blanks at both ends as WebKit's HTTP library hands it over.
//
// The sandbox: an application in a temporary folder with an empty library
// (one track's analysis saved, id "a1") and a download list with one
// finished download (id "7", source "/api/mp3/7", 1,000 bytes and a cover).
// The service's origin is a loopback port that refuses every connection, so
// that a forward or a song fetch fails at once instead of waiting.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/origin.h"
#include "library/library.h"
#include "library/registry.h"
#include "proxy/api_proxy/api_proxy.h"
#include "proxy/api_proxy/local_analysis/local_analysis.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"
#include "support/test_app.h"

using namespace lorvane;

namespace {

// A port bound on 127.0.0.1 that never listens: a connection to it is
// refused at once, and no one else takes the port meanwhile.
int refusing_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  return ntohs(address.sin_port);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) std::abort();
}

// The build's origins with a refusing port of this machine as the service's.
core::Origins refusing_service() {
  core::Origins origins = core::Origins::built_in();
  origins.service = *core::parse_loopback_origin("http://127.0.0.1:" + std::to_string(refusing_port()));
  return origins;
}

struct Sandbox {
  test::TestApp test_app{refusing_service()};
  Sandbox() {
    const auto& app = test_app.app;
    auto library = library::Library::open(app);
    if (!library) std::abort();
    app->manage(*library);
    library::record_analysis(*app, **library, "a1", Json{{"bpm", 120.5}, {"key", "8A"}}, 3);

    auto list = std::make_shared<proxy::downloads::Service>();
    proxy::downloads::Item item;
    item.id = "7";
    item.title = "Title";
    item.artist = "Artist";
    item.source = "/api/mp3/7";
    item.track = Json{{"id", 7}};
    item.status = proxy::downloads::ItemStatus::Completed;
    item.progress = 1.0f;
    item.has_art = true;
    list->inner.lock()->items.push_back(item);
    app->manage(list);
    const auto folder = app->paths().data / "downloads";
    std::filesystem::create_directories(folder);
    std::string audio(1000, '\x55');
    audio.replace(0, 12, std::string("RIFF\x10\0\0\0WAVE", 12));
    write_file(proxy::downloads::audio_path(folder, "7"), audio);
    const std::string base = (folder / proxy::downloads::file_name("7")).string();
    write_file(base + ".art", "\xff\xd8\xff\xe0 picture");
    write_file(base + ".art-type", "image/png");
  }
};

std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

bool breaks_line(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorvane::proxy::api_proxy;
  static Sandbox sandbox;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto next_line = [&rest] {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return line;
  };
  Request request;
  request.method = std::string(next_line());
  request.uri = std::string(next_line());
  while (!rest.empty()) {
    const std::string_view line = next_line();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      request.headers.emplace_back(std::string(line), "");
    } else {
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
    }
  }

  const std::string path = uri_path(request.uri);
  if (path.empty() || path.front() != '/' || path.find('?') != std::string::npos) __builtin_trap();
  bool platform = false;
  for (const auto& [name, value] : forward_fields(request)) {
    if (name.find_first_of(std::string_view("\r\n\0: ", 5)) != std::string::npos) __builtin_trap();
    if (breaks_line(value)) __builtin_trap();
    if (name == "origin" || name == "referer" || name == "host" || name == "x-lorvane-token") __builtin_trap();
    if (name == "platform") {
      if (platform || value != "desktop") __builtin_trap();
      platform = true;
    }
  }
  if (!platform) __builtin_trap();

  // WebKit sends no field value with a carriage return or a NUL.
  for (const auto& [name, value] : request.headers) {
    if (breaks_line(value)) return 0;
  }
  const Response answer = handle(sandbox.test_app.app, request);
  if (answer.status < 100 || answer.status > 999) __builtin_trap();
  for (const auto& [name, value] : answer.headers) {
    if (breaks_line(name) || breaks_line(value)) __builtin_trap();
  }
  return 0;
}
