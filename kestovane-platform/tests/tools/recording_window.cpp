// A small X11 window for the typing tests: takes the keyboard focus, prints "ready" on
// standard output, and appends what it receives to the file named by its argument. A
// character arrives as its UTF-8 text; a key pressed with modifiers held, or a key that is
// no character, as "<ctrl+shift+t>" or "<Up>".
// Like most toolkits' windows it answers _NET_WM_PING, in turn with its other events.
//
// Options after the file: "--read-late=N" reads events late, as a busy application does: each
// time events arrive after a quiet spell, it leaves them N ms before reading them.
// "--no-ping" leaves _NET_WM_PING out, as some applications do. "--key-times=FILE" also
// writes one line per key press that gave text, "<microseconds since the epoch> <text>", read
// from the wall clock as the event is taken from the queue: benchmarks time typed text by it
// rather than by watching the file grow. "--paste" makes Ctrl+V paste: the CLIPBOARD's text is
// asked for and appended when it comes (in turn with the other events), as an editor does.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string describe(XKeyEvent& event) {
  KeySym sym = XLookupKeysym(&event, 0);
  if (sym == NoSymbol || IsModifierKey(sym)) return {};
  std::string mods;
  if (event.state & ControlMask) mods += "ctrl+";
  if (event.state & Mod1Mask) mods += "alt+";
  if (event.state & Mod4Mask) mods += "super+";
  if (event.state & ShiftMask) mods += "shift+";
  const char* name = XKeysymToString(sym);
  std::string label = name ? name : "?";
  if (!mods.empty()) return "<" + mods + label + ">";
  std::string out;
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) {
    append_utf8(out, sym);
  } else if ((sym & 0xFF000000) == 0x01000000) {
    append_utf8(out, sym & 0x00FFFFFF);
  } else if (sym >= 0xFF08 && sym <= 0xFF1B) {
    append_utf8(out, sym & 0xFF);
  } else {
    out = "<" + label + ">";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::chrono::milliseconds late(0);
  bool pings = true;
  const char* times_path = nullptr;
  bool paste = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "--read-late=", 12) == 0) {
      late = std::chrono::milliseconds(std::atoi(argv[i] + 12));
    } else if (std::strcmp(argv[i], "--no-ping") == 0) {
      pings = false;
    } else if (std::strcmp(argv[i], "--paste") == 0) {
      paste = true;
    } else if (std::strncmp(argv[i], "--key-times=", 12) == 0) {
      times_path = argv[i] + 12;
    } else {
      return 2;
    }
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  std::FILE* times = times_path ? std::fopen(times_path, "wb") : nullptr;
  Display* display = XOpenDisplay(nullptr);
  if (!file || !display || (times_path && !times)) return 1;
  Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 120, 0, 0, 0xFFFFFF);
  XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
  Atom wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom net_wm_ping = XInternAtom(display, "_NET_WM_PING", False);
  if (pings) XSetWMProtocols(display, window, &net_wm_ping, 1);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom pasted = XInternAtom(display, "KESTOVANE_PASTED", False);
  XMapWindow(display, window);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) break;
  }
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    if (late.count() > 0 && XPending(display) == 0) {
      XPeekEvent(display, &event);
      std::this_thread::sleep_for(late);
    }
    XNextEvent(display, &event);
    const auto taken = std::chrono::system_clock::now().time_since_epoch();
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
    } else if (event.type == ClientMessage && event.xclient.message_type == wm_protocols &&
               static_cast<Atom>(event.xclient.data.l[0]) == net_wm_ping && pings) {
      event.xclient.window = DefaultRootWindow(display);
      XSendEvent(display, event.xclient.window, False,
                 SubstructureNotifyMask | SubstructureRedirectMask, &event);
      XFlush(display);
    } else if (event.type == SelectionNotify && paste) {
      if (event.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, remaining = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, window, pasted, 0, 0x7FFFFFFF, True, AnyPropertyType, &type,
                           &format, &items, &remaining, &data);
        if (data && format == 8) std::fwrite(data, 1, items, file);
        std::fflush(file);
        if (data) XFree(data);
      }
    } else if (event.type == KeyPress && paste && (event.xkey.state & ControlMask) &&
               XLookupKeysym(&event.xkey, 0) == XK_v) {
      XConvertSelection(display, clipboard, utf8, pasted, window, event.xkey.time);
      XFlush(display);
    } else if (event.type == KeyPress) {
      std::string text = describe(event.xkey);
      std::fwrite(text.data(), 1, text.size(), file);
      std::fflush(file);
      if (times && !text.empty()) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(taken).count();
        std::fprintf(times, "%lld %s\n", static_cast<long long>(us), text.c_str());
        std::fflush(times);
      }
    }
  }
}
