// Chooses Qt's offscreen platform when there is no display, so that the
// program runs on a server. Call before the application object exists.
#pragma once

#include <cstdlib>

namespace zeprim {

inline void SelectHeadlessPlatformIfNeeded() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  bool none = (display == nullptr || *display == 0) && (wayland == nullptr || *wayland == 0);
  if (none && (platform == nullptr || *platform == 0)) setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace zeprim
