#pragma once

// Small tagged audio files for the tests: one short file per format is made
// with ffmpeg the first time a test process asks for it, and copies of it get
// their own tags through TagLib.

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "support.h"

namespace lorvane::library::testing {

// The made-once files live here until the test process ends.
inline const fs::path& prototype_dir() {
  static TempDir dir;
  return dir.path();
}

// A short untagged file of the format of `ext` ("mp3", "flac", ...).
inline fs::path prototype(const std::string& ext) {
  static std::mutex mutex;
  static std::map<std::string, fs::path> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find(ext); it != made.end()) return it->second;
  const fs::path file = prototype_dir() / ("proto." + ext);
  std::vector<std::string> extra;
  if (ext == "mp3") extra = {"-c:a", "libmp3lame", "-b:a", "32k"};
  make_audio(file, 4410, 44100, extra);  // a tenth of a second
  made[ext] = file;
  return file;
}

// A copy of the prototype of dest's extension, with these tags.
inline void make_tagged(const fs::path& dest, const std::string& title, const std::string& artist = "",
                        const std::string& album = "") {
  std::string ext = dest.extension().string().substr(1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  fs::create_directories(dest.parent_path());
  fs::copy_file(prototype(ext), dest, fs::copy_options::overwrite_existing);
  TagLib::FileRef ref(dest.c_str());
  ASSERT_FALSE(ref.isNull()) << dest;
  ref.tag()->setTitle(TagLib::String(title, TagLib::String::UTF8));
  ref.tag()->setArtist(TagLib::String(artist, TagLib::String::UTF8));
  ref.tag()->setAlbum(TagLib::String(album, TagLib::String::UTF8));
  ASSERT_TRUE(ref.save()) << dest;
}

// A file with an audio name that no tag reader can read.
inline void make_junk(const fs::path& dest, const std::string& bytes = "not audio") {
  fs::create_directories(dest.parent_path());
  write_file(dest, bytes);
}

// Moves a file's modification time by whole seconds.
inline void shift_mtime(const fs::path& file, int seconds) {
  auto t = fs::last_write_time(file);
  fs::last_write_time(file, t + std::chrono::seconds(seconds));
}

// Runs work on another thread and waits at most `limit` for it; false when it
// did not finish (then `unblock` is called so that the thread can end). A
// thread that still does not end cannot be stopped: the test process ends.
inline bool finishes_within(std::chrono::seconds limit, const std::function<void()>& work,
                            const std::function<void()>& unblock = {}) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  if (unblock) unblock();
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "the work did not end within %lld s and cannot be stopped\n",
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  return false;
}

// Waits until the recording frontend has an event that satisfies `match`.
inline bool wait_for_event(const RecordingFrontend& frontend, const std::string& name,
                           const std::function<bool(const Json&)>& match,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& [event, payload] : frontend.events())
      if (event == name && match(payload)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The payloads of one event, in order.
inline std::vector<Json> payloads(const RecordingFrontend& frontend, const std::string& name) {
  std::vector<Json> out;
  for (const auto& [event, payload] : frontend.events())
    if (event == name) out.push_back(payload);
  return out;
}

}  // namespace lorvane::library::testing
