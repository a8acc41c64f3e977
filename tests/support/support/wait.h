#pragma once

#include <chrono>
#include <thread>

namespace lorvane::test {

// Polls ready() until it holds or timeout has passed; answers its last value.
template <class Ready>
bool wait_for(std::chrono::milliseconds timeout, Ready ready,
              std::chrono::microseconds poll = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(poll);
  }
  return ready();
}

}  // namespace lorvane::test
