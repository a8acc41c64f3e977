#pragma once

// What reading a song source and deck loading need from the subsystems
// above deck control: finished offline downloads, the service's songs and the
// kept copy for stem separation. The shell registers one SongSources as managed state at
// start-up; without it, or with a member left empty, a source resolves as if
// that subsystem had nothing for it.
//
// Threads: set once at start-up; its functions are called on the tasks that
// load songs and separate stems, several at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/channel.h"
#include "core/result.h"

namespace lorvane::deck::song {

struct SongSources {
  // The audio file of a finished offline download of the source.
  std::function<std::optional<std::filesystem::path>(const core::AppHandle&, const std::string& source)> downloaded;
  // The whole bytes of a service path ("/api/..."), with progress (0..1) on
  // the channel when one is given. `current`, when given, is asked before
  // each received piece is kept; once it answers false the fetch stops and
  // fails.
  std::function<lorvane::Result<std::vector<std::uint8_t>>(const core::AppHandle&, const std::string& path,
                                                           const core::Channel* progress,
                                                           const std::function<bool()>& current)>
      fetch;
  // Keeps a loaded song's bytes for a later stem separation; answers the file.
  std::function<std::optional<std::filesystem::path>(const core::AppHandle&, std::uint64_t deck,
                                                     std::span<const std::uint8_t> bytes)>
      keep;
};

}  // namespace lorvane::deck::song
