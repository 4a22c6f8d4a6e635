#include "x11_support.hpp"

#include <cstdlib>
#include <mutex>

#include "kestovane_base/log.hpp"

namespace kestovane_platform::x11 {

namespace {

constexpr std::string_view kTarget = "kestovane_platform::x11";

// Xlib's default handlers end the process; a refused request (a window that went away
// between two calls) must not take the client down with it.
int on_error(Display* display, XErrorEvent* event) {
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  kestovane_base::log::debug(kTarget, "X request {} failed: {}",
                             static_cast<int>(event->request_code), text);
  return 0;
}

int on_io_error(Display*) {
  return 0;
}

void on_io_exit(Display*, void* user_data) {
  static_cast<std::atomic<bool>*>(user_data)->store(true);
}

}  // namespace

Display* open_display(const std::optional<std::string>& name, std::atomic<bool>* lost) {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
  Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
  if (display) XSetIOErrorExitHandler(display, on_io_exit, lost);
  return display;
}

std::string display_label(const std::optional<std::string>& name) {
  if (name) return *name;
  const char* env = std::getenv("DISPLAY");
  return env && *env ? std::string(env) : std::string("(DISPLAY not set)");
}

}  // namespace kestovane_platform::x11
