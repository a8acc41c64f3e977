// The download commands that change the list, start-up and clearing.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/files.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/list.h"
#include "proxy/downloads/service.h"

namespace lorvane::proxy::downloads {

namespace fs = std::filesystem;

namespace {

bool chosen(const Ids& ids, const std::string& id) {
  return !ids || std::find(ids->begin(), ids->end(), id) != ids->end();
}

void cancel(Inner& inner, const std::string& id) {
  auto it = inner.cancel.find(id);
  if (it != inner.cancel.end()) it->second->store(true);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Files named ".mp3" whose content is another type get that type's extension.
void repair_names(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  std::vector<fs::path> mislabelled;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (path.extension() != ".mp3") continue;
    const Head head = head_of(path);
    const std::string ext = ext_of(head.data(), head.size());
    if (ext != "mp3") mislabelled.push_back(path);
  }
  for (const auto& path : mislabelled) {
    const Head head = head_of(path);
    fs::path to = path;
    to.replace_extension(ext_of(head.data(), head.size()));
    std::error_code rename_error;
    fs::rename(path, to, rename_error);
  }
}

// A damaged queue file goes to the first free name of queue.json.bad,
// queue.json.bad.1, queue.json.bad.2, ..., so that one damaged at an earlier
// start is never overwritten.
void keep_aside(const fs::path& queue) {
  const fs::path bad = queue.string() + ".bad";
  for (unsigned n = 0;; ++n) {
    const fs::path to = n == 0 ? bad : fs::path(bad.string() + "." + std::to_string(n));
    const int error = core::rename_new(queue, to);
    if (error == EEXIST) continue;
    if (error != 0) {
      std::fprintf(stderr, "[downloads] %s is damaged and cannot be kept aside: %s\n", queue.c_str(),
                   core::errno_text(error).c_str());
      return;
    }
    std::fprintf(stderr, "[downloads] %s is damaged; kept as %s\n", queue.c_str(), to.filename().c_str());
    (void)core::sync_folder_of(to);
    return;
  }
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

Snapshot snapshot(const Inner& inner) {
  Snapshot list{inner.changes, nullptr, nullptr};
  if (inner.text && inner.text_changes == inner.changes) list.text = inner.text;
  else list.items = std::make_shared<const std::vector<Item>>(inner.items);
  return list;
}

std::shared_ptr<const std::string> text_of(Mutex<Inner>& inner, const Snapshot& list) {
  if (list.text) return list.text;
  {
    auto guard = inner.lock();
    if (guard->text && guard->text_changes == list.changes) return guard->text;
  }
  auto text = std::make_shared<const std::string>(queue_text(*list.items));
  auto guard = inner.lock();
  ++guard->texts_made;
  if (!guard->text || guard->text_changes < list.changes) {
    guard->text = text;
    guard->text_changes = list.changes;
  } else if (guard->text_changes == list.changes) {
    // Made meanwhile by another thread: the one kept is shared.
    return guard->text;
  }
  return text;
}

std::shared_ptr<const std::string> current_text(Mutex<Inner>& inner) {
  Snapshot list;
  {
    auto guard = inner.lock();
    if (guard.poisoned()) return nullptr;
    list = snapshot(*guard);
  }
  return text_of(inner, list);
}

namespace {

// The text the waiting event `waiting` sends, on the events thread.
std::shared_ptr<const std::string> waiting_text(Mutex<Inner>& inner, const std::shared_ptr<WaitingList>& waiting) {
  Snapshot list;
  {
    auto guard = inner.lock();
    if (guard.poisoned()) return nullptr;
    if (waiting->sealed) {
      list = std::move(*waiting->sealed);
    } else {
      if (guard->waiting == waiting) guard->waiting = nullptr;
      list = snapshot(*guard);
    }
  }
  return text_of(inner, list);
}

}  // namespace

void send_list(core::Frontend& frontend, Service& downloads) {
  bool later = true;
  {
    auto inner = downloads.inner.lock();
    if (inner.poisoned()) return;
    // The waiting event takes this change too.
    if (inner->waiting) return;
    auto waiting = std::make_shared<WaitingList>();
    later = downloads.writer.try_publish(frontend, [&list = downloads.inner, waiting] {
      return waiting_text(list, waiting);
    });
    if (later) inner->waiting = std::move(waiting);
  }
  // The writer has closed: sent on this thread.
  if (!later) downloads.writer.publish(frontend, [&list = downloads.inner] { return current_text(list); });
}

void seal(Inner& inner) {
  if (!inner.waiting) return;
  inner.waiting->sealed = snapshot(inner);
  inner.waiting = nullptr;
}

Status downloads_add(const core::AppHandle& app, Service& downloads, const std::vector<NewItem>& items) {
  {
    auto inner = downloads.inner.lock();
    if (inner.poisoned()) return Failure{kPoisonedLock};
    ++inner->changes;
    for (const auto& record : items) {
      if (record.source.rfind("/api/", 0) != 0) continue;
      auto existing = std::find_if(inner->items.begin(), inner->items.end(),
                                   [&](const Item& item) { return item.id == record.id; });
      if (existing != inner->items.end()) {
        if (existing->status == ItemStatus::Paused || existing->status == ItemStatus::Failed)
          existing->status = ItemStatus::Pending;
        continue;
      }
      Item item;
      item.id = record.id;
      item.title = record.title;
      item.artist = record.artist;
      item.source = record.source;
      item.track = record.track;
      inner->items.push_back(std::move(item));
    }
  }
  pump(app);
  return {};
}

Result<std::vector<Item>> downloads_list(Service& downloads) {
  auto inner = downloads.inner.lock();
  if (inner.poisoned()) return Failure{kPoisonedLock};
  return inner->items;
}

Result<std::shared_ptr<const std::string>> downloads_list_text(Service& downloads) {
  auto text = current_text(downloads.inner);
  if (!text) return Failure{kPoisonedLock};
  return text;
}

Status downloads_pause(const core::AppHandle& app, Service& downloads, const Ids& ids) {
  {
    auto inner = downloads.inner.lock();
    if (inner.poisoned()) return Failure{kPoisonedLock};
    ++inner->changes;
    for (auto& item : inner->items) {
      if (item.status != ItemStatus::Pending && item.status != ItemStatus::Downloading) continue;
      if (!chosen(ids, item.id)) continue;
      cancel(*inner, item.id);
      item.status = ItemStatus::Paused;
    }
  }
  pump(app);
  return {};
}

Status downloads_resume(const core::AppHandle& app, Service& downloads, const Ids& ids) {
  {
    auto inner = downloads.inner.lock();
    if (inner.poisoned()) return Failure{kPoisonedLock};
    ++inner->changes;
    for (auto& item : inner->items) {
      if ((item.status == ItemStatus::Paused || item.status == ItemStatus::Failed) && chosen(ids, item.id))
        item.status = ItemStatus::Pending;
    }
  }
  pump(app);
  return {};
}

Status downloads_remove(const core::AppHandle& app, Service& downloads, const Ids& ids) {
  auto dir = folder_path(app);
  if (!dir) return Failure{dir.error()};
  {
    auto inner = downloads.inner.lock();
    if (inner.poisoned()) return Failure{kPoisonedLock};
    std::vector<std::string> gone;
    for (const auto& item : inner->items) {
      if (ids ? chosen(ids, item.id) : item.status != ItemStatus::Completed) gone.push_back(item.id);
    }
    // The files go on the writer's thread, before the list that no longer
    // names them is saved.
    for (const auto& id : gone) {
      cancel(*inner, id);
      downloads.writer.remove(*dir, id);
    }
    ++inner->changes;
    std::erase_if(inner->items, [&](const Item& item) {
      return std::find(gone.begin(), gone.end(), item.id) != gone.end();
    });
  }
  pump(app);
  return {};
}

void start(const core::AppHandle& app) {
  auto downloads = app->state<Service>();
  if (!downloads) throw std::logic_error("downloads");
  // No export of this run has begun yet: the page's commands wait for the
  // start-up.
  core::remove_copy_leftovers(export_notes(app));
  // The folder is read before the list's lock is taken.
  std::optional<std::vector<Item>> loaded;
  if (auto dir = folder(app)) {
    repair_names(*dir);
    const fs::path queue = *dir / "queue.json";
    if (auto text = read_text_file(queue)) {
      loaded = read_queue(*text);
      if (!loaded) {
        // The list starts empty and the next save overwrites the file:
        // keep the damaged file aside so that no finished download is
        // lost track of.
        keep_aside(queue);
        loaded.emplace();
      }
    }
  }
  {
    auto inner = downloads->inner.lock();
    if (inner.poisoned()) throw std::logic_error("downloads");
    ++inner->changes;
    if (loaded) inner->items = std::move(*loaded);
    for (auto& item : inner->items) {
      if (item.status == ItemStatus::Downloading) item.status = ItemStatus::Pending;
    }
  }
  pump(app);
}

void stop(const core::AppHandle& app) {
  auto downloads = app->state<Service>();
  if (!downloads) return;
  {
    auto inner = downloads->inner.lock();
    if (inner.poisoned()) return;
    inner->stopping = true;
    ++inner->changes;
    // Told to stop before the client aborts their requests: a transfer whose
    // flag is set reports no failure, so its entry stays as set here.
    for (auto& [id, flag] : inner->cancel) flag->store(true);
    for (auto& item : inner->items) {
      if (item.status == ItemStatus::Downloading) item.status = ItemStatus::Pending;
    }
  }
  pump(app);
}

void close(const core::AppHandle& app) {
  auto downloads = app->state<Service>();
  if (!downloads) return;
  downloads->close();
}

Status remove_everything(const core::AppHandle& app) {
  auto dir = folder(app);
  if (!dir) return Failure{dir.error()};
  auto downloads = app->state<Service>();
  if (!downloads) return Failure{"downloads"};
  {
    auto inner = downloads->inner.lock();
    if (inner.poisoned()) return Failure{kPoisonedLock};
    for (auto& [id, flag] : inner->cancel) flag->store(true);
    inner->items.clear();
    ++inner->changes;
  }
  pump(app);
  // The empty list is saved, and the deletions asked before are done, before
  // the folder is cleared.
  downloads->writer.drain();
  std::error_code ec;
  fs::directory_iterator it(*dir, ec), end;
  if (ec) return Failure{ec.message()};
  std::vector<fs::path> doomed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // The list's file, and the one it is being written to by a save that a
    // transfer ending now asked for.
    if (it->path().filename() == "queue.json" || it->path().filename() == "queue.json.tmp") continue;
    std::error_code kind_error;
    if (it->symlink_status(kind_error).type() == fs::file_type::directory) continue;
    doomed.push_back(it->path());
  }
  for (const auto& path : doomed) remove_quietly(path);
  return {};
}

}  // namespace lorvane::proxy::downloads
