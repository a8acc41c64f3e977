#pragma once

#include <cstdint>
#include <string>

namespace lorvane::shell {

inline constexpr const char* kIdentifier = "app.lorvane.desktop";
inline constexpr const char* kProductName = "Lorvane";
inline constexpr const char* kVersion = "0.3.9";
inline constexpr const char* kOrigin = "lorvane://localhost";

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Lorvane";
  int width = 1440, height = 900;
  int min_width = 1024, min_height = 640;
  std::uint8_t background[4] = {17, 18, 20, 255};
};

// What the application is built from: fixed at build time, checked at start.
struct Context {
  std::string identifier = kIdentifier;
  std::string product = kProductName;
  std::string version = kVersion;
  WindowConfig window;
  std::string csp;  // the content-security policy of the interface's HTML files
};

// Builds the context and checks the embedded interface files; throws
// std::runtime_error with the reason when they cannot serve the window.
Context build_context();

}  // namespace lorvane::shell
