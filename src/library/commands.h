#pragma once

// The library's entries of the command table.
//
// Threads: the entries start on the page's thread and only post to the
// library service, whose threads answer; app_stats runs on a runtime worker.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/answer.h"
#include "core/command.h"
#include "core/json.h"
#include "core/result.h"
#include "library/storage/app_stats.h"
#include "library/drop.h"
#include "library/folders.h"
#include "library/known.h"
#include "library/playlists.h"
#include "library/storage/storage.h"

namespace lorvane::library {

// The local library, storage and statistics: this subsystem's entries of the command table.
const core::CommandTable& command_table();

// The page's form of each result the library's commands answer.
inline Json page_json(std::int64_t value) { return value; }
inline Json page_json(std::uint64_t value) { return value; }
inline Json page_json(Dropped&& dropped) { return dropped.to_json(); }
inline Json page_json(Known&& known) { return known.to_json(); }
inline Json page_json(storage::Stats&& stats) { return stats.to_json(); }
// Saved analyses by track id (an id asked twice is answered once).
inline Json page_json(SavedAnalyses&& saved) {
  Json object = Json::object();
  for (auto& [id, analysis] : saved) object[id] = std::move(analysis);
  return object;
}
inline Json page_json(std::vector<LocalTrack>&& tracks) {
  Json list = Json::array();
  for (auto& track : tracks) list.push_back(std::move(track).to_json());
  return list;
}
inline Json page_json(std::vector<Json>&& values) {
  Json list = Json::array();
  for (auto& value : values) list.push_back(std::move(value));
  return list;
}
template <class T>
Json page_json(std::vector<T>&& records) {
  Json list = Json::array();
  for (const auto& record : records) list.push_back(record.to_json());
  return list;
}

// A result as the page's answer: its value in the page's form (null for none),
// or its error text.
template <class T>
core::Answer answer(Result<T> result) {
  if (!result) return core::Answer::fail(result.error());
  if constexpr (std::is_void_v<T>) {
    return core::Answer::ok();
  } else {
    return core::Answer::ok(page_json(std::move(*result)));
  }
}

}  // namespace lorvane::library
