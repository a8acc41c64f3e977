#pragma once

// The smallest forms of the neighbouring subsystems' managed state and
// services that the shell registers and calls. Each subsystem replaces its
// part of this file with its own module when it arrives.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/answer.h"
#include "shell/core/app.h"
#include "shell/core/mutex.h"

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

inline void start(const shell::AppHandle&) {}

// The audio file of a finished offline download of `source`; none until
// offline downloads exist.
inline std::optional<std::filesystem::path> local_file(const shell::AppHandle&, const std::string& /*source*/) {
  return std::nullopt;
}

// Cancels and forgets every download and deletes the files of the downloads
// folder except the queue file. Answers null or the error text.
inline shell::Answer remove_everything(const shell::AppHandle&) { return shell::not_available(); }

}  // namespace lorvane::downloads

namespace lorvane::api_proxy {

struct Request {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

struct Response {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Answers one request of the lorvane-api scheme, failures included.
inline Response handle(const shell::AppHandle&, const Request&) {
  const std::string text = "not available yet";
  return Response{501,
                  {{"access-control-allow-origin", "*"}},
                  std::vector<std::uint8_t>(text.begin(), text.end())};
}

}  // namespace lorvane::api_proxy

namespace lorvane::midi {

// Open MIDI inputs and outputs and the controller mapping of each input.
struct MidiState {
  Mutex<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> inputs;
  Mutex<std::map<std::string, int>> outputs;
  Mutex<std::map<std::string, int>> mappings;

  // Stops the open inputs and drops their mappings; outputs stay open.
  void release() {
    {
      auto in = inputs.lock();
      for (auto& [id, stop] : *in) stop->store(true);
      in->clear();
    }
    mappings.lock()->clear();
  }
};

}  // namespace lorvane::midi

namespace lorvane::stems {

// Keeps a loaded song's bytes for a later separation and answers the file;
// keeps nothing until stem separation exists.
inline std::optional<std::filesystem::path> keep_source(const shell::AppHandle&, std::uint64_t /*deck*/,
                                                        const std::vector<std::uint8_t>& /*bytes*/) {
  return std::nullopt;
}

}  // namespace lorvane::stems

namespace lorvane::background {
inline void init_pool() {}
}  // namespace lorvane::background

namespace lorvane::update {

inline std::atomic<bool> BUSY{false};

// The update flow; clears BUSY when it ends.
inline void check(const shell::AppHandle&, bool /*manual*/) { BUSY.store(false); }

inline void install_pending_on_exit() {}

}  // namespace lorvane::update
