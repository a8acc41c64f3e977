// The files of the downloads folder: the folder, the names of each entry's
// files and the audio type sniffed from a file's first bytes.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>

#include "core/files.h"
#include "proxy/downloads/files.h"

namespace lorvane::proxy::downloads {

namespace fs = std::filesystem;

// Resolves the downloads folder under the application data directory, derives each entry's file
// names from its id, and picks an audio extension from a file's first bytes. file_name is the
// shared stem: audio_path tries several extensions on it, and remove_files deletes the files built
// from it. head_of reads the first bytes, which ext_of matches against container tags; export_name
// then names the exported copy. Nothing here keeps state between calls.
Result<fs::path> folder_path(const core::AppHandle& app) {
  const fs::path& data = app->paths().data;
  if (data.empty()) return Failure{"the application data directory is unknown"};
  return data / "downloads";
}

fs::path export_notes(const core::AppHandle& app) {
  const fs::path& data = app->paths().data;
  if (data.empty()) return {};
  return data / "exporting" / "downloads";
}

Result<fs::path> folder(const core::AppHandle& app) {
  auto dir = folder_path(app);
  if (!dir) return dir;
  std::error_code ec;
  // create_directories reports no error when the folder already exists, so creating it on every
  // call costs nothing more.
  fs::create_directories(*dir, ec);
  if (ec) return Failure{ec.message()};
  return dir;
}

std::string file_name(std::string_view id) {
  std::string out;
  out.reserve(id.size() + 4);
  for (std::size_t i = 0; i < id.size();) {
    const auto c = static_cast<unsigned char>(id[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    std::size_t length = 1;
    // The lead byte gives the sequence length. A stray continuation byte keeps length 1 and gets
    // its own "_". For example, "é" (bytes 0xC3 0xA9) yields a single "_".
    if (c >= 0xF0) length = 4;
    else if (c >= 0xE0) length = 3;
    else if (c >= 0xC0) length = 2;
    ++i;
    // Stops at the first byte that is not a continuation byte, so a sequence cut short never
    // swallows the next character.
    for (std::size_t k = 1; k < length && i < id.size() && (static_cast<unsigned char>(id[i]) & 0xC0) == 0x80; ++k) ++i;
  }
  return out + ".mp3";
}

bool readable_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

fs::path audio_path(const fs::path& folder, std::string_view id) {
  const fs::path base = folder / file_name(id);
  for (const char* ext : {".mp3", ".m4a", ".flac", ".wav", ".ogg"}) {
    fs::path candidate = base;
    candidate.replace_extension(ext);
    if (readable_metadata(candidate)) return candidate;
  }
  // This is returned even when no candidate exists, so callers still have to check the disk
  // themselves.
  return base;
}

Head head_of(const fs::path& path) {
  Head head{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return head;
  // A short read leaves the remaining bytes zero. Zeros match no tag, so ext_of falls back to
  // "mp3".
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  return head;
}

const char* ext_of(const std::uint8_t* bytes, std::size_t count) {
  auto at = [&](std::size_t offset, const char* tag) {
    return count >= offset + 4 && std::equal(tag, tag + 4, bytes + offset,
                                             [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  if (count >= 8 && at(4, "ftyp")) return "m4a";
  if (at(0, "OggS")) return "ogg";
  if (at(0, "RIFF")) return "wav";
  if (at(0, "fLaC")) return "flac";
  return "mp3";
}

std::string export_name(const std::string& title, const std::string& artist, const std::string& ext) {
  std::string name = title + " - " + artist + "." + ext;
  for (char& c : name) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return name;
}

void remove_files(const fs::path& folder, const std::string& id) {
  // The stem keeps the ".mp3" that file_name adds, so the part file is "<stem>.mp3.part", not
  // "<stem>.part".
  const std::string base = (folder / file_name(id)).string();
  std::error_code ec;
  fs::remove(audio_path(folder, id), ec);
  fs::remove(base + ".part", ec);
  fs::remove(base + ".art", ec);
  fs::remove(base + ".art-type", ec);
}

}  // namespace lorvane::proxy::downloads
