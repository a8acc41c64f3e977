#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lorvane::library {

// The bytes as UTF-8 text: every ill-formed sequence (each maximal part of a
// sequence that could have begun a valid character) becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The path's bytes as text, invalid UTF-8 replaced as lossy_utf8 does. The
// library stores, compares and hashes paths only in this form.
std::string path_text(const std::filesystem::path& path);

// The UTF-8 text without Unicode white space at either end.
std::string trim_space(std::string_view text);

// The first `count` characters (Unicode scalar values) of well-formed UTF-8
// text; the whole text when it is shorter.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace lorvane::library
