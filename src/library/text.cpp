/*
 * Trims and cuts UTF-8 text by whole characters. trim_space first replaces invalid bytes through
 * lossy_utf8. It then steps over white space from the front a character at a time. From the back,
 * it goes back to each character's lead byte before decoding it.
 */
#include "library/text.h"

#include <cstdint>

namespace lorvane::library {

namespace {

// Holds the code points of Unicode's White_Space property, from the tab to the ideographic space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string trim_space(std::string_view text) {
  // Decoding works on the cleaned copy, so invalid bytes in the input become replacement
  // characters rather than breaking the character walk.
  const std::string clean = lossy_utf8(text);
  std::string_view s = clean;
  // Characters from the front.
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t valid;
    std::size_t length = core::utf8_character_at(s, begin, valid);
    if (!is_white_space(core::utf8_decode(s, begin, length))) break;
    begin += length;
  }
  // Characters from the back: step over continuation bytes to each start.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t valid;
    std::size_t length = core::utf8_character_at(s, start, valid);
    if (!is_white_space(core::utf8_decode(s, start, length))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  while (count > 0 && i < text.size()) {
    std::size_t valid;
    const std::size_t length = core::utf8_character_at(text, i, valid);
    // Example: "héllo" with a count of 2 stops at byte 3 and gives "hé". A count of 0 gives an
    // empty string.
    i += length ? length : valid;
    --count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace lorvane::library
