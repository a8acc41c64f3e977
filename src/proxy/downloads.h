#pragma once

// Offline downloads: the managed download list and the services other
// subsystems call. The smallest form until offline downloads exist.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/answer.h"
#include "core/app.h"
#include "core/mutex.h"
#include "library/art.h"

namespace lorvane::downloads {

struct Item {};

struct Inner {
  std::vector<Item> items;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancel;
  std::uint64_t finished = 0;
  std::uint64_t failed = 0;
};

// The managed list of offline downloads.
struct Downloads {
  Mutex<Inner> inner;
};

inline void start(const core::AppHandle&) {}

// The audio file of a finished offline download of `source`; none until
// offline downloads exist.
inline std::optional<std::filesystem::path> local_file(const core::AppHandle&, const std::string& /*source*/) {
  return std::nullopt;
}

// The saved cover picture of a download by its entry id; none until offline
// downloads exist.
inline std::optional<library::Art> local_art(const core::AppHandle&, const std::string& /*id*/) {
  return std::nullopt;
}

// Cancels and forgets every download and deletes the files of the downloads
// folder except the queue file. Answers null or the error text.
inline core::Answer remove_everything(const core::AppHandle&) { return core::not_available(); }

}  // namespace lorvane::downloads
