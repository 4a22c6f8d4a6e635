// Where the X input focus is, for XTest on a Wayland session: its keys reach XWayland's
// windows only.
#pragma once

#include <X11/Xlib.h>

namespace kestovane_platform::x11 {

// Whether the X input focus is on a window of an X11 client: the window the window manager
// manages (it carries WM_STATE), or one inside it. Not None, PointerRoot or the root, nor a
// window of the window manager's own, where a Wayland compositor parks the X focus while one
// of its native windows has the keyboard.
bool focus_on_client_window(Display* display);

}  // namespace kestovane_platform::x11
