#include "x11_focus.hpp"

#include <X11/Xatom.h>

namespace kestovane_platform::x11 {

namespace {

bool has_wm_state(Display* display, Window window, Atom wm_state) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, wm_state, 0, 2, False, AnyPropertyType,
                                        &type, &format, &items, &after, &data);
  if (data) XFree(data);
  return status == Success && type != None;
}

}  // namespace

bool focus_on_client_window(Display* display) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  if (focus == None || focus == PointerRoot || focus == root) return false;
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  // From the focused window up to the root: a client's top-level window carries WM_STATE, set
  // by the window manager; its own windows (frames, the parked focus) do not.
  for (Window window = focus; window != None && window != root;) {
    if (has_wm_state(display, window, wm_state)) return true;
    Window parent = None;
    Window found_root = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &found_root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    window = parent;
  }
  return false;
}

}  // namespace kestovane_platform::x11
