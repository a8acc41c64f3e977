// The read side of finished downloads: the audio file of a service path, the
// saved cover of an entry, the export to the user's download directory, and
// the page's own notifications.

#include <glib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "proxy/downloads.h"
#include "proxy/downloads_desktop.h"

namespace lorvane::downloads {

namespace fs = std::filesystem;

namespace {

// The part of `path` before the first '?', or all of it when there is none, so that two URLs
// differing only in their query compare equal.
std::string_view before_query(std::string_view path) { return path.substr(0, path.find('?')); }

// The whole file as bytes: nullopt when it cannot be opened or a read fails partway. An empty file
// gives an empty vector.
std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* end = p + text.size();
  // g_utf8_validate sets `bad` to the first invalid byte. The valid prefix is copied, one U+FFFD
  // is added, and the scan resumes after the bad byte. Example: "a\xC3(" gives "a", U+FFFD, then
  // "(".
  while (p < end) {
    const char* bad = nullptr;
    if (g_utf8_validate(p, end - p, &bad)) {
      out.append(p, end);
      break;
    }
    out.append(p, bad);
    out += "\xEF\xBF\xBD";
    p = bad + 1;
    // The rest of a broken sequence is one replacement.
    while (p < end && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) ++p;
  }
  return out;
}

// Catches C0 controls and DEL only. Bytes at or above 0x80 pass, so multibyte UTF-8 titles
// survive.
bool has_control(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

// The first completed entry matches if its source, with the query dropped, equals the path's, or
// if the path is "/api/mp3/<id>". Example: "/s/1?t=a" matches source "/s/1?t=b".
std::optional<fs::path> local_file(const core::AppHandle& app, const std::string& path) {
  auto downloads = app->state<Downloads>();
  if (!downloads) return std::nullopt;
  auto inner = downloads->inner.lock();
  if (inner.poisoned()) return std::nullopt;
  const std::string_view wanted = before_query(path);
  const Item* found = nullptr;
  for (const auto& item : inner->items) {
    if (item.status != Status::Completed) continue;
    if (before_query(item.source) == wanted || "/api/mp3/" + item.id == wanted) {
      found = &item;
      break;
    }
  }
  if (!found) return std::nullopt;
  auto dir = folder(app);
  if (!dir) return std::nullopt;
  fs::path audio = audio_path(*dir, found->id);
  // An entry marked completed whose file is gone or unreadable yields nullopt, not a path.
  if (!readable_metadata(audio)) return std::nullopt;
  return audio;
}

// Reads the cover `transfer` saved as <id>.art. The type comes from <id>.art-type, or is
// "image/jpeg" when that file is missing.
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

// Only a completed entry is exported. The list lock stays held through the copy, so `found` stays
// valid.
core::Answer downloads_export(const core::AppHandle& app, Downloads& downloads, const std::string& id) {
  auto inner = downloads.inner.lock();
  if (inner.poisoned()) return core::Answer::fail(kPoisonedLock);
  const Item* found = nullptr;
  for (const auto& item : inner->items) {
    if (item.id == id && item.status == Status::Completed) {
      found = &item;
      break;
    }
  }
  if (!found) return core::Answer::fail("not downloaded");
  auto dir = folder(app);
  if (!dir) return core::Answer::fail(dir.error());
  const fs::path source = audio_path(*dir, id);
  const Head head = head_of(source);
  // The extension comes from the file's leading bytes, not from the entry's record.
  const std::string name = export_name(found->title, found->artist, ext_of(head.data(), head.size()));
  // A NUL would cut the name short at the system call, and other control
  // characters make names that file managers cannot show.
  if (has_control(name)) return core::Answer::fail("the title or artist holds a control character");
  const char* target = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!target || !*target) return core::Answer::fail("the download directory is unknown");
  const fs::path destination = fs::path(target) / name;
  std::error_code ec;
  // A file of the same name in the download directory is replaced.
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return core::Answer::fail(ec.message());
  // The destination is returned to the page as UTF-8, with undecodable bytes replaced.
  return core::Answer::ok(lossy_utf8(destination.string()));
}

core::Answer notify(const core::AppHandle&, const std::string& title, const std::string& body) {
  const std::string error = desktop::show_notification(title, body);
  // An empty text from show_notification means it succeeded.
  if (!error.empty()) return core::Answer::fail(error);
  return core::Answer::ok();
}

}  // namespace lorvane::downloads
