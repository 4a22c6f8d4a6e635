#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <variant>

#include "kestovane_base/log.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_platform/clipboard.hpp"
#include "x11_support.hpp"

namespace kestovane_platform::clipboard {

namespace {

constexpr std::string_view kTarget = "kestovane_platform::clipboard";
using Clock = std::chrono::steady_clock;
// How long a caller waits for the serving thread itself; it only ever waits on the X
// server or, for a read, on the owner within the reply time-out.
constexpr auto kCallerSlack = std::chrono::seconds(5);

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) kestovane_base::text::append_utf8(out, c);
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (auto cp : kestovane_base::text::CodePoints(text))
    out.push_back(cp.value <= 0xFF ? static_cast<char>(cp.value) : '?');
  return out;
}

// True: the text or snapshot was set; false: left alone, the clipboard no longer held ours.
using SetResult = std::expected<bool, std::string>;
using GetResult = std::expected<std::optional<std::string>, std::string>;

struct SetCommand {
  std::string text;
  std::promise<SetResult> reply;
  // Restoring: these targets are served instead of the text's forms.
  std::optional<Snapshot> items;
  // Only while the clipboard still holds our text, checked when the selection is taken.
  bool only_if_ours = false;
};
struct GetCommand {
  std::promise<GetResult> reply;
};
using Command = std::variant<SetCommand, GetCommand>;

}  // namespace

struct X11Clipboard::Server {
  std::optional<std::string> display_name;
  std::chrono::milliseconds reply_timeout;

  std::mutex mutex;
  std::deque<Command> queue;
  bool stopping = false;
  int wake_read = -1;
  int wake_write = -1;

  // Owned by the serving thread from here on.
  std::atomic<bool> lost{false};
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0, targets = 0, timestamp = 0, utf8 = 0, text = 0, plain_utf8 = 0, plain = 0,
       incr = 0, property = 0, stamp_property = 0, atom_pair = 0, window_manager = 0;
  std::optional<std::string> owned;     // what we serve while we hold the selection
  std::optional<Snapshot> owned_items;  // a restored clipboard, served instead of `owned`
  Time owned_since = CurrentTime;
  // Read by callers: we still hold the text of the last set_text, and how many conversions
  // of it (not TARGETS) other programs made.
  std::atomic<bool> holds_text{false};
  std::atomic<std::uint64_t> text_conversions{0};
  // Set by `expect_paste`: conversions of the text by the focused window's client (or the
  // compositor, for its Wayland windows) from then on.
  std::atomic<bool> paste_expected{false};
  std::atomic<std::uint64_t> paste_reads{0};
  // The window manager hands the selection on to Wayland windows (PasteReads::ByCompositorToo),
  // and how many conversions of the text it made since the text took the selection.
  bool compositor_mirrors = false;
  std::uint64_t compositor_reads = 0;
  struct PendingRead {
    std::promise<GetResult> reply;
    Clock::time_point deadline;
    bool tried_string = false;
  };
  std::optional<PendingRead> pending;
  std::deque<GetCommand> waiting_reads;  // behind the pending one
  // A text waiting for the server time at which it takes the selection. Waited for in the
  // loop, with a deadline: while another client grabs the server, none comes.
  struct PendingSet {
    std::string text;
    std::promise<SetResult> reply;
    Clock::time_point deadline;
    std::optional<Snapshot> items;
    bool only_if_ours = false;
  };
  std::optional<PendingSet> pending_set;
  std::deque<SetCommand> waiting_sets;  // behind the pending one
  // A time stamp asked for and not answered: the server is not serving us (a grab), so
  // closing the connection, which waits for the server, must not hold up our owner.
  bool stamp_unanswered = false;
  std::promise<bool> loop_ended;  // with `stamp_unanswered` as the loop left it
  std::future<bool> loop_ended_future;

  ~Server() {
    close_display();
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }

  void close_display() {
    if (display && !lost) XCloseDisplay(display);
    display = nullptr;
  }

  void wake() {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_write, &byte, 1);
  }

  // Hands a set to the serving thread and waits for its answer.
  SetResult send(std::string text, std::optional<Snapshot> items, bool only_if_ours) {
    std::promise<SetResult> reply;
    auto result = reply.get_future();
    {
      std::lock_guard lock(mutex);
      queue.push_back(
          SetCommand{std::move(text), std::move(reply), std::move(items), only_if_ours});
    }
    wake();
    if (result.wait_for(kCallerSlack) != std::future_status::ready)
      return std::unexpected(std::string("the clipboard did not answer"));
    return result.get();
  }

  std::string no_display_text() const {
    return fmt::format("cannot open X display {}", x11::display_label(display_name));
  }

  bool ensure_connected() {
    if (display && lost) {
      display = nullptr;  // Xlib cannot close a dead connection safely; it is left behind
      owned.reset();
      owned_items.reset();
      holds_text = false;
    }
    if (display) return true;
    lost = false;
    display = x11::open_display(display_name, &lost);
    if (!display) return false;
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent,
                           InputOnly, CopyFromParent, CWEventMask, &attributes);
    auto atom = [&](const char* name) { return XInternAtom(display, name, False); };
    clipboard = atom("CLIPBOARD");
    targets = atom("TARGETS");
    timestamp = atom("TIMESTAMP");
    utf8 = atom("UTF8_STRING");
    text = atom("TEXT");
    plain_utf8 = atom("text/plain;charset=utf-8");
    plain = atom("text/plain");
    incr = atom("INCR");
    atom_pair = atom("ATOM_PAIR");
    property = atom("KESTOVANE_CLIPBOARD");
    stamp_property = atom("KESTOVANE_TIMESTAMP");
    window_manager = atom(("WM_S" + std::to_string(DefaultScreen(display))).c_str());
    XFlush(display);
    return true;
  }

  // Asks for a server time to take the selection at: the time of a property change we make
  // now, which comes back as a PropertyNotify (`finish_set`).
  void start_set(SetCommand command) {
    if (!ensure_connected()) {
      command.reply.set_value(std::unexpected(no_display_text()));
      return;
    }
    // Larger texts would need the incremental protocol, and the paste would get nothing; a
    // dictated text never comes near.
    if (const auto limit = max_property_bytes(); command.text.size() > limit) {
      command.reply.set_value(std::unexpected(
          fmt::format("the text is too large for the clipboard: {} bytes, at most {}",
                      command.text.size(), limit)));
      return;
    }
    if (command.only_if_ours && !holds_text) {
      command.reply.set_value(false);
      return;
    }
    XChangeProperty(display, window, stamp_property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(display);
    pending_set =
        PendingSet{std::move(command.text), std::move(command.reply), Clock::now() + reply_timeout,
                   std::move(command.items), command.only_if_ours};
  }

  void end_set(SetResult result) {
    pending_set->reply.set_value(std::move(result));
    pending_set.reset();
    if (!waiting_sets.empty()) {
      auto next = std::move(waiting_sets.front());
      waiting_sets.pop_front();
      start_set(std::move(next));
    }
  }

  void finish_set(Time now) {
    // Every event from before our time stamp has been handled by now: a SelectionClear for a
    // copy the user made meanwhile has cleared `holds_text`. A copy after the stamp wins over
    // our older time at the server.
    if (pending_set->only_if_ours && !holds_text) {
      end_set(false);
      return;
    }
    paste_expected = false;
    paste_reads = 0;
    compositor_reads = 0;
    if (pending_set->items && pending_set->items->empty()) {
      // The clipboard was empty before: it is emptied again.
      XSetSelectionOwner(display, clipboard, None, now);
      owned.reset();
      owned_items.reset();
      holds_text = false;
      end_set(true);
      return;
    }
    XSetSelectionOwner(display, clipboard, window, now);
    if (XGetSelectionOwner(display, clipboard) != window) {
      if (pending_set->only_if_ours) {
        holds_text = false;
        end_set(false);
        return;
      }
      end_set(std::unexpected(std::string("another program kept the CLIPBOARD selection")));
      return;
    }
    owned = std::move(pending_set->text);
    owned_items = std::move(pending_set->items);
    owned_since = now;
    text_conversions = 0;
    holds_text = !owned_items.has_value();
    end_set(true);
  }

  void start_read(std::promise<GetResult> reply) {
    if (!ensure_connected()) {
      reply.set_value(std::unexpected(no_display_text()));
      return;
    }
    Window owner = XGetSelectionOwner(display, clipboard);
    if (owner == None) {
      owned.reset();
      owned_items.reset();
      holds_text = false;
      reply.set_value(std::optional<std::string>{});
      return;
    }
    if (owner == window && owned && !owned_items) {
      reply.set_value(owned);
      return;
    }
    XDeleteProperty(display, window, property);
    XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
    XFlush(display);
    pending = PendingRead{std::move(reply), Clock::now() + reply_timeout, false};
  }

  void finish_read(GetResult result) {
    pending->reply.set_value(std::move(result));
    pending.reset();
    if (!waiting_reads.empty()) {
      auto next = std::move(waiting_reads.front());
      waiting_reads.pop_front();
      start_read(std::move(next.reply));
    }
  }

  void on_selection_notify(const XSelectionEvent& event) {
    if (!pending || event.requestor != window || event.selection != clipboard) return;
    if (event.property == None) {
      if (!pending->tried_string) {
        // An owner that has no UTF-8 form may still have Latin-1.
        pending->tried_string = true;
        XConvertSelection(display, clipboard, XA_STRING, property, window, CurrentTime);
        XFlush(display);
        return;
      }
      finish_read(std::optional<std::string>{});
      return;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    // Read it whole: ask for far more than any property a single request can carry.
    int rc = XGetWindowProperty(display, window, property, 0, 0x7FFFFFFF, True, AnyPropertyType,
                                &type, &format, &items, &remaining, &data);
    if (rc != Success) {
      finish_read(std::unexpected(std::string("cannot read the clipboard reply")));
      return;
    }
    std::string bytes;
    if (data && format == 8) bytes.assign(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    if (type == incr) {
      finish_read(std::unexpected(std::string("clipboard content too large")));
    } else if (type == XA_STRING) {
      finish_read(std::optional<std::string>(latin1_to_utf8(bytes)));
    } else if (format == 8) {
      finish_read(std::optional<std::string>(std::move(bytes)));
    } else {
      finish_read(std::optional<std::string>{});
    }
  }

  std::size_t max_property_bytes() const {
    long units = XExtendedMaxRequestSize(display);
    if (units == 0) units = XMaxRequestSize(display);
    return static_cast<std::size_t>(units) * 4 - 256;
  }

  // Answers one conversion; false when it is refused.
  bool convert(Window requestor, Atom target, Atom prop) {
    if (owned_items) return convert_items(requestor, target, prop);
    if (!owned) return false;
    if (target == targets) {
      const Atom list[] = {targets, timestamp, utf8, plain_utf8, text, XA_STRING, plain};
      XChangeProperty(display, requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), std::size(list));
      return true;
    }
    if (target == timestamp) {
      long stamp = static_cast<long>(owned_since);
      XChangeProperty(display, requestor, prop, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&stamp), 1);
      return true;
    }
    std::string bytes;
    Atom type = target;
    if (target == utf8 || target == plain_utf8 || target == text) {
      bytes = *owned;
      if (target == text) type = utf8;
    } else if (target == XA_STRING || target == plain) {
      bytes = utf8_to_latin1(*owned);
    } else {
      return false;
    }
    // Larger texts would need the incremental protocol; a dictated text never comes near.
    if (bytes.size() > max_property_bytes()) return false;
    XChangeProperty(display, requestor, prop, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    ++text_conversions;
    // A compositor that hands the selection on reads each new text once for a copy of its own,
    // whoever has the focus; its later reads are its Wayland windows' pastes.
    const bool by_compositor = compositor_mirrors && from_compositor(requestor);
    const bool compositors_own_copy = by_compositor && compositor_reads++ == 0;
    if (paste_expected && !compositors_own_copy &&
        (by_compositor || from_focused_client(requestor)))
      ++paste_reads;
    return true;
  }

  // True when `requestor` belongs to the window manager's client (the owner of WM_Sn: on
  // XWayland, the compositor).
  bool from_compositor(Window requestor) {
    const Window manager = XGetSelectionOwner(display, window_manager);
    return manager != None && client_of(requestor) == client_of(manager);
  }

  // The client part of a resource id: the same for every window of one client.
  XID client_of(XID id) const {
    // Xlib keeps the server's resource id mask in the display record (`resource_mask`).
    const XID mask = reinterpret_cast<_XPrivDisplay>(display)->private4;
    return id & ~mask;
  }

  // True when `requestor` belongs to the client whose window has the input focus; with the
  // focus following the pointer, to the client of the innermost window under it. A clipboard
  // manager reads from a window of its own and never counts.
  bool from_focused_client(Window requestor) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == PointerRoot) {
      Window at = DefaultRootWindow(display);
      focus = None;
      for (int depth = 0; depth < 16; ++depth) {
        Window root = None, child = None;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(display, at, &root, &child, &rx, &ry, &wx, &wy, &mask) || child == None)
          break;
        focus = at = child;
      }
    }
    if (focus == None || focus == DefaultRootWindow(display)) return false;
    return client_of(requestor) == client_of(focus);
  }

  // A restored clipboard: each target as it was read, TARGETS listing them.
  bool convert_items(Window requestor, Atom target, Atom prop) {
    if (target == targets) {
      std::vector<Atom> list{targets, timestamp};
      for (const auto& [name, bytes] : owned_items->items)
        list.push_back(XInternAtom(display, name.c_str(), False));
      XChangeProperty(display, requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()),
                      static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp) {
      long stamp = static_cast<long>(owned_since);
      XChangeProperty(display, requestor, prop, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&stamp), 1);
      return true;
    }
    char* name = XGetAtomName(display, target);
    if (!name) return false;
    const std::string wanted = name;
    XFree(name);
    for (const auto& [item, bytes] : owned_items->items) {
      if (item != wanted || bytes.size() > max_property_bytes()) continue;
      XChangeProperty(display, requestor, prop, target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
      return true;
    }
    return false;
  }

  void on_selection_request(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Clients from before ICCCM leave the property out and mean the target's name.
    Atom prop = request.property == None ? request.target : request.property;
    bool ok = request.selection == clipboard && request.owner == window &&
              (request.time == CurrentTime || request.time >= owned_since) &&
              convert(request.requestor, request.target, prop);
    reply.property = ok ? prop : None;
    XEvent event{};
    event.xselection = reply;
    XSendEvent(display, request.requestor, False, NoEventMask, &event);
    XFlush(display);
  }

  void handle_x_events() {
    while (display && !lost && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      switch (event.type) {
        case SelectionRequest:
          on_selection_request(event.xselectionrequest);
          break;
        case SelectionClear:
          if (event.xselectionclear.selection == clipboard) {
            owned.reset();
            owned_items.reset();
            holds_text = false;
          }
          break;
        case SelectionNotify:
          on_selection_notify(event.xselection);
          break;
        case PropertyNotify:
          if (event.xproperty.window == window && event.xproperty.atom == stamp_property) {
            stamp_unanswered = false;
            if (pending_set) finish_set(event.xproperty.time);
          }
          break;
        default:
          break;
      }
    }
  }

  void run_command(Command command) {
    if (auto* set_command = std::get_if<SetCommand>(&command)) {
      if (pending_set)
        waiting_sets.push_back(std::move(*set_command));
      else
        start_set(std::move(*set_command));
      return;
    }
    auto& get_command = std::get<GetCommand>(command);
    if (pending) {
      waiting_reads.push_back(std::move(get_command));
      return;
    }
    start_read(std::move(get_command.reply));
  }

  void loop() {
    ensure_connected();
    for (;;) {
      std::deque<Command> commands;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        commands.swap(queue);
      }
      for (auto& command : commands) run_command(std::move(command));
      handle_x_events();
      if (pending && Clock::now() >= pending->deadline) {
        finish_read(std::unexpected(
            fmt::format("the clipboard owner did not answer within {} ms", reply_timeout.count())));
      }
      if (pending_set && Clock::now() >= pending_set->deadline) {
        stamp_unanswered = true;
        end_set(std::unexpected(
            fmt::format("the X server did not answer within {} ms", reply_timeout.count())));
      }
      if (lost) {
        kestovane_base::log::warn(kTarget, "X display {} went away",
                                  x11::display_label(display_name));
        if (pending) finish_read(std::unexpected(no_display_text()));
        if (pending_set) end_set(std::unexpected(no_display_text()));
      }

      pollfd fds[2] = {{wake_read, POLLIN, 0}, {-1, POLLIN, 0}};
      if (display && !lost) fds[1].fd = ConnectionNumber(display);
      int timeout_ms = -1;
      std::optional<Clock::time_point> due;
      if (pending) due = pending->deadline;
      if (pending_set && (!due || pending_set->deadline < *due)) due = pending_set->deadline;
      if (due) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
        timeout_ms = static_cast<int>(std::max<long>(0, left.count()));
      }
      if (display && !lost && XPending(display) > 0) timeout_ms = 0;
      ::poll(fds, 2, timeout_ms);
      if (fds[0].revents & POLLIN) {
        char buffer[64];
        while (::read(wake_read, buffer, sizeof buffer) > 0) {
        }
      }
    }
    if (pending) finish_read(std::unexpected(std::string("clipboard closed")));
    for (auto& read : waiting_reads)
      read.reply.set_value(std::unexpected(std::string("clipboard closed")));
    waiting_reads.clear();
    if (pending_set) {
      pending_set->reply.set_value(std::unexpected(std::string("clipboard closed")));
      pending_set.reset();
    }
    for (auto& set : waiting_sets)
      set.reply.set_value(std::unexpected(std::string("clipboard closed")));
    waiting_sets.clear();
  }
};

X11Clipboard::X11Clipboard(std::optional<std::string> display_name,
                           std::chrono::milliseconds reply_timeout, PasteReads paste_reads)
    : server_(std::make_shared<Server>()) {
  server_->display_name = std::move(display_name);
  server_->compositor_mirrors = paste_reads == PasteReads::ByCompositorToo;
  server_->reply_timeout = reply_timeout;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    server_->wake_read = fds[0];
    server_->wake_write = fds[1];
  }
  server_->loop_ended_future = server_->loop_ended.get_future();
  thread_ = std::thread([server = server_] {
    server->loop();
    server->loop_ended.set_value(server->stamp_unanswered);
    // Closing waits for the server: while another client still grabs it, this thread waits
    // here alone, holding what it uses.
    server->close_display();
  });
}

X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard lock(server_->mutex);
    server_->stopping = true;
  }
  server_->wake();
  if (server_->loop_ended_future.get())
    thread_.detach();
  else
    thread_.join();
  std::lock_guard lock(server_->mutex);
  for (auto& command : server_->queue) {
    std::visit([](auto& c) { c.reply.set_value(std::unexpected(std::string("clipboard closed"))); },
               command);
  }
}

std::expected<void, std::string> X11Clipboard::set_text(std::string_view text) {
  auto set = server_->send(std::string(text), std::nullopt, false);
  if (!set) return std::unexpected(set.error());
  return {};
}

std::expected<std::optional<std::string>, std::string> X11Clipboard::get_text() {
  std::promise<GetResult> reply;
  auto result = reply.get_future();
  {
    std::lock_guard lock(server_->mutex);
    server_->queue.push_back(GetCommand{std::move(reply)});
  }
  server_->wake();
  if (result.wait_for(server_->reply_timeout * 4 + kCallerSlack) != std::future_status::ready)
    return std::unexpected(std::string("the clipboard did not answer"));
  return result.get();
}

namespace {

// One target of the CLIPBOARD read on `display` into `window`'s property.
struct ReadTarget {
  enum class Result { Read, Refused, TooLarge, TimedOut } result = Result::Refused;
  Atom type = None;
  int format = 0;
  std::string bytes;
};
// Refused also stands for an incremental answer, which a snapshot leaves out. An answer of
// more than `max_bytes` is left in the property, unread, and deleted.
ReadTarget convert_and_read(Display* display, Window window, Atom selection, Atom target,
                            Atom property, Atom incr, Clock::time_point deadline,
                            std::size_t max_bytes) {
  using Result = ReadTarget::Result;
  XDeleteProperty(display, window, property);
  XConvertSelection(display, selection, target, property, window, CurrentTime);
  XFlush(display);
  for (;;) {
    XEvent event;
    if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
      ReadTarget out;
      if (event.xselection.property == None) return out;
      unsigned long items = 0, remaining = 0;
      unsigned char* data = nullptr;
      // Its size first: the owner decides how large it is.
      if (XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &out.type,
                             &out.format, &items, &remaining, &data) != Success)
        return out;
      if (data) XFree(data);
      data = nullptr;
      if (out.type == incr) {
        XDeleteProperty(display, window, property);
        return out;
      }
      // `remaining` counts the server's bytes; 32-bit items come to us as longs.
      const std::size_t bytes = out.format == 32 ? remaining / 4 * sizeof(long) : remaining;
      if (bytes > max_bytes) {
        XDeleteProperty(display, window, property);
        out.result = Result::TooLarge;
        return out;
      }
      if (XGetWindowProperty(display, window, property, 0, 0x7FFFFFFF, True, AnyPropertyType,
                             &out.type, &out.format, &items, &remaining, &data) != Success)
        return out;
      if (data && out.format == 8) out.bytes.assign(reinterpret_cast<char*>(data), items);
      if (data && out.format == 32) {
        // Atoms and integers come back as longs.
        out.bytes.assign(reinterpret_cast<char*>(data), items * sizeof(long));
      }
      if (data) XFree(data);
      out.result = Result::Read;
      return out;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ReadTarget out;
      out.result = ReadTarget::Result::TimedOut;
      return out;
    }
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
  }
}

}  // namespace

std::expected<Snapshot, std::string> X11Clipboard::snapshot() {
  using Result = ReadTarget::Result;
  // A connection of its own: the owner may be our own serving thread.
  std::atomic<bool> lost{false};
  Display* display = x11::open_display(server_->display_name, &lost);
  if (!display)
    return std::unexpected(
        fmt::format("cannot open X display {}", x11::display_label(server_->display_name)));
  Window window = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0,
                                CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
  auto atom = [&](const char* name) { return XInternAtom(display, name, False); };
  const Atom selection = atom("CLIPBOARD");
  const Atom property = atom("KESTOVANE_SNAPSHOT");
  const Atom incr = atom("INCR");
  const SnapshotLimits limits = snapshot_limits();
  const auto started = Clock::now();
  // Each answer within the reply time-out, and all of them within the snapshot's time.
  auto deadline_for = [&](const SnapshotBudget* budget) {
    const auto own = Clock::now() + server_->reply_timeout;
    const auto whole = budget ? budget->deadline() : started + limits.time;
    return std::min(own, whole);
  };
  Snapshot out;
  std::optional<std::string> failure;
  if (XGetSelectionOwner(display, selection) != None) {
    auto list = convert_and_read(display, window, selection, atom("TARGETS"), property, incr,
                                 deadline_for(nullptr), std::size_t{1} << 20);
    if (list.result == Result::TimedOut && Clock::now() >= started + limits.time) {
      failure = SnapshotBudget(limits, 0).too_slow();
    } else if (list.result != Result::Read || list.format != 32) {
      failure = "the clipboard owner did not list its types";
    } else {
      const std::size_t count = list.bytes.size() / sizeof(long);
      // Not data: the selection protocol's own targets.
      static constexpr const char* kNotData[] = {"TARGETS",        "TIMESTAMP", "MULTIPLE",
                                                 "SAVE_TARGETS",   "DELETE",    "INSERT_SELECTION",
                                                 "INSERT_PROPERTY"};
      std::vector<std::string> names;
      for (std::size_t i = 0; i < count; ++i) {
        long value = 0;
        std::memcpy(&value, list.bytes.data() + i * sizeof(long), sizeof(long));
        char* raw = XGetAtomName(display, static_cast<Atom>(value));
        if (!raw) continue;
        std::string name = raw;
        XFree(raw);
        if (std::any_of(std::begin(kNotData), std::end(kNotData),
                        [&](const char* n) { return name == n; }) ||
            std::find(names.begin(), names.end(), name) != names.end())
          continue;
        names.push_back(std::move(name));
      }
      const std::vector<std::string> offered = names;
      names = text_types_first(std::move(names));
      SnapshotBudget budget(limits, names.size(), started);
      failure = budget.too_many_types();
      for (std::size_t i = 0; !failure && i < names.size(); ++i) {
        const std::string& name = names[i];
        auto read = convert_and_read(display, window, selection, atom(name.c_str()), property, incr,
                                     deadline_for(&budget), budget.bytes_left());
        if (read.result == Result::TooLarge) {
          failure = budget.too_large(name);
        } else if (read.result == Result::TimedOut) {
          // An owner that does not answer one type within the reply time-out has that type
          // left out; one that runs past the snapshot's time gets nothing back.
          if (Clock::now() >= budget.deadline()) failure = budget.too_slow();
        } else if (read.result == Result::Read && read.format == 8) {
          failure = budget.add(name, read.bytes.size());
          if (!failure) out.items.emplace_back(name, std::move(read.bytes));
        }
      }
      in_offered_order(out, offered);
    }
  }
  if (!lost) {
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }
  if (failure) return std::unexpected(*failure);
  return out;
}

namespace {

std::string text_of(const Snapshot& snapshot) {
  for (const auto& [type, bytes] : snapshot.items) {
    if (type == "UTF8_STRING" || type.starts_with("text/plain;charset=utf-8")) return bytes;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> X11Clipboard::restore(const Snapshot& snapshot) {
  if (snapshot.empty()) return {};
  auto set = server_->send(text_of(snapshot), snapshot, false);
  if (!set) return std::unexpected(set.error());
  return {};
}

std::expected<bool, std::string> X11Clipboard::restore_if_ours(const Snapshot& snapshot) {
  return server_->send(text_of(snapshot), snapshot, true);
}

void X11Clipboard::expect_paste() {
  server_->paste_reads = 0;
  server_->paste_expected = true;
}

std::optional<bool> X11Clipboard::wait_taken(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!server_->holds_text) return false;
    if (server_->paste_reads > 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool X11Clipboard::holds_ours() {
  return server_->holds_text;
}

}  // namespace kestovane_platform::clipboard
