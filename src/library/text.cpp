#include "library/text.h"

#include <cstdint>

namespace lorvane::library {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed character that starts at s[i], or 0 when none
// starts there; `valid` is then how many bytes form the longest well-formed
// beginning of one (at least 1), so that they are replaced together.
std::size_t character_at(std::string_view s, std::size_t i, std::size_t& valid) {
  const auto b = static_cast<unsigned char>(s[i]);
  valid = 1;
  if (b < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b == 0xE0) {
    length = 3, low = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    length = 3;
  } else if (b == 0xED) {
    length = 3, high = 0x9F;
  } else if (b == 0xF0) {
    length = 4, low = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    length = 4;
  } else if (b == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const bool fits = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!fits) return 0;
    valid = k + 1;
  }
  return length;
}

// Decodes the well-formed character of `length` bytes at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t length) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (length == 1) return b;
  char32_t c = b & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t valid;
    std::size_t length = character_at(bytes, i, valid);
    if (length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      i += valid;
    }
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t valid;
    std::size_t length = character_at(bytes, i, valid);
    if (!length) return false;
    i += length;
  }
  return true;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string trim_space(std::string_view text) {
  const std::string clean = lossy_utf8(text);
  std::string_view s = clean;
  // Characters from the front.
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t valid;
    std::size_t length = character_at(s, begin, valid);
    if (!is_white_space(decode(s, begin, length))) break;
    begin += length;
  }
  // Characters from the back: step over continuation bytes to each start.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t valid;
    std::size_t length = character_at(s, start, valid);
    if (!is_white_space(decode(s, start, length))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  while (count > 0 && i < text.size()) {
    std::size_t valid;
    const std::size_t length = character_at(text, i, valid);
    i += length ? length : valid;
    --count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace lorvane::library
