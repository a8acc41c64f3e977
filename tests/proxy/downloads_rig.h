#pragma once

// An application with the download list, the fake service as its origin and
// helpers to drive the download commands and wait for their outcome.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "proxy/downloads/desktop.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"
#include "proxy/http/client.h"
#include "service.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace lorvane::downloads_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::shared_ptr<const std::string> bytes_of(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

struct Rig {
  test::Service service;
  test::TestApp t{service.origins()};
  std::shared_ptr<proxy::downloads::Service> list = std::make_shared<proxy::downloads::Service>();

  Rig() { t.app->manage(list); }
  // An application whose directories lie under `root`, as a later start of
  // the program finds them.
  explicit Rig(const fs::path& root) : t(root, service.origins()) { t.app->manage(list); }
  ~Rig() {
    // Transfers in flight end before the service and the app go away.
    proxy::downloads::downloads_pause(t.app, *list, std::nullopt);
    proxy::http::abort_in_flight(*t.app);
    t.runtime->shutdown();
  }

  fs::path dir() const { return t.app->paths().data / "downloads"; }
  fs::path file(const std::string& name) const { return dir() / name; }

  // Serves `bytes` at /api/mp3/<id> and adds the entry.
  void serve(const std::string& id, std::shared_ptr<const std::string> bytes, test::SongServing how = {}) {
    service.server.route("/api/mp3/" + id, test::song(std::move(bytes), how));
  }
  lorvane::Status add(const std::vector<std::string>& ids) {
    std::vector<proxy::downloads::NewItem> items;
    for (const auto& id : ids) items.push_back({id, "Title " + id, "Artist " + id, "/api/mp3/" + id, Json{{"n", id}}});
    return proxy::downloads::downloads_add(t.app, *list, items);
  }

  std::vector<proxy::downloads::Item> items() {
    auto inner = list->inner.lock();
    return inner->items;
  }
  std::optional<proxy::downloads::Item> item(const std::string& id) {
    for (auto& i : items())
      if (i.id == id) return i;
    return std::nullopt;
  }
  bool wait_status(const std::string& id, proxy::downloads::ItemStatus status,
                   std::chrono::milliseconds timeout = 10s) {
    return test::wait_for(timeout, [&] {
      auto i = item(id);
      return i && i->status == status;
    });
  }
  // Waits until nothing is pending or downloading and every transfer task has ended.
  bool wait_idle(std::chrono::milliseconds timeout = 15s) {
    return test::wait_for(timeout, [&] {
      auto inner = list->inner.lock();
      for (const auto& i : inner->items)
        if (i.status == proxy::downloads::ItemStatus::Pending || i.status == proxy::downloads::ItemStatus::Downloading)
          return false;
      return inner->cancel.empty();
    });
  }
  // Waits until the list's thread has written and deleted what the commands
  // so far asked for.
  void settle() const { list->writer.drain(); }
  void write(const std::string& name, const std::string& bytes) {
    fs::create_directories(dir());
    std::ofstream(file(name), std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const { return test::slurp(file(name)); }

  // The "downloads" events of the lists published so far.
  std::vector<Json> events() const {
    list->writer.drain();
    std::vector<Json> out;
    for (const auto& [name, payload] : t.frontend->events())
      if (name == "downloads") out.push_back(payload);
    return out;
  }
};

inline proxy::downloads::Item entry(const std::string& id, proxy::downloads::ItemStatus status) {
  proxy::downloads::Item i;
  i.id = id;
  i.title = "T";
  i.artist = "A";
  i.source = "/api/mp3/" + id;
  i.track = nullptr;
  i.status = status;
  return i;
}

}  // namespace lorvane::downloads_test
