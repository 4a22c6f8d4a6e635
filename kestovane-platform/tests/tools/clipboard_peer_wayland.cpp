// A program beside the client on a wlroots compositor's clipboard (wlroots' data-control), for
// the clipboard tests. Prints "ready" once it is in place.
//
//   kestovane_clipboard_peer_wayland manager FILE
//     A clipboard manager, as wl-paste --watch: whenever the selection changes, reads its
//     text/plain;charset=utf-8 at once and appends the text and the byte 0x1E to FILE.
//   kestovane_clipboard_peer_wayland owner --types=N --bytes=B [--chunk-every=MS] [--endless]
//     Sets the selection to N types (text/plain;charset=utf-8 first), each B bytes, written in
//     64 KiB pieces MS apart (a slow writer), or without end with --endless.
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "wlr-data-control-unstable-v1-client.h"

namespace {

// Joins a compositor as a data-control client and then watches or owns the clipboard, as its first
// argument says. main binds a seat and the manager into one State, and the listener callbacks get
// it as their data pointer and run only while main dispatches. As a watcher, the callbacks only
// record the newest selection, and main's loop does the reading. As an owner, each request for the
// data starts a thread that writes filler to the requester's descriptor.
struct State {
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
  zwlr_data_control_offer_v1* selection = nullptr;
  bool selection_changed = false;
  // owner
  long bytes = 0;
  long chunk_every_ms = 0;
  bool endless = false;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t) {
  auto* s = static_cast<State*>(data);
  // The first seat announced is kept; later ones are passed over.
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->seat) {
    s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    s->manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry{on_global, on_global_remove};

void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
  static_cast<State*>(data)->offers[offer].emplace_back(type);
}
const zwlr_data_control_offer_v1_listener kOffer{on_offer_type};

// A new offer is announced before its types and before the selection event that names it, so the
// listener has to be attached here for the types to be heard.
void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<State*>(data);
  s->offers[offer];
  zwlr_data_control_offer_v1_add_listener(offer, &kOffer, s);
}
void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<State*>(data);
  // The client owns its offers, so the one being replaced is dropped from the map and destroyed
  // here.
  if (s->selection && s->selection != offer) {
    s->offers.erase(s->selection);
    zwlr_data_control_offer_v1_destroy(s->selection);
  }
  s->selection = offer;
  // A null offer means the selection was cleared. The flag stays false then, so the manager loop
  // never asks a null offer for text.
  s->selection_changed = offer != nullptr;
}
void on_finished(void*, zwlr_data_control_device_v1*) {}
void on_primary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  if (offer) zwlr_data_control_offer_v1_destroy(offer);
}
const zwlr_data_control_device_v1_listener kDevice{on_data_offer, on_selection, on_finished,
                                                   on_primary};

// Takes over fd and closes it at the end, which is how the reader sees the end of the data. With
// bytes at 100000 the pieces are 65536 and 34464; with 0 it closes at once unless endless.
void write_slowly(int fd, long bytes, long every_ms, bool endless) {
  const std::string piece(64 * 1024, 'x');
  long left = bytes;
  while (endless || left > 0) {
    const std::size_t n =
        endless ? piece.size() : static_cast<std::size_t>(std::min<long>(left, piece.size()));
    if (::write(fd, piece.data(), n) <= 0) break;  // the reader gave up
    left -= static_cast<long>(n);
    if (every_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
  ::close(fd);
}

void on_send(void* data, zwlr_data_control_source_v1*, const char*, int fd) {
  auto* s = static_cast<State*>(data);
  // The thread gets copies of the settings and its own fd, so a slow or endless write doesn't keep
  // the event loop from answering other requests. The requested type is ignored: each one gets the
  // same filler.
  std::thread(write_slowly, fd, s->bytes, s->chunk_every_ms, s->endless).detach();
}
void on_cancelled(void*, zwlr_data_control_source_v1* source) {
  zwlr_data_control_source_v1_destroy(source);
}
const zwlr_data_control_source_v1_listener kSource{on_send, on_cancelled};

// Returns false and leaves out alone when arg doesn't start with name, so defaults survive.
// "--bytes=4096" gives 4096; text that isn't a number gives 0.
bool number(const char* arg, const char* name, long& out) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return false;
  out = std::strtol(arg + n, nullptr, 10);
  return true;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal is no end of data, so the read is tried again; end of file or another error returns
    // what has come so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return 3;
  State state;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &state);
  // The globals arrive during this round trip; the check below relies on it.
  wl_display_roundtrip(display);
  if (!state.seat || !state.manager) return 4;
  auto* device = zwlr_data_control_manager_v1_get_data_device(state.manager, state.seat);
  zwlr_data_control_device_v1_add_listener(device, &kDevice, &state);
  wl_display_roundtrip(display);
  const std::string mode = argv[1];
  if (mode == "manager" && argc >= 3) {
    const char* path = argv[2];
    state.selection_changed = false;  // what was there before we started is not new
    std::printf("ready\n");
    std::fflush(stdout);
    while (wl_display_dispatch(display) >= 0) {
      if (!state.selection_changed) continue;
      state.selection_changed = false;
      // Several changes handled in one dispatch leave one flag, so only the latest selection is
      // read.
      auto* offer = state.selection;
      int fds[2];
      if (::pipe(fds) != 0) return 5;
      zwlr_data_control_offer_v1_receive(offer, "text/plain;charset=utf-8", fds[1]);
      ::close(fds[1]);
      // The request is only queued until flushed; without this the owner might never be asked and
      // the read below would wait forever.
      wl_display_flush(display);
      // Blocks until every write end is closed, which is why ours is closed above. Later selection
      // changes wait until it returns.
      const std::string text = read_all(fds[0]);
      ::close(fds[0]);
      if (FILE* file = std::fopen(path, "ab")) {
        std::fwrite(text.data(), 1, text.size(), file);
        // Written even after an empty text, so each completed read leaves one separator.
        std::fputc(0x1E, file);
        std::fclose(file);
      }
    }
    return 0;
  }
  if (mode == "owner") {
    long types = 1, endless = 0;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--endless") == 0) endless = 1;
      number(argv[i], "--types=", types) || number(argv[i], "--bytes=", state.bytes) ||
          number(argv[i], "--chunk-every=", state.chunk_every_ms);
    }
    state.endless = endless != 0;
    auto* source = zwlr_data_control_manager_v1_create_data_source(state.manager);
    zwlr_data_control_source_v1_add_listener(source, &kSource, &state);
    for (long i = 0; i < types; ++i) {
      const std::string type =
          i == 0 ? "text/plain;charset=utf-8" : "application/x-kestovane-" + std::to_string(i);
      zwlr_data_control_source_v1_offer(source, type.c_str());
    }
    // Types must be offered before this; the protocol forbids adding them to a source already set.
    zwlr_data_control_device_v1_set_selection(device, source);
    // Waits until the compositor has handled the request, so "ready" isn't printed too early.
    wl_display_roundtrip(display);
    std::printf("ready\n");
    std::fflush(stdout);
    while (wl_display_dispatch(display) >= 0) {
    }
    return 0;
  }
  return 2;
}
