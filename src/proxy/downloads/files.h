#pragma once

// The files of the downloads folder: the folder itself, the names of each
// entry's files, and the audio type sniffed from a file's first bytes.
//
// Threads: any thread but the render path and the page's (they touch the
// disk); no state of their own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/result.h"

namespace lorvane::proxy::downloads {

// "downloads" in the application data directory, created with its parents on
// every call; the error text of the resolver or of the creation otherwise.
Result<std::filesystem::path> folder(const core::AppHandle& app);

// The downloads folder's path, without touching the disk: "downloads" in the
// application data directory, or the error text when that is unknown.
Result<std::filesystem::path> folder_path(const core::AppHandle& app);

// Where an export notes its temporary file while it copies, so that the next
// start removes one that a crash left in the user's folder (see
// core::copy_file_safely): "exporting/downloads" in the application data
// directory; empty when that is unknown.
std::filesystem::path export_notes(const core::AppHandle& app);

// The entry's base name: the id with every character but A-Z, a-z, 0-9 and
// "-" replaced by one "_" each (per character, not per byte), then ".mp3".
std::string file_name(std::string_view id);

// True when the file-system metadata of the path can be read (symbolic links
// followed).
bool readable_metadata(const std::filesystem::path& path);

// The entry's audio file: the first existing of the base name with the
// extension mp3, m4a, flac, wav, ogg; else the mp3 name.
std::filesystem::path audio_path(const std::filesystem::path& folder, std::string_view id);

// Deletes the entry's audio file, part file, cover and cover type; what is
// missing or cannot be deleted is left.
void remove_files(const std::filesystem::path& folder, const std::string& id);

inline constexpr std::size_t kHeadBytes = 12;
using Head = std::array<std::uint8_t, kHeadBytes>;

// The first 12 bytes of a file, zero-filled beyond what could be read.
Head head_of(const std::filesystem::path& path);

// The extension the first bytes call for: "m4a", "ogg", "wav", "flac", else "mp3".
const char* ext_of(const std::uint8_t* bytes, std::size_t count);

// The export name "<title> - <artist>.<ext>" with each of / \ : * ? " < > |
// replaced by "_".
std::string export_name(const std::string& title, const std::string& artist, const std::string& ext);

}  // namespace lorvane::proxy::downloads
