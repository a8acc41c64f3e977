#pragma once

// Files and folders dropped onto the window.
//
// Threads: library_drop on the library service's writing thread; it reads the
// files without the library lock and takes it for each group of rows.

#include <string>
#include <vector>

#include "library/folders.h"
#include "library/library.h"
#include "core/result.h"

namespace lorvane::library {

// The answer of `library_drop`.
struct Dropped {
  std::vector<std::string> folders;  // dropped directories, unchanged, in order
  std::vector<LocalTrack> tracks;    // the recorded row of each dropped audio file, in order

  Json to_json() const {
    Json list = Json::array();
    for (const auto& track : tracks) list.push_back(track.to_json());
    return Json{{"folders", folders}, {"tracks", std::move(list)}};
  }
};

// Command `library_drop`: hands directories back and records audio files at
// once under the hidden folder of dropped files (a path recorded before keeps
// its folder and id). Files are looked at without the library lock, which is
// held only to write each group of them.
Result<Dropped> library_drop(Library& library, const std::vector<std::string>& paths);

}  // namespace lorvane::library
