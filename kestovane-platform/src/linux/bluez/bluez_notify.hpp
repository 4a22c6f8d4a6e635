// The BlueZ back end's notification sockets, read on a thread of their own.
//
// An AcquireNotify socket carries one notification per record. A packet's way to the engine
// is meant to cost what a blocking recv() costs: this thread sleeps in epoll_wait on every
// socket at once, reads each record into one buffer and hands it to its socket's handler on
// the spot. The handler's own push goes into the stream's buffer, or through the stream's sink
// into the consumer's queue, where a waiting consumer's step may be taken on this thread
// (then nothing else wakes). Neither the GLib thread nor the runtime's threads are woken for a
// packet the consumer takes here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace kestovane_platform::ble::bluez::detail {

// One AcquireNotify socket. Its descriptor is closed exactly once, under `m`: by its reader
// when the reader ends, or by the link when no reader has taken it. A link done with a socket
// a reader holds only shuts it down, which ends the reader's wait once what the socket holds
// was read; so the number is never closed, and never reused, under a reader that may still
// use it.
class NotifySocket {
 public:
  explicit NotifySocket(int fd) : fd_(fd) {}
  ~NotifySocket() { release(); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Hands the descriptor to a reader, once; -1 when taken already or released.
  int take();
  // The reader is done with it.
  void close_taken(int fd);
  // The link is done with it: bluetoothd sees it closed (or, under a reader, shut down).
  void release();

 private:
  std::mutex m_;
  int fd_;
  bool taken_ = false;
};

class NotifyReader {
 public:
  // Both run on the reader thread, one call at a time for all sockets; `record` is valid for
  // the call only. `on_end`: the socket reached its end (EOF or an error), after its last
  // record; the descriptor is closed right after.
  struct Handler {
    std::function<void(std::span<const std::uint8_t> record)> on_record;
    std::function<void()> on_end;
  };

  NotifyReader();
  // Stops the thread; sockets still watched are closed without a call to `on_end`.
  ~NotifyReader();
  NotifyReader(const NotifyReader&) = delete;
  NotifyReader& operator=(const NotifyReader&) = delete;

  // Takes `socket`'s descriptor and reads it until its end. False when it was taken already,
  // released, or the thread could not watch it (the socket is then released).
  bool watch(std::shared_ptr<NotifySocket> socket, Handler handler);
  // Same, for a descriptor its caller took from `socket` already (and stops using now).
  bool watch_taken(std::shared_ptr<NotifySocket> socket, int fd, Handler handler);

  bool on_own_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct State;
  std::shared_ptr<State> s_;
  std::thread thread_;
};

}  // namespace kestovane_platform::ble::bluez::detail
