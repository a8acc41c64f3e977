// What a download's transfer makes of the service's answer to a resumed
// request: the head is read line by line, its content-range read, and the
// plan checked against the rules that keep a part file whole. Input: the
// part file's size in decimal on the first line, then the answer's head
// (lines split at "\n").

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/downloads/transfer.h"
#include "proxy/http/head.h"

namespace {

using namespace lorvane;
namespace http = proxy::http;

void check_range(std::string_view value) {
  const auto range = http::parse_content_range(value);
  if (!range) return;
  if (range->first && *range->first > range->last) __builtin_trap();
  if (range->first && range->length && range->last >= *range->length) __builtin_trap();
  if (!range->first && !range->length) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first_end = text.find('\n');
  const std::uint64_t start = http::parse_u64(text.substr(0, first_end)).value_or(0);
  std::string_view rest = first_end == std::string_view::npos ? std::string_view{} : text.substr(first_end + 1);
  check_range(text);

  http::HeadReader head;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    head.line(line);
  }
  if (!head.complete()) return 0;
  const auto& headers = head.headers();
  std::optional<http::ContentRange> range;
  if (auto value = http::find_header(headers, "content-range")) {
    check_range(*value);
    range = http::parse_content_range(*value);
  }
  const auto status = head.status();
  const proxy::downloads::Plan plan = proxy::downloads::plan_transfer(status, headers, start);
  using Kind = proxy::downloads::Plan::Kind;
  switch (plan.kind) {
    case Kind::Append:
      // Bytes are added only where the part file ends.
      if (status != 206) __builtin_trap();
      if (range && range->first && *range->first != start) __builtin_trap();
      if (!(range && range->first) && plan.total != start) __builtin_trap();
      break;
    case Kind::Complete:
      if (status != 416 || start == 0 || plan.total != start) __builtin_trap();
      break;
    case Kind::Restart:
      if (status != 206 && status != 416) __builtin_trap();
      break;
    case Kind::Write:
      if (status < 200 || status > 299) __builtin_trap();
      if (status == 206 && !(range && range->first && *range->first == 0)) __builtin_trap();
      break;
    case Kind::Fail:
      if (plan.error.empty() || (status >= 200 && status <= 299)) __builtin_trap();
      break;
  }
  return 0;
}
