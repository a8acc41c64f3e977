#pragma once

// Reading the head of an HTTP answer, line by line as it arrives: the status
// line, the header lines and the blank line that ends them. The service and
// any server it redirects to are outside input: every reader here takes any
// bytes and answers none for what it cannot read.
//
// Threads: the readers are plain functions for any thread; a HeadReader is
// used by one thread at a time (a transfer's, under its lock).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvane::proxy::http {

// Header fields in arrival order; names in lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// "HTTP/1.1 404 Not Found", "HTTP/2 200": the status (100 to 999); none for
// anything else.
std::optional<std::uint16_t> parse_status_line(std::string_view line);

// "Name: value": the lower-case name and the value without surrounding blanks;
// none when the line is no header field (no colon, an empty name or one with
// characters a field name cannot hold).
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line);

// A content-length value: decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// An unsigned decimal number that fits 64 bits, with an optional leading "+"
// and nothing else (no blanks, no sign alone).
std::optional<std::uint64_t> parse_u64(std::string_view text);

// A content-range value of a byte range: "bytes <first>-<last>/<length>" for a
// part of the body, "bytes */<length>" for a range that could not be served.
// The length may be "*" (unknown) in the first form.
struct ContentRange {
  std::optional<std::uint64_t> first;  // none for "bytes */<length>"
  std::uint64_t last = 0;
  std::optional<std::uint64_t> length;  // none for "*"
};

// Reads a content-range value; none unless the unit is "bytes" (in any case),
// first <= last and, with a known length, last < length.
std::optional<ContentRange> parse_content_range(std::string_view value);

// Every occurrence of `from` in `text` replaced by `to` (nothing when `from`
// is empty).
void replace_all(std::string& text, std::string_view from, std::string_view to);

// The first value of a header, by its name in any case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// The standard reason phrase of a status ("Not Found"), "Unknown" for others.
const char* reason_phrase(std::uint16_t status);

// The error text of a fetch that got a status outside 200 to 299:
// "audio " + status + " " + reason, such as "audio 404 Not Found".
std::string status_error(std::uint16_t status);

// The status that an error text of status_error() names (the digits after
// "audio " up to the next blank); none when the text has another form or the
// number does not fit 16 bits.
std::optional<std::uint32_t> status_of_error(std::string_view text);

// Collects the lines of an answer's head. Interim answers (1xx) and a proxy's
// answer to CONNECT are skipped: each status line starts the head afresh.
class HeadReader {
 public:
  // One line, with or without its line end. Ignored once the head is complete.
  void line(std::string_view text);

  // Forgets a head that turned out to be a proxy's answer to CONNECT.
  void reopen() { *this = HeadReader{}; }

  bool complete() const { return complete_; }
  // 0 until a status line was read.
  std::uint16_t status() const { return status_; }
  const Headers& headers() const { return headers_; }
  Headers take_headers() { return std::move(headers_); }

 private:
  bool complete_ = false;
  std::uint16_t status_ = 0;
  Headers headers_;
};

}  // namespace lorvane::proxy::http
