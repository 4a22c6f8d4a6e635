// A program beside the client on the X11 CLIPBOARD, for the clipboard tests. Prints "ready"
// once it is in place.
//
//   kestovane_clipboard_peer_x11 manager FILE [--delay=MS]
//     A clipboard manager: whenever the CLIPBOARD changes hands (XFixes), reads its
//     UTF8_STRING at once (or MS later), from a window of its own, and appends the text and
//     the byte 0x1E to FILE.
//   kestovane_clipboard_peer_x11 owner --types=N --bytes=B [--answer-after=MS]
//     Takes the CLIPBOARD and offers N types (UTF8_STRING first), each B bytes; answers every
//     request MS late (a slow owner, or one that never answers).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays one of two X clients, picked by main from the first argument, each an endless event loop
// on one connection and one thread. Both create a window that is never mapped and only serves as
// an address for selection traffic, and both call ready() after a server round trip, so a test
// waiting for that line cannot act too early. The manager turns an owner change into a conversion
// request and stores the answer when it arrives as a later event. The owner writes the data on the
// requestor's window, then notifies it. A configured delay sleeps inside the loop, so further
// events queue meanwhile.
int number(const char* arg, const char* name, long& out) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return 0;
  // Reached only when the prefix matches, so otherwise the caller's default stays: "--delay=250"
  // skips 8 characters and yields 250.
  out = std::strtol(arg + n, nullptr, 10);
  return 1;
}

void ready() {
  std::printf("ready\n");
  // Output to a pipe is block buffered, so without the flush the line would not reach a waiting
  // test.
  std::fflush(stdout);
}

int manager(Display* display, const char* path, long delay_ms) {
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base)) return 3;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom property = XInternAtom(display, "KESTOVANE_MANAGER", False);
  XFixesSelectSelectionInput(display, DefaultRootWindow(display), clipboard,
                             XFixesSetSelectionOwnerNotifyMask);
  // The server has handled the XFixes subscription once this returns, so no owner change after
  // "ready" is missed.
  XSync(display, False);
  ready();
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    // The server assigns extension event numbers at run time, hence the offset from event_base.
    if (event.type == event_base + XFixesSelectionNotify) {
      auto* notify = reinterpret_cast<XFixesSelectionNotifyEvent*>(&event);
      // A cleared selection has no owner to ask.
      if (notify->owner == None || notify->owner == window) continue;
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      // Only asks: the owner's answer comes as a SelectionNotify, and an owner that never answers
      // leaves no record.
      XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
      XFlush(display);
    } else if (event.type == SelectionNotify && event.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, remaining = 0;
      unsigned char* data = nullptr;
      // Deletes the property once it is read in full, leaving it clear for the next conversion.
      XGetWindowProperty(display, window, property, 0, 0x7FFFFFFF, True, AnyPropertyType, &type,
                         &format, &items, &remaining, &data);
      if (FILE* file = std::fopen(path, "ab")) {
        // With format 8, items counts bytes. Any other format adds the separator alone.
        if (data && format == 8) std::fwrite(data, 1, items, file);
        std::fputc(0x1E, file);
        std::fclose(file);
      }
      if (data) XFree(data);
    }
  }
}

int owner(Display* display, long types, long bytes, long answer_after_ms) {
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  Atom targets = XInternAtom(display, "TARGETS", False);
  std::vector<Atom> offered;
  for (long i = 0; i < types; ++i) {
    // With types=3 the offer is UTF8_STRING, application/x-kestovane-1 and
    // application/x-kestovane-2.
    const std::string name =
        i == 0 ? "UTF8_STRING" : "application/x-kestovane-" + std::to_string(i);
    offered.push_back(XInternAtom(display, name.c_str(), False));
  }
  const std::string data(static_cast<std::size_t>(bytes), 'x');
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  XSync(display, False);
  // XSetSelectionOwner reports no result, so ownership is confirmed by asking.
  if (XGetSelectionOwner(display, clipboard) != window) return 4;
  ready();
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    // Delays add up: at 100 ms, three requests queued together are answered after about 100, 200
    // and 300 ms.
    if (answer_after_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(answer_after_ms));
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = request.property;
    if (request.target == targets) {
      std::vector<Atom> list{targets};
      list.insert(list.end(), offered.begin(), offered.end());
      // Xlib takes format 32 data as an array of longs, which is how Atom is stored, so the list
      // passes unconverted.
      XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()),
                      static_cast<int>(list.size()));
    } else {
      XChangeProperty(display, request.requestor, request.property, request.target, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
    }
    XEvent out{};
    out.xselection = reply;
    // Must follow the property write, since the requestor reads the property on this event.
    XSendEvent(display, request.requestor, False, NoEventMask, &out);
    XFlush(display);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 3;
  const std::string mode = argv[1];
  if (mode == "manager" && argc >= 3) {
    long delay = 0;
    for (int i = 3; i < argc; ++i) number(argv[i], "--delay=", delay);
    return manager(display, argv[2], delay);
  }
  if (mode == "owner") {
    long types = 1, bytes = 1, after = 0;
    for (int i = 2; i < argc; ++i) {
      // Stops at the first option that matches; an argument matching none is ignored.
      number(argv[i], "--types=", types) || number(argv[i], "--bytes=", bytes) ||
          number(argv[i], "--answer-after=", after);
    }
    return owner(display, types, bytes, after);
  }
  // Also reached by "manager" without a FILE.
  return 2;
}
