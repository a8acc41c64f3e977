#pragma once

// Bytes from outside (file names, tags, port names) as UTF-8 text. Every
// place that shows such bytes repairs them here, so that the same bytes read
// as the same text wherever they come from:
//
//   lossy_utf8("a\xE2\x82" "b")   // "a\uFFFD" "b": a cut-short character is one U+FFFD
//   lossy_utf8("\xC0\x80")        // "\uFFFD\uFFFD": no character starts with C0
//
// Threads: any.

#include <cstddef>
#include <string>
#include <string_view>

namespace lorvane::core {

// The bytes as UTF-8 text: every ill-formed sequence (each maximal part of a
// sequence that could have begun a valid character) becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The length of the well-formed character that starts at text[at], or 0 when
// none starts there; `broken` is then how many bytes form the longest
// well-formed beginning of one (at least 1), which lossy_utf8 replaces by one
// U+FFFD.
std::size_t utf8_character_at(std::string_view text, std::size_t at, std::size_t& broken);

// The code point of the well-formed character of `length` bytes at text[at].
char32_t utf8_decode(std::string_view text, std::size_t at, std::size_t length);

}  // namespace lorvane::core
