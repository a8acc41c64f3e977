// The policy answer of the service and the comparison of versions.

#include <charconv>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "menu/update/http/http.h"
#include "menu/update/update.h"

namespace lorvane::menu::update {

namespace {

// Which part of the answer a JSON container is: Config is the top-level value, ConfigArray a
// top-level array, Block the update block (the value under "update" in a Config object, or the
// first element of a ConfigArray), and None anything else.
enum class Record { None, Config, ConfigArray, Block };

// Follows the parse to find a listed key given twice inside one of the two
// records. Keys of other objects may repeat: they are skipped anyway.
struct DuplicateWatch {
  // One open container: its kind, the listed keys already seen in it, the key whose value comes
  // next (objects), and how many elements have finished (arrays).
  struct Frame {
    bool object = false;
    Record record = Record::None;
    std::set<std::string> keys;
    std::string last_key;
    std::size_t elements = 0;
  };
  std::vector<Frame> stack;
  bool duplicate = false;

  // Only the keys read_config and read_block read are watched, so a key repeated anywhere else
  // leaves `duplicate` false.
  static bool listed(Record r, const std::string& key) {
    if (r == Record::Config) return key == "update";
    if (r == Record::Block) return key == "uptodate" || key == "forceUpdate" || key == "currentVersion" || key == "description";
    return false;
  }

  // Gives a container that is about to open its kind, taken from its parent frame. Example: in
  // {"update": {...}} the inner object opens while the top frame is a Config object whose last key
  // is "update", so it is a Block. In [{...}, {...}] only the first object is a Block, because the
  // second opens once elements is 1.
  Record child_record() const {
    if (stack.empty()) return Record::Config;
    const Frame& parent = stack.back();
    if (parent.object && parent.record == Record::Config && parent.last_key == "update") return Record::Block;
    if (!parent.object && parent.record == Record::ConfigArray && parent.elements == 0) return Record::Block;
    return Record::None;
  }

  // Counts a finished value or container as one element of the enclosing array; inside an object
  // it changes nothing.
  void element_done() {
    if (!stack.empty() && !stack.back().object) ++stack.back().elements;
  }

  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        stack.push_back(Frame{true, child_record(), {}, {}, 0});
        break;
      case Json::parse_event_t::array_start: {
        Record r = child_record();
        // An array in the place of a Block gets None, because arrays hold no keys; only a
        // top-level array is tracked, to find its first element.
        stack.push_back(Frame{false, r == Record::Config ? Record::ConfigArray : Record::None, {}, {}, 0});
        break;
      }
      case Json::parse_event_t::key: {
        Frame& f = stack.back();
        f.last_key = parsed.get<std::string>();
        // insert answers false when the key is already in the set, which marks the whole answer as
        // giving a key twice.
        if (listed(f.record, f.last_key) && !f.keys.insert(f.last_key).second) duplicate = true;
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        // The closed container is popped first, so element_done counts it in its parent array.
        if (!stack.empty()) stack.pop_back();
        element_done();
        break;
      case Json::parse_event_t::value:
        element_done();
        break;
    }
    // Returning true keeps every value, so the parse still yields the whole document.
    return true;
  }
};

// Null clears the field, a string sets it, and any other type fails.
bool read_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

Result<UpdateBlock> read_block(const Json& v) {
  const Failure wrong{"the update block is not readable"};
  UpdateBlock block;
  // Object form: each key may be missing and keep its default, but a present key of the wrong type
  // fails the whole block.
  if (v.is_object()) {
    if (auto it = v.find("uptodate"); it != v.end()) {
      if (!it->is_boolean()) return wrong;
      block.uptodate = it->get<bool>();
    }
    if (auto it = v.find("forceUpdate"); it != v.end()) {
      if (!it->is_boolean()) return wrong;
      block.forceUpdate = it->get<bool>();
    }
    if (auto it = v.find("currentVersion"); it != v.end() && !read_optional_text(*it, block.currentVersion))
      return wrong;
    if (auto it = v.find("description"); it != v.end() && !read_optional_text(*it, block.description)) return wrong;
    return block;
  }
  if (v.is_array()) {
    // Array form: exactly four elements, [uptodate, forceUpdate, currentVersion, description],
    // with the two flags as booleans and the texts as string or null. For example, [true, false,
    // null, "x"].
    if (v.size() != 4 || !v[0].is_boolean() || !v[1].is_boolean()) return wrong;
    block.uptodate = v[0].get<bool>();
    block.forceUpdate = v[1].get<bool>();
    if (!read_optional_text(v[2], block.currentVersion) || !read_optional_text(v[3], block.description)) return wrong;
    return block;
  }
  return wrong;
}

// Up to three numbers; a piece that is not a plain decimal number reads as 0.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  // Pieces are split at ".", "-" and "+" after every leading "v" has been stripped, and the loop
  // stops after the third piece or at the last separator. Example: "v1.2.3-beta" gives [1, 2, 3],
  // "1.2-rc1" gives [1, 2, 0], and "" gives [0].
  while (out.size() < 3) {
    std::size_t end = text.find_first_of(".-+", start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::uint64_t n = 0;
    bool digits = !piece.empty();
    for (char c : piece) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      // A digit run too large for 64 bits also reads as 0.
      if (ec != std::errc() || ptr != piece.data() + piece.size()) n = 0;
    }
    out.push_back(n);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<UpdateBlock> read_config(std::string_view body) {
  DuplicateWatch watch;
  // std::ref makes the parse update this watch, so its duplicate flag can be read after the parse.
  Json value = parse_json(body, std::ref(watch));
  if (value.is_discarded()) return Failure{"the answer is not JSON"};
  if (watch.duplicate) return Failure{"the answer gives a key twice"};
  // Object: the block under "update", or the defaults when that key is absent. Array: an empty one
  // gives the defaults and a single element is the block, while two or more elements fail like any
  // other top-level type.
  if (value.is_object()) {
    auto it = value.find("update");
    if (it == value.end()) return UpdateBlock{};
    return read_block(*it);
  }
  if (value.is_array()) {
    if (value.empty()) return UpdateBlock{};
    if (value.size() == 1) return read_block(value[0]);
  }
  return Failure{"the answer is not readable"};
}

// Compares the leading numbers both sides have; when they all match, the side with more numbers
// counts as newer. Example: "1.10" vs "1.9" gives 10 > 9, so true; "1.2.0" vs "1.2" gives true,
// and "1.2" vs "1.2.0" gives false.
bool is_newer(std::string_view a, std::string_view b) {
  const auto x = version_numbers(a), y = version_numbers(b);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (x[i] != y[i]) return x[i] > y[i];
  }
  return x.size() > y.size();
}

Result<UpdateBlock> ask_lorvane(const Settings& settings, const std::string& version,
                                const std::atomic<bool>* cancel) {
  // The running version is escaped before it goes into the query; a join that yields no address
  // fails the request.
  auto url = settings.service.join("/api/app/config?platform=desktop&userVersion=" + http::query_escape(version) +
                                   "&policyVersion=2");
  if (!url) return Failure{"no address for the policy request"};
  http::Get get;
  get.url = *url;
  get.timeout_seconds = 15;
  // The request has a 15-second limit and reads at most 1 MiB of body; `cancel` is passed through
  // as given.
  get.cap = 1024 * 1024;
  get.ca_file = settings.ca_file;
  get.cancel = cancel;
  auto answer = http::get(get);
  if (!answer) return Failure{answer.error()};
  // Any status outside 200-299 fails with its code and reason, for example "HTTP 503 Service
  // Unavailable"; an empty reason leaves just "HTTP 503".
  if (answer->status < 200 || answer->status > 299)
    return Failure{"HTTP " + std::to_string(answer->status) + (answer->reason.empty() ? "" : " " + answer->reason)};
  return read_config(answer->body);
}

}  // namespace lorvane::menu::update
