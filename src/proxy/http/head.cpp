/*
 * Parses the pieces of an HTTP answer's head from raw text, building every reader on three
 * helpers: blank trimming, the field-name character test and an overflow-checked decimal reader.
 * HeadReader::line is fed one line at a time. Each status line clears what was collected. A blank
 * line completes the head only after a status of 200 or more; after a lower status or none, it
 * starts over. status_error and status_of_error write and read back the same "audio <status>
 * <reason>" text, so a status survives being passed on as an error string.
 */
#include "proxy/http/head.h"

#include <cctype>
#include <limits>

namespace lorvane::proxy::http {

namespace {

// Only blanks and tabs come off the front, while the back also loses CR and LF, so a line can be
// trimmed with its line end still attached.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Accepts the token characters allowed in HTTP field names; a blank, a colon or any control
// character fails.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Accepts only the digits 0 to 9, with no sign or blank, and answers none for empty text or a
// value above 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The check runs before multiplying, so nothing wraps: with value 1844674407370955161 a final
    // digit 5 still fits and gives the maximum, but a 6 is refused because (max - 6) / 10 is
    // 1844674407370955160.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// The status is the three characters after the first blank, so "HTTP/2 200" and "HTTP/1.1 404 Not
// Found" give 200 and 404.
std::optional<std::uint16_t> parse_status_line(std::string_view line) {
  line = trim(line);
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(blank + 1);
  if (rest.size() < 3) return std::nullopt;
  // A longer token such as "2000" is refused here, and a second blank after the version leaves "
  // 20" for parse_digits, which fails.
  if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
  auto code = parse_digits(rest.substr(0, 3));
  // Three digits cap the code at 999, so it always fits 16 bits; codes 000 to 099 are refused.
  if (!code || *code < 100) return std::nullopt;
  return static_cast<std::uint16_t>(*code);
}

std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string name;
  name.reserve(colon);
  for (char c : line.substr(0, colon)) {
    // A blank between name and colon ("Name : v") fails this test, so such a line is no field.
    if (!is_token_char(static_cast<unsigned char>(c))) return std::nullopt;
    name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Trimming the value also drops the CR LF that a raw line carries.
  return std::make_pair(std::move(name), std::string(trim(line.substr(colon + 1))));
}

// Unlike parse_u64, this one trims blanks first but accepts no "+".
std::optional<std::uint64_t> parse_content_length(std::string_view value) { return parse_digits(trim(value)); }

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // Only one "+" is removed; "+" alone leaves empty text, which parse_digits refuses.
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_digits(text);
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size()) return std::nullopt;
  // kUnit is lower case, so comparing each lowered input character accepts "Bytes " or "BYTES ",
  // but the blank must be a plain space.
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kUnit[i]) return std::nullopt;
  }
  value.remove_prefix(kUnit.size());
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = value.substr(0, slash);
  const std::string_view length = value.substr(slash + 1);
  ContentRange range;
  if (span == "*") {
    range.length = parse_digits(length);
    if (!range.length) return std::nullopt;
    return range;
  }
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  range.first = parse_digits(span.substr(0, dash));
  const auto last = parse_digits(span.substr(dash + 1));
  // "bytes 500-400/1000" fails here because first exceeds last.
  if (!range.first || !last || *range.first > *last) return std::nullopt;
  range.last = *last;
  if (length != "*") {
    range.length = parse_digits(length);
    // The last byte must lie inside the body: "bytes 500-1000/1000" is refused, while "bytes
    // 500-999/1000" passes.
    if (!range.length || range.last >= *range.length) return std::nullopt;
  }
  return range;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // When there is nothing to replace, text is left untouched without building a copy.
  if (from.empty() || text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  // Each search resumes after the previous match, so matches never overlap and inserted text is
  // never searched again: "aaa" with "aa" replaced by "b" gives "ba".
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

// Compares names case-insensitively, with a length check first; the first match wins and its value
// is returned as a copy.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return value;
  }
  return std::nullopt;
}

// Returns a string literal, valid for the whole run; any code missing from the table, including
// any from 0 to 99, gives "Unknown".
const char* reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Unknown";
  }
}

// status_of_error reads this form back, so for example 404 becomes "audio 404 Not Found".
std::string status_error(std::uint16_t status) {
  return "audio " + std::to_string(status) + " " + reason_phrase(status);
}

std::optional<std::uint32_t> status_of_error(std::string_view text) {
  if (!text.starts_with("audio ")) return std::nullopt;
  text.remove_prefix(6);
  // With no blank after the number, find gives npos and the whole rest is read, so "audio 503"
  // also yields 503.
  auto number = parse_digits(text.substr(0, text.find(' ')));
  if (!number || *number > 65535) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

// Lines before the first status line, lines after completion and lines that are not fields are all
// dropped without error.
void HeadReader::line(std::string_view text) {
  if (complete_) return;
  if (text.starts_with("HTTP/")) {
    // A new answer: an interim one or a proxy's came before it.
    headers_.clear();
    // A line that starts like a status line but cannot be read leaves status 0, so the fields
    // after it are dropped until the next status line.
    status_ = parse_status_line(text).value_or(0);
    return;
  }
  if (trim(text).empty()) {
    // A status of 0 also lands in the else branch, so a blank line before any status line only
    // resets.
    if (status_ >= 200) {
      complete_ = true;
    } else {
      // The end of an interim answer: the real one follows.
      status_ = 0;
      headers_.clear();
    }
    return;
  }
  if (status_ == 0) return;
  if (auto field = parse_header_line(text)) headers_.push_back(std::move(*field));
}

}  // namespace lorvane::proxy::http
