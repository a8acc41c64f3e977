#include "library/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>

#include "library/service.h"
#include "library/text.h"

namespace lorvane::library {

namespace {

// local_features asks for at most this many ids in one statement.
constexpr std::size_t kFeatureChunk = 400;

// The extension stem separation gives its output directories.
constexpr const char* kStemsExtension = ".htdemucs";

std::shared_ptr<Library> managed(const core::AppHandle& app) { return app ? app->state<Library>() : nullptr; }

// Makes a change on the service's writing thread and waits until it is made.
template <class Message>
Status change_and_wait(Service& service, Message message) {
  auto made = std::make_shared<std::promise<Status>>();
  auto result = made->get_future();
  message.done = Reply<void>([made](Status status) { made->set_value(std::move(status)); });
  service.change(std::move(message));
  return result.get();
}

// Deletes the directory `name` inside the open directory `parent` with
// everything below it. Nothing is reached through a symbolic link: a link
// inside is removed itself, and a `name` that is a link (or no directory)
// is left alone. Works on descriptors, so a directory swapped for a link
// while this runs is not followed either. Failures are ignored.
bool remove_directory_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const char* child = entry->d_name;
    if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0) continue;
    if (::unlinkat(fd, child, 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
    // A directory; if it was replaced by something else meanwhile, that goes itself.
    if (!remove_directory_at(fd, child)) ::unlinkat(fd, child, 0);
  }
  ::closedir(dir);
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// Deletes a recorded stems directory, but only an absolute path whose last
// component has the extension "htdemucs" (exactly) and is a real directory.
void remove_stems_directory(const std::string& text) {
  std::filesystem::path dir(text);
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator
  if (!dir.is_absolute() || dir.extension() != kStemsExtension) return;
  const int parent = ::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  remove_directory_at(parent, dir.filename().c_str());
  ::close(parent);
}

}  // namespace

std::optional<std::string> local_path(const core::AppHandle& app, const std::string& id) {
  auto library = managed(app);
  if (!library) return std::nullopt;
  auto db = library->read();
  if (db.poisoned()) return std::nullopt;
  auto path = db->query_text("SELECT path FROM local_tracks WHERE id = ?1", {id});
  if (!path) return std::nullopt;
  return *path;
}

std::optional<Json> analysis_of(const core::AppHandle& app, const std::string& id) {
  auto library = managed(app);
  if (!library) return std::nullopt;
  std::optional<std::string> text;
  {
    auto db = library->read();
    if (db.poisoned()) return std::nullopt;
    auto data = db->query_text("SELECT data FROM analysis WHERE track_id = ?1", {id});
    if (!data || !*data) return std::nullopt;
    text = std::move(*data);
  }
  return parse_saved(*text);
}

void save_analysis(const core::AppHandle& app, const std::string& id, const Json& analysis, std::int64_t version) {
  if (!app) return;
  if (auto service = app->state<Service>()) {
    change_and_wait(*service, SaveAnalysis{id, analysis, version, {}});
    return;
  }
  if (auto library = managed(app)) record_analysis(*app, *library, id, analysis, version);
}

void record_analysis(const core::App& app, Library& library, const std::string& id, const Json& analysis,
                     std::int64_t version) {
  const std::string text = compact(analysis);
  {
    auto db = library.lock();
    if (db.poisoned()) return;
    db->execute("INSERT OR REPLACE INTO analysis (track_id, data, version, made_at) VALUES (?1, ?2, ?3, ?4)",
                {id, text, version, unix_now()});
  }
  announce_known(app);
}

std::unordered_map<std::string, Json> local_features(const core::AppHandle& app, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, Json> features;
  auto library = managed(app);
  if (!library) return features;
  auto db = library->read();
  if (db.poisoned() || ids.empty()) return features;
  for (std::size_t begin = 0; begin < ids.size(); begin += kFeatureChunk) {
    const std::size_t count = std::min(kFeatureChunk, ids.size() - begin);
    std::string sql = "SELECT track_id, data FROM analysis WHERE track_id IN (";
    for (std::size_t i = 0; i < count; ++i) sql += i ? ",?" : "?";
    sql += ")";
    auto stmt = db->prepare(sql);
    if (!stmt) continue;
    bool bound = true;
    for (std::size_t i = 0; i < count && bound; ++i) bound = stmt->bind(static_cast<int>(i + 1), ids[begin + i]).ok();
    if (!bound) continue;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto id = stmt->text(0);
      auto data = stmt->text(1);
      if (!id || !data) continue;
      auto value = parse_saved(*data);
      if (!value || !value->is_object()) continue;
      auto member = value->find("features");
      if (member == value->end()) continue;
      features[*id] = *member;
    }
  }
  return features;
}

void remember_stems(const core::AppHandle& app, const std::string& id, const std::filesystem::path& dir) {
  if (!app) return;
  if (auto service = app->state<Service>()) {
    change_and_wait(*service, RememberStems{id, dir, {}});
    return;
  }
  if (auto library = managed(app)) record_stems(*app, *library, id, dir);
}

void record_stems(const core::App& app, Library& library, const std::string& id, const std::filesystem::path& dir) {
  const std::string text = path_text(dir);
  {
    auto db = library.lock();
    if (db.poisoned()) return;
    db->execute("INSERT OR REPLACE INTO stems (track_id, dir, made_at) VALUES (?1, ?2, ?3)", {id, text, unix_now()});
  }
  announce_known(app);
}

std::optional<std::filesystem::path> stems_dir(const core::AppHandle& app, const std::string& id) {
  auto library = managed(app);
  if (!library) return std::nullopt;
  std::optional<std::string> text;
  {
    auto db = library->read();
    if (db.poisoned()) return std::nullopt;
    auto found = db->query_text("SELECT dir FROM stems WHERE track_id = ?1", {id});
    if (!found) return std::nullopt;
    text = std::move(*found);
  }
  if (!text) return std::nullopt;
  // Looked at on the disk after the lock is let go.
  std::filesystem::path dir(*text);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

void forget_all_stems(const core::AppHandle& app) {
  if (auto library = managed(app)) {
    auto db = library->lock();
    if (!db.poisoned()) db->execute("DELETE FROM stems");
  }
  announce_known(*app);
}

void forget_all_analysis(const core::AppHandle& app) {
  if (auto library = managed(app)) {
    auto db = library->lock();
    if (!db.poisoned()) db->execute("DELETE FROM analysis");
  }
  announce_known(*app);
}

Status stems_clear(const core::AppHandle& app, Library& library, const std::string& track) {
  std::optional<std::string> dir;
  {
    auto db = library.lock();
    if (db.poisoned()) return Failure{kPoisonedLock};
    auto found = db->query_text("SELECT dir FROM stems WHERE track_id = ?1", {track});
    if (!found) return Failure{found.error()};
    dir = std::move(*found);
    if (auto deleted = db->execute("DELETE FROM stems WHERE track_id = ?1", {track}); !deleted)
      return Failure{deleted.error()};
  }
  // After the lock is released: a long deletion blocks no other library user.
  if (dir) remove_stems_directory(*dir);
  announce_known(*app);
  return {};
}

Status stems_clear(const core::AppHandle& app, const std::string& track) {
  if (auto service = app->state<Service>()) return change_and_wait(*service, ClearStems{track, {}});
  auto library = managed(app);
  if (!library) return Failure{"state `library::Library` is not managed"};
  return stems_clear(app, *library, track);
}

}  // namespace lorvane::library
