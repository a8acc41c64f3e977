#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lorvane::shell::assets {

// One embedded interface file, stored Brotli-compressed, keyed by URL path.
struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  const unsigned char* data;
  std::size_t size;
};

// Generated at build time from the interface folder.
std::span<const Asset> table();
// The hashes of the inline scripts of the HTML files, as CSP sources
// ("'sha256-...' 'sha256-...'").
std::string_view script_hashes();

// The file of a URL path ("/" means "/index.html"), or null.
const Asset* find(std::string_view path);
// The file's bytes, decompressed; none when the stored data is damaged.
std::optional<std::string> contents(const Asset& asset);

}  // namespace lorvane::shell::assets
