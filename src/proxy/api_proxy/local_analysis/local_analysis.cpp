/*
 * Answers the playback-analysis query from the library's saved analysis, and rewrites forwarded
 * JSON answers with locally measured features. with_local_analysis() works in steps: mergeable()
 * screens status, size and type, the body is parsed, rows() collects the ids of track-like
 * objects, the library is asked for local features of those ids, and fill() writes them in before
 * the value is dumped again. A failure at any step leaves the service's answer as it came. Both
 * walks use their own stacks and push children in reverse, so objects are visited in document
 * order.
 */
#include "proxy/api_proxy/local_analysis/local_analysis.h"

#include <cctype>
#include <utility>

#include "core/json.h"
#include "library/registry.h"
#include "proxy/http/head.h"

namespace lorvane::proxy::api_proxy::local_analysis {

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Visible ASCII as header values use it: the printable characters and the
// space, or tabs.
bool visible_or_tab(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes and bytes above 0x7e fail, while the space passes, so "application/json;
    // charset=utf-8" is accepted.
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

// A merge is worth trying only for a successful answer labelled JSON.
bool mergeable(const Response& answer) {
  // The size limit is checked before any parsing, so an oversized body is never read.
  if (answer.status < 200 || answer.status > 299 || answer.body.size() > kLargestMergedBody) return false;
  auto type = http::find_header(answer.headers, "content-type");
  // The search is for "json" anywhere and is case-sensitive, so "application/problem+json"
  // qualifies but "application/JSON" does not.
  return type && visible_or_tab(*type) && type->find("json") != std::string::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps tolower defined for bytes above 0x7f.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const Value* member(const Value& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Only "%3A" and "%3a" are decoded; other escapes stay as they are, so "a=1&id=ab%3Acd" gives
// "ab:cd". A bare "id=" gives an empty id rather than none.
std::optional<std::string> analysis_id(std::string_view query) {
  std::size_t from = 0;
  for (;;) {
    const auto amp = query.find('&', from);
    const std::string_view part = query.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from);
    if (part.starts_with("id=")) {
      std::string id(part.substr(3));
      http::replace_all(id, "%3A", ":");
      http::replace_all(id, "%3a", ":");
      return id;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    from = amp + 1;
  }
}

std::optional<Response> saved_analysis(const core::AppHandle& app, std::string_view query) {
  auto id = analysis_id(query);
  if (!id) return std::nullopt;
  auto saved = library::analysis_of(app, *id);
  if (!saved) return std::nullopt;
  // dump() can throw, for example on a string that is not valid UTF-8; the query then falls
  // through to the caller's other paths.
  try {
    Value body = Value::object();
    body["tracks"] = Value::object();
    body["tracks"][*id] = Value(*saved);
    return Response{200, {{"content-type", "application/json"}}, bytes_of(body.dump())};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Each entry carries its depth, starting at 0 for the root. Ids appended before a too-deep entry
// is met stay in `ids`, but the caller discards them whenever this returns false.
bool rows(const Value& value, std::vector<std::string>& ids) {
  // Depth first with a stack of our own: a deeply nested answer must not
  // exhaust the thread's stack.
  std::vector<std::pair<const Value*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [at, depth] = stack.back();
    stack.pop_back();
    if (depth > kDeepestMerged) return false;
    if (at->is_array()) {
      for (auto it = at->rbegin(); it != at->rend(); ++it) {
        if (it->is_structured()) stack.emplace_back(&*it, depth + 1);
      }
    } else if (at->is_object()) {
      // An object counts as a track when it has either member, yet its id is taken only when it is
      // a string; a numeric id is skipped, though its children are still walked.
      if (member(*at, "trackName") || member(*at, "audioFeatures")) {
        const Value* id = member(*at, "id");
        if (id && id->is_string()) ids.push_back(id->get<std::string>());
      }
      for (auto it = at->rbegin(); it != at->rend(); ++it) {
        if (it->is_structured()) stack.emplace_back(&*it, depth + 1);
      }
    }
  }
  return true;
}

// No depth check is made here; with_local_analysis() calls this only after rows() has accepted the
// same value.
void fill(Value& value, const FeatureMap& features) {
  std::vector<Value*> stack{&value};
  while (!stack.empty()) {
    Value* at = stack.back();
    stack.pop_back();
    if (at->is_array()) {
      for (auto it = at->rbegin(); it != at->rend(); ++it) {
        if (it->is_structured()) stack.push_back(&*it);
      }
      continue;
    }
    if (!at->is_object()) continue;
    const Value* set = nullptr;
    if (const Value* id = member(*at, "id"); id && id->is_string()) {
      auto known = features.find(id->get_ref<const std::string&>());
      if (known != features.end()) {
        const Value* current = member(*at, "audioFeatures");
        const Value* bpm = current && current->is_object() ? member(*current, "bpm") : nullptr;
        // A bpm of 0, a negative bpm, a string such as "120", or a missing bpm all count as
        // unusable and are replaced.
        const bool usable = bpm && bpm->is_number() && bpm->get<double>() > 0;
        if (!usable) {
          (*at)["audioFeatures"] = known->second;
          // Inserting into the object does not move its other members, so pointers already on the
          // stack stay valid.
          set = &(*at)["audioFeatures"];
        }
      }
    }
    for (auto it = at->rbegin(); it != at->rend(); ++it) {
      // A copy of local features is not walked again: features that named
      // a known id would otherwise be filled into themselves without end.
      if (&*it != set && it->is_structured()) stack.push_back(&*it);
    }
  }
}

Response with_local_analysis(const core::AppHandle& app, Response answer) {
  if (!mergeable(answer)) return answer;
  try {
    Value value = parse_json<Value>(
        std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()));
    // A discarded value marks text that did not parse.
    if (value.is_discarded()) return answer;
    std::vector<std::string> ids;
    if (!rows(value, ids) || ids.empty()) return answer;
    auto found = library::local_features(app, ids);
    // Past this point the body is dumped again even when fill() ends up changing nothing, because
    // every matching row already has a positive bpm.
    if (found.empty()) return answer;
    FeatureMap features;
    for (auto& [id, f] : found) features.emplace(id, Value(f));
    fill(value, features);
    // The text is built before the body is touched, so a throwing dump leaves both body and
    // headers unchanged.
    std::string text = value.dump();
    answer.body = bytes_of(text);
    // The length changed, so every content-length field is dropped, matched in any case.
    std::erase_if(answer.headers, [](const auto& field) { return lower(field.first) == "content-length"; });
  } catch (const std::exception&) {
    // Unreadable, or not writable again: the service's answer as it came.
  }
  return answer;
}

}  // namespace lorvane::proxy::api_proxy::local_analysis
