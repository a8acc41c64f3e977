#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/text.h"

namespace lorvane::library {

using core::is_utf8;
using core::lossy_utf8;

// The path's bytes as text, invalid UTF-8 replaced as lossy_utf8 does. The
// library stores, compares and hashes paths only in this form.
std::string path_text(const std::filesystem::path& path);

// The UTF-8 text without Unicode white space at either end.
std::string trim_space(std::string_view text);

// The first `count` characters (Unicode scalar values) of well-formed UTF-8
// text; the whole text when it is shorter.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace lorvane::library
