// Queues between tasks: multi-producer queues (unbounded and bounded), one-shot replies,
// a watched boolean flag and a broadcast queue with lag counting. All thread-safe; all waits
// are cancellable (an aborted waiter loses nothing: items are never handed to a waiter that
// is going away). Default-constructed and moved-from ends are empty and behave as if the
// other side were gone.
//
//   auto [tx, rx] = unbounded_channel<LinkEvent>();
//   tx.send(ev);                                  // false once the receiver is gone
//   while (auto ev = co_await rx.recv()) { ... }  // nullopt: every sender gone, queue drained
//
//   // A stage that only converts: each value goes on into `out` on the sending thread.
//   Sender<TransportEvent> tx = forwarding_sender<TransportEvent>(
//       out, [epoch](TransportEvent e) { return LinkEvent{epoch, std::move(e)}; });
//
//   auto [reply_tx, reply_rx] = oneshot<Result>();
//   queue.try_send(Request{..., std::move(reply_tx)});
//   std::optional<Result> r = co_await reply_rx.recv();   // nullopt: dropped unanswered
//
//   auto [stop_tx, stop_rx] = watch_flag(false);
//   while (co_await stop_rx.changed()) { if (stop_rx.get()) break; }  // false: owner gone
//
//   BroadcastSender<CoreEvent> events = broadcast<CoreEvent>(256);
//   auto sub = events.subscribe();
//   auto ev = co_await sub.recv();   // expected<CoreEvent, RecvError{Lagged n | Closed}>
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kestovane_base/async_detail.hpp"

namespace kestovane_base::async {

// ---- errors ----------------------------------------------------------------------------

// Texts: Full "no available capacity", Closed "channel closed".
enum class TrySendError { Full, Closed };
std::string to_string(TrySendError e);

// Texts: Empty "receiving on an empty channel", Closed "receiving on a closed channel".
enum class TryRecvError { Empty, Closed };
std::string to_string(TryRecvError e);

// Broadcast receive failure. Lagged: the reader fell behind and `count` of the oldest
// messages were dropped for it; the next recv goes on with the oldest still kept.
// Closed: every sender is gone and nothing is left. Empty: only from try_recv.
// Texts: "channel lagged by <count>", "channel closed", "channel empty".
struct RecvError {
  enum class Kind { Lagged, Closed, Empty };
  Kind kind = Kind::Closed;
  std::uint64_t count = 0;

  static RecvError lagged(std::uint64_t n) noexcept { return {Kind::Lagged, n}; }
  static RecvError closed() noexcept { return {Kind::Closed, 0}; }
  static RecvError empty() noexcept { return {Kind::Empty, 0}; }
  bool is_lagged() const noexcept { return kind == Kind::Lagged; }
  bool is_closed() const noexcept { return kind == Kind::Closed; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};
std::string to_string(const RecvError& e);

// ---- multi-producer queues ---------------------------------------------------------------

namespace detail {
// The handle logic every copyable sender end shares: each copy counts in `State::senders`, and
// the last one to go wakes `sender_gone_waiters(State&)` (found by ADL next to the state),
// outside the lock, so the receivers see the end.
template <class State>
class SenderBase {
 protected:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<State> s) : s_(std::move(s)) {}
  SenderBase(const SenderBase& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(const SenderBase& o) {
    if (this != &o) {
      SenderBase copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  std::shared_ptr<State> s_;

 private:
  void release() {
    if (!s_) return;
    std::deque<WaiterPtr> ws;
    {
      std::lock_guard lk(s_->m);
      if (--s_->senders == 0) ws = sender_gone_waiters(*s_).take_all();
    }
    complete_all(std::move(ws));
    s_.reset();
  }
};

template <class T>
struct ChannelState;
}

template <class T>
class Receiver;

// Sending half of an unbounded queue. Copyable; the receiver sees the end once every copy is
// gone.
template <class T>
class Sender : detail::SenderBase<detail::ChannelState<T>> {
 public:
  Sender() = default;  // empty: like one whose other side is gone
  Sender(const Sender&) = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender&) = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() = default;

  // Never blocks. False (the value is dropped) when the receiver is gone or closed.
  bool send(T value);
  // Same as send, with the reason: only Closed is possible here.
  std::expected<void, TrySendError> try_send(T value);
  // Same as send, from a task whose turn ends with it (it waits next, or returns): a waiting
  // receiver on the same io_context then runs next on this thread rather than waking another.
  bool send_as_continuation(T value);
  // Same as send, from a thread that may run the receiver's in-place handler (see
  // Receiver::handle_in_place): while the receiver waits with nothing queued, the value goes
  // to that handler here, before this returns, instead of waking the receiver. Hold no lock
  // the handler may take.
  bool send_in_place(T value);
  // The receiver has been dropped (or closed).
  bool is_closed() const;

 private:
  enum class Mode { Plain, Continuation, InPlace };
  std::expected<void, TrySendError> push(T value, Mode mode);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  template <class U, class V, class Map>
  friend Sender<U> forwarding_sender(Sender<V> out, Map map);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s);
  using detail::SenderBase<detail::ChannelState<T>>::s_;
};

// Sending half of a bounded queue. Copyable like Sender.
template <class T>
class BoundedSender : detail::SenderBase<detail::ChannelState<T>> {
 public:
  BoundedSender() = default;  // empty: like one whose other side is gone
  BoundedSender(const BoundedSender&) = default;
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(const BoundedSender&) = default;
  BoundedSender& operator=(BoundedSender&&) noexcept = default;
  ~BoundedSender() = default;

  // Full ("no available capacity") or Closed ("channel closed"); the value is dropped then.
  std::expected<void, TrySendError> try_send(T value);
  // Waits for room (cancellable). False when the receiver is gone (value dropped).
  boost::asio::awaitable<bool> send(T value);
  bool is_closed() const;
  std::size_t capacity() const noexcept;

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);
  explicit BoundedSender(std::shared_ptr<detail::ChannelState<T>> s);
  using detail::SenderBase<detail::ChannelState<T>>::s_;
};

// Receiving half of either queue. Move-only; dropping it closes the queue for the senders.
template <class T>
class Receiver {
 public:
  Receiver() = default;  // empty: like one whose other side is gone
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Next value in FIFO order; nullopt once every sender is gone (or close() was called) and
  // the queue is drained. Cancellable; one receiving coroutine at a time.
  boost::asio::awaitable<std::optional<T>> recv();
  std::expected<T, TryRecvError> try_recv();
  // Where a sender asks for it (Sender::send_in_place) and this receiver is waiting in recv()
  // with nothing queued, `handler` takes the value on the sender's thread and the receiver is
  // not woken: one thread does the whole step. It returns nullopt when it has dealt with the
  // value, or the value for recv() to bring next (a case it leaves to the receiver). While it
  // runs the receiver's turn is the handler's: values sent meanwhile are queued behind it and
  // recv() brings them once it has returned, so the order is the order sent. The handler runs
  // on whatever thread sent (no io thread, no strand): it must not block, nor send into this
  // channel. Set it before the first send_in_place; an empty handler turns it off.
  void handle_in_place(std::function<std::optional<T>(T&&)> handler);
  // Stops further sends; what is queued can still be received.
  void close();
  std::size_t size() const;

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();
// capacity >= 1 (0 is treated as 1).
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity);

// A sender with no queue of its own: each value sent is converted by `map` (T -> U) and sent
// on into `out`, on the sending thread and in the order sent, so a stage that only tags or
// converts costs no task and no wake-up. Copies share `out`, which is let go with the last
// copy; send() is false (and is_closed() true) once `out`'s receiver is gone.
template <class T, class U, class Map>
Sender<T> forwarding_sender(Sender<U> out, Map map);

// ---- one-shot replies ---------------------------------------------------------------------

namespace detail {
template <class T>
struct OneshotState;
}
template <class T>
class OneshotReceiver;

// Move-only. Dropping it unsent makes the receiver get nullopt.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;  // empty: like one whose other side is gone
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender();

  // Delivers the reply; false when the requester gave up (receiver dropped) or a reply was
  // already sent through this sender.
  bool send(T value);
  // The requester has given up (receiver dropped): no need to compute the reply.
  bool is_closed() const;

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::OneshotState<T>> s_;
};

// Move-only. Dropping it tells the sender the request was abandoned.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;  // empty: like one whose other side is gone
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver();

  // The reply, or nullopt when the sender was dropped without sending (or the reply was
  // already taken). Cancellable; a reply that arrives later is kept for the next recv.
  // (Asio coroutines cannot `co_await rx` directly; write `co_await rx.recv()`.)
  boost::asio::awaitable<std::optional<T>> recv();
  // Value now, Empty while the sender may still answer, Closed when it never will.
  std::expected<T, TryRecvError> try_recv();

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

// ---- watched boolean flag -----------------------------------------------------------------

namespace detail {
struct WatchState;
}
class WatchReceiver;

// Owner side. Copyable; the flag's owner is gone when every copy is.
class WatchSender : detail::SenderBase<detail::WatchState> {
 public:
  WatchSender() = default;  // empty: like one whose other side is gone
  WatchSender(const WatchSender&) = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(const WatchSender&) = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() = default;

  // Wakes the receivers if the value actually changes.
  void set(bool value);
  bool get() const;
  // A new receiver that has seen the current value.
  WatchReceiver subscribe() const;

 private:
  friend std::pair<WatchSender, WatchReceiver> watch_flag(bool);
  explicit WatchSender(std::shared_ptr<detail::WatchState> s) : SenderBase(std::move(s)) {}
};

// Watcher side. Copyable (a copy has seen what the original has seen).
class WatchReceiver {
 public:
  WatchReceiver() = default;  // empty: owner already gone
  bool get() const;
  // True when the value changed since this receiver last saw it (marks it seen); false when
  // the owner is gone — treat that as a stop. Waits (cancellable) otherwise.
  boost::asio::awaitable<bool> changed();
  // Waits until the flag equals `value` (true), or the owner is gone first (false).
  boost::asio::awaitable<bool> wait_for(bool value);
  // Every sender is gone.
  bool is_closed() const;

 private:
  friend class WatchSender;
  friend std::pair<WatchSender, WatchReceiver> watch_flag(bool);
  WatchReceiver(std::shared_ptr<detail::WatchState> s, std::uint64_t seen)
      : s_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState> s_;
  std::uint64_t seen_ = 0;
};

std::pair<WatchSender, WatchReceiver> watch_flag(bool initial);

// ---- broadcast ------------------------------------------------------------------------------

namespace detail {
template <class T>
struct BroadcastState;
}
template <class T>
class BroadcastReceiver;

// Copyable; receivers see Closed once every copy is gone and they have read everything.
template <class T>
class BroadcastSender : detail::SenderBase<detail::BroadcastState<T>> {
 public:
  BroadcastSender() = default;  // empty: like one whose other side is gone
  BroadcastSender(const BroadcastSender&) = default;
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender&) = default;
  BroadcastSender& operator=(BroadcastSender&&) noexcept = default;
  ~BroadcastSender() = default;

  // Number of receivers that will see the value; 0 (value dropped) is not an error.
  std::size_t send(T value);
  // A receiver that sees what is sent from now on.
  BroadcastReceiver<T> subscribe() const;
  std::size_t receiver_count() const;

 private:
  template <class U>
  friend BroadcastSender<U> broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s)
      : detail::SenderBase<detail::BroadcastState<T>>(std::move(s)) {}
  using detail::SenderBase<detail::BroadcastState<T>>::s_;
};

// Move-only reader with its own position. T must be copyable.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;  // empty: like one whose other side is gone
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver();

  // Next value; Lagged{n} when n of the oldest were dropped for this reader (call again to
  // continue with the oldest kept); Closed when every sender is gone and all is read.
  // Cancellable.
  boost::asio::awaitable<std::expected<T, RecvError>> recv();
  // As recv, but Empty instead of waiting.
  std::expected<T, RecvError> try_recv();
  // A new receiver at the same position.
  BroadcastReceiver resubscribe() const;

 private:
  template <class U>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t pos)
      : s_(std::move(s)), pos_(pos) {}
  std::expected<T, RecvError> poll_locked(bool& wait);
  void release();
  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t pos_ = 0;
};

// A reader more than `capacity` messages behind loses the oldest. capacity >= 1.
template <class T>
BroadcastSender<T> broadcast(std::size_t capacity);

}  // namespace kestovane_base::async

#include "kestovane_base/async_channel_impl.hpp"
