#pragma once

// MIDI ports, input and output. The smallest form of the managed state until
// MIDI controllers are supported.

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/mutex.h"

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
