// The read side of finished downloads: the audio file of a service path, the
// saved cover of an entry and the export to the user's download directory.

#include <glib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "core/files.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"

namespace lorvane::proxy::downloads {

namespace fs = std::filesystem;

namespace {

std::string_view before_query(std::string_view path) { return path.substr(0, path.find('?')); }

std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<fs::path> local_file(const core::AppHandle& app, const std::string& path) {
  auto downloads = app->state<Service>();
  if (!downloads) return std::nullopt;
  std::string id;
  {
    // The list's lock is let go before the disk is asked.
    auto inner = downloads->inner.lock();
    if (inner.poisoned()) return std::nullopt;
    const std::string_view wanted = before_query(path);
    const Item* found = nullptr;
    for (const auto& item : inner->items) {
      if (item.status != ItemStatus::Completed) continue;
      if (before_query(item.source) == wanted || "/api/mp3/" + item.id == wanted) {
        found = &item;
        break;
      }
    }
    if (!found) return std::nullopt;
    id = found->id;
  }
  auto dir = folder(app);
  if (!dir) return std::nullopt;
  fs::path audio = audio_path(*dir, id);
  if (!readable_metadata(audio)) return std::nullopt;
  return audio;
}

std::optional<library::Art> local_art(const core::AppHandle& app, const std::string& id) {
  auto dir = folder(app);
  if (!dir) return std::nullopt;
  const std::string base = (*dir / file_name(id)).string();
  auto bytes = read_bytes(base + ".art");
  if (!bytes) return std::nullopt;
  library::Art art;
  art.bytes = std::move(*bytes);
  if (auto type = read_bytes(base + ".art-type")) art.mime.assign(type->begin(), type->end());
  else art.mime = "image/jpeg";
  return art;
}

Result<std::filesystem::path> downloads_export(const core::AppHandle& app, Service& downloads, const std::string& id) {
  std::string title, artist;
  {
    // The copy runs without the list's lock.
    auto inner = downloads.inner.lock();
    if (inner.poisoned()) return Failure{kPoisonedLock};
    const Item* found = nullptr;
    for (const auto& item : inner->items) {
      if (item.id == id && item.status == ItemStatus::Completed) {
        found = &item;
        break;
      }
    }
    if (!found) return Failure{"not downloaded"};
    title = found->title;
    artist = found->artist;
  }
  auto dir = folder(app);
  if (!dir) return Failure{dir.error()};
  const fs::path source = audio_path(*dir, id);
  const Head head = head_of(source);
  const std::string name = export_name(title, artist, ext_of(head.data(), head.size()));
  // A NUL would cut the name short at the system call.
  if (name.find('\0') != std::string::npos) return Failure{"the title or artist holds a NUL character"};
  const char* target = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!target || !*target) return Failure{"the download directory is unknown"};
  const fs::path destination = fs::path(target) / name;
  // Through a temporary file beside it, so that a failed copy leaves no
  // truncated file under the final name and an earlier copy stays whole.
  if (auto copied = core::copy_file_safely(source, destination, export_notes(app)); !copied)
    return Failure{copied.error()};
  return destination;
}

}  // namespace lorvane::proxy::downloads
