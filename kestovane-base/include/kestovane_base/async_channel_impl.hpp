// Template implementation of async_channel.hpp; include that header instead.
#pragma once

#include <functional>

#include "kestovane_base/async_channel.hpp"

namespace kestovane_base::async {

namespace detail {

// State shared by both ends of a channel, and by the copies of a forwarding sender, which uses
// neither the queue nor the receiver fields. `m` guards the queue, the sender count, the flags,
// the wait lists and the `in_place` pointer; `capacity` and the two forward functions are read
// without it, so they must not change once a handle exists.
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  // Starts at 1 for the handle the factory function makes: SenderBase's constructor from a
  // shared_ptr does not count itself, only copying does.
  std::size_t senders = 1;
  // Cleared by Receiver::close() and never set again. Senders test it under `m` before they queue
  // a value.
  bool receiver_open = true;
  WaitList recv_waiters;
  // Used by BoundedSender::send while the queue is full; an unbounded channel never parks anyone
  // here.
  WaitList send_waiters;
  // Set for a forwarding sender: where values go instead of `queue` (fixed once made); the
  // flag asks for the receiver's in-place handler.
  std::function<bool(T&&, bool)> forward;
  std::function<bool()> forward_closed;
  // The receiver's in-place handler, and whether it has the receiver's turn right now (the
  // receiver is then neither woken nor handed anything).
  std::shared_ptr<const std::function<std::optional<T>(T&&)>> in_place;
  bool in_place_running = false;
};

// One slot for the reply plus a liveness flag for each end. `sender_alive` turns false after a
// successful send as well as after an unanswered drop, so a reader must look at `value` first and
// at the flag only when there is no value.
template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};

struct WatchState {
  explicit WatchState(bool v) : value(v) {}
  mutable std::mutex m;
  bool value;
  // Kept beside `value` because a boolean alone cannot show a reader that it flipped and flipped
  // back since the last look.
  std::uint64_t version = 0;
  std::size_t senders = 1;
  WaitList waiters;
};

// `ring` holds the newest values, numbered from next - ring.size() up to next - 1, and each
// receiver keeps its own position in that numbering. With next = 5 and three values kept, ring[0]
// is number 2 and ring[2] is number 4. Reading removes nothing; only a send that exceeds
// `capacity` drops a value.
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  mutable std::mutex m;
  std::deque<T> ring;
  std::uint64_t next = 0;  // sequence number of the next value sent
  std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;
};

// Sender-count hooks for SenderBase: who hears that the last sender is gone.
template <class T>
WaitList& sender_gone_waiters(ChannelState<T>& s) {
  return s.recv_waiters;
}
// Not a template like its neighbours, so it needs `inline` to be defined in a header that several
// source files include.
inline WaitList& sender_gone_waiters(WatchState& s) {
  return s.waiters;
}
template <class T>
WaitList& sender_gone_waiters(BroadcastState<T>& s) {
  return s.waiters;
}

// Wakes one waiter of `list`; call without the lock (returns what to complete).
inline void wake(WaiterPtr w) {
  if (w) w->complete({});
}

}  // namespace detail

// ---- Sender ----

template <class T>
Sender<T>::Sender(std::shared_ptr<detail::ChannelState<T>> s)
    : detail::SenderBase<detail::ChannelState<T>>(std::move(s)) {}

template <class T>
std::expected<void, TrySendError> Sender<T>::try_send(T value) {
  return push(std::move(value), Mode::Plain);
}

template <class T>
bool Sender<T>::send_as_continuation(T value) {
  return push(std::move(value), Mode::Continuation).has_value();
}

template <class T>
bool Sender<T>::send_in_place(T value) {
  return push(std::move(value), Mode::InPlace).has_value();
}

// The one path behind all the send variants. Under the lock it either claims the receiver's turn
// for the in-place handler or queues the value and picks a waiter; the handler then runs with the
// lock released, because it may take a while and other senders must be able to queue behind it.
template <class T>
std::expected<void, TrySendError> Sender<T>::push(T value, Mode mode) {
  if (!s_) return std::unexpected(TrySendError::Closed);
  // Read without the lock, since `forward` is set before the first Sender exists. Plain and
  // Continuation sends are treated alike here; only InPlace is passed on, so it reaches the real
  // receiver through a chain of forwarding stages.
  if (s_->forward) {
    if (!s_->forward(std::move(value), mode == Mode::InPlace))
      return std::unexpected(TrySendError::Closed);
    return {};
  }
  detail::WaiterPtr w;
  std::shared_ptr<const std::function<std::optional<T>(T&&)>> handler;
  {
    std::lock_guard lk(s_->m);
    if (!s_->receiver_open) return std::unexpected(TrySendError::Closed);
    // The handler takes the receiver's turn only from a receiver that is waiting for it: one
    // still busy with an earlier value (or with values queued) must see this one after those.
    if (mode == Mode::InPlace && s_->in_place && !s_->in_place_running && s_->queue.empty() &&
        !s_->recv_waiters.empty()) {
      // From here until the flag is cleared, other senders only queue and wake nobody, and
      // try_recv reports Empty. The shared_ptr copy keeps this handler alive even if
      // handle_in_place replaces it during the call.
      s_->in_place_running = true;
      handler = s_->in_place;
    } else {
      s_->queue.push_back(std::move(value));
      // During a handler's turn no waiter is taken: the handler's sender looks at the queue again
      // when it finishes and does the waking then.
      if (!s_->in_place_running) w = s_->recv_waiters.pop_claimed();
    }
  }
  if (handler) {
    std::optional<T> left;
    try {
      left = (*handler)(std::move(value));
    } catch (...) {
      // The turn goes back to the receiver whatever happened to the handler.
      std::lock_guard lk(s_->m);
      s_->in_place_running = false;
      w = s_->queue.empty() ? nullptr : s_->recv_waiters.pop_claimed();
      detail::wake(std::move(w));
      throw;
    }
    {
      // Clearing the flag, putting back the leftover and choosing the waiter happen under one
      // lock, so no other sender or receiver can see the turn ended with the leftover still
      // missing. If B and C were sent while A was handled and the handler returns A2, the queue
      // becomes A2, B, C.
      std::lock_guard lk(s_->m);
      s_->in_place_running = false;
      // Ahead of whatever was sent while the handler ran: it came first.
      if (left) s_->queue.push_front(std::move(*left));
      // A receiver woken during the handler's turn finds its wait condition false and parks again,
      // so the end of the channel has to be checked again here along with the queue. If the
      // handler dealt with the value and nothing else happened, the receiver simply stays parked.
      if (!s_->queue.empty() || s_->senders == 0 || !s_->receiver_open)
        w = s_->recv_waiters.pop_claimed();
    }
    detail::wake(std::move(w));
    return {};
  }
  // Nobody may be waiting, so `w` can be null; the continuation call needs the test, while wake()
  // makes its own.
  if (w && mode == Mode::Continuation) {
    w->complete_as_continuation({});
  } else {
    detail::wake(std::move(w));
  }
  return {};
}

template <class T>
bool Sender<T>::send(T value) {
  return try_send(std::move(value)).has_value();
}

// For a forwarding sender the answer comes from the far channel, because its own state has no
// Receiver that could ever clear `receiver_open`.
template <class T>
bool Sender<T>::is_closed() const {
  if (!s_) return true;
  if (s_->forward_closed) return s_->forward_closed();
  std::lock_guard lk(s_->m);
  return !s_->receiver_open;
}

// ---- BoundedSender ----

template <class T>
BoundedSender<T>::BoundedSender(std::shared_ptr<detail::ChannelState<T>> s)
    : detail::SenderBase<detail::ChannelState<T>>(std::move(s)) {}

// Looks only at the room in the queue, not at parked senders, so it can take a slot ahead of a
// send() that is already waiting.
template <class T>
std::expected<void, TrySendError> BoundedSender<T>::try_send(T value) {
  if (!s_) return std::unexpected(TrySendError::Closed);
  detail::WaiterPtr w;
  {
    std::lock_guard lk(s_->m);
    if (!s_->receiver_open) return std::unexpected(TrySendError::Closed);
    if (s_->queue.size() >= s_->capacity) return std::unexpected(TrySendError::Full);
    s_->queue.push_back(std::move(value));
    w = s_->recv_waiters.pop_claimed();
  }
  detail::wake(std::move(w));
  return {};
}

// Tries under the lock, parks when it cannot queue, and tries again after each wake-up. Being
// woken is no promise of room: a try_send may have taken the slot meanwhile, and then the loop
// parks again. `value` is moved only at the moment it is queued, so it is intact for every retry.
template <class T>
boost::asio::awaitable<bool> BoundedSender<T>::send(T value) {
  // The coroutine's own reference keeps the mutex and the wait lists alive while it is suspended,
  // even if this sender handle goes away.
  auto s = s_;
  if (!s) co_return false;
  bool woken = false;  // once woken we are first in line and may pass the queued senders
  for (;;) {
    detail::WaiterPtr r, next;
    bool closed = false, sent = false;
    {
      std::lock_guard lk(s->m);
      if (!s->receiver_open) {
        closed = true;
      } else if (s->queue.size() < s->capacity && (woken || s->send_waiters.empty())) {
        s->queue.push_back(std::move(value));
        sent = true;
        r = s->recv_waiters.pop_claimed();
        // Passes the wake-up on while room remains. With capacity 3 and one value queued, this
        // push makes two, so one more parked sender can go, and it repeats the same check.
        if (s->queue.size() < s->capacity) next = s->send_waiters.pop_claimed();
      }
    }
    if (closed) co_return false;
    if (sent) {
      detail::wake(std::move(r));
      detail::wake(std::move(next));
      co_return true;
    }
    // Same test as a newcomer's, because room may have appeared or the receiver may have gone
    // between the unlock above and this call.
    co_await detail::park(s->m, s->send_waiters, [&] {
      return !s->receiver_open || (s->queue.size() < s->capacity && s->send_waiters.empty());
    });
    woken = true;
  }
}

template <class T>
bool BoundedSender<T>::is_closed() const {
  if (!s_) return true;
  std::lock_guard lk(s_->m);
  return !s_->receiver_open;
}

template <class T>
std::size_t BoundedSender<T>::capacity() const noexcept {
  return s_ ? s_->capacity : 0;
}

// ---- Receiver ----

template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver&& o) noexcept {
  // Self-assignment must be skipped, since release() would close the channel and drop the very
  // state about to be taken over.
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

template <class T>
Receiver<T>::~Receiver() {
  release();
}

// Closes first, so parked senders wake and get false, then empties the queue. The state itself may
// live on in the senders' handles, which is why the values are not left for its destructor.
template <class T>
void Receiver<T>::release() {
  if (!s_) return;
  close();
  // Queued values belong to nobody now; free them with the receiver, outside the lock
  // (a value may itself hold a sender of this queue).
  std::deque<T> dropped;
  {
    std::lock_guard lk(s_->m);
    dropped.swap(s_->queue);
  }
  s_.reset();
}

// Wakes parked senders, not a parked receiver. Calling it twice does no harm.
template <class T>
void Receiver<T>::close() {
  if (!s_) return;
  std::deque<detail::WaiterPtr> ws;
  {
    std::lock_guard lk(s_->m);
    s_->receiver_open = false;
    ws = s_->send_waiters.take_all();
  }
  detail::complete_all(std::move(ws));
}

template <class T>
std::size_t Receiver<T>::size() const {
  if (!s_) return 0;
  std::lock_guard lk(s_->m);
  return s_->queue.size();
}

// Closed is reported only with an empty queue, so values sent before the last sender left or
// before close() still come out first.
template <class T>
std::expected<T, TryRecvError> Receiver<T>::try_recv() {
  if (!s_) return std::unexpected(TryRecvError::Closed);
  detail::WaiterPtr w;
  std::optional<T> v;
  {
    std::lock_guard lk(s_->m);
    // While the in-place handler has the turn, what was queued behind it waits for it.
    if (s_->in_place_running) return std::unexpected(TryRecvError::Empty);
    if (s_->queue.empty())
      return std::unexpected((s_->senders == 0 || !s_->receiver_open) ? TryRecvError::Closed
                                                                      : TryRecvError::Empty);
    v.emplace(std::move(s_->queue.front()));
    s_->queue.pop_front();
    // One slot was freed, so one parked sender is enough. Capacity 0 means unbounded, where nobody
    // waits for room.
    if (s_->capacity) w = s_->send_waiters.pop_claimed();
  }
  detail::wake(std::move(w));
  return std::move(*v);
}

// Loops because a wake-up only means that it is worth looking again. try_recv runs through `this`,
// so the Receiver must stay in place, neither moved nor destroyed, until the coroutine finishes.
template <class T>
boost::asio::awaitable<std::optional<T>> Receiver<T>::recv() {
  auto s = s_;
  if (!s) co_return std::nullopt;
  for (;;) {
    auto r = try_recv();
    if (r) co_return std::move(*r);
    if (r.error() == TryRecvError::Closed) co_return std::nullopt;
    // Must match the cases in which try_recv returns something other than Empty: were it true in
    // more cases, the loop would spin, and in fewer, the receiver would sleep with a value or the
    // end at hand.
    co_await detail::park(s->m, s->recv_waiters, [&] {
      return !s->in_place_running && (!s->queue.empty() || s->senders == 0 || !s->receiver_open);
    });
  }
}

// Swaps the pointer under the lock, so a concurrent push sees the old handler or the new one
// whole. A call already running finishes with the old handler.
template <class T>
void Receiver<T>::handle_in_place(std::function<std::optional<T>(T&&)> handler) {
  if (!s_) return;
  auto h = handler ? std::make_shared<const std::function<std::optional<T>(T&&)>>(
                         std::move(handler))
                   : nullptr;
  {
    std::lock_guard lk(s_->m);
    std::swap(s_->in_place, h);
  }
  // The old handler goes outside the lock: what it holds may hold a sender of this channel.
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  // Zero must not reach the state, where it stands for unbounded; in a bounded send no queue size
  // would be below it and every try_send would be Full.
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(s), Receiver<T>(s)};
}

// Builds a state whose `forward` functions replace the queue. Each of the two lambdas owns a copy
// of `out`, so the far channel counts this stage as live senders until the last copy of the
// returned Sender frees the state.
template <class T, class U, class Map>
Sender<T> forwarding_sender(Sender<U> out, Map map) {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  // The stage is the end of its sender's turn: the receiver runs next, on the same thread.
  s->forward = [out, map = std::move(map)](T&& value, bool in_place) mutable {
    if (in_place) return out.send_in_place(map(std::move(value)));
    return out.send_as_continuation(map(std::move(value)));
  };
  s->forward_closed = [out] { return out.is_closed(); };
  return Sender<T>(std::move(s));
}

// ---- oneshot ----

template <class T>
OneshotSender<T>& OneshotSender<T>::operator=(OneshotSender&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

template <class T>
OneshotSender<T>::~OneshotSender() {
  release();
}

// Shared by the destructor, move assignment and send(). Clearing the flag and taking the waiters
// under one lock means a receiver either sees the flag before it parks or is among those woken.
template <class T>
void OneshotSender<T>::release() {
  if (!s_) return;
  std::deque<detail::WaiterPtr> ws;
  {
    std::lock_guard lk(s_->m);
    s_->sender_alive = false;
    ws = s_->waiters.take_all();
  }
  detail::complete_all(std::move(ws));
  s_.reset();
}

// Stores the reply, then lets go of the state, which is why a second send finds `s_` empty and
// returns false. True means the reply was stored while the receiver existed, not that it was read:
// the receiver may still be dropped afterwards.
template <class T>
bool OneshotSender<T>::send(T value) {
  if (!s_) return false;
  {
    std::lock_guard lk(s_->m);
    if (!s_->receiver_alive) return false;
    s_->value.emplace(std::move(value));
  }
  release();  // wakes the receiver
  return true;
}

template <class T>
bool OneshotSender<T>::is_closed() const {
  if (!s_) return true;
  std::lock_guard lk(s_->m);
  return !s_->receiver_alive;
}

template <class T>
OneshotReceiver<T>& OneshotReceiver<T>::operator=(OneshotReceiver&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

template <class T>
OneshotReceiver<T>::~OneshotReceiver() {
  release();
}

// Wakes nobody, because a sender never waits; it learns of this through is_closed() or a failed
// send. An unread reply is swapped out so that its destructor runs after the lock is released.
template <class T>
void OneshotReceiver<T>::release() {
  if (!s_) return;
  std::optional<T> dropped;
  {
    std::lock_guard lk(s_->m);
    s_->receiver_alive = false;
    dropped.swap(s_->value);
  }
  s_.reset();
}

template <class T>
std::expected<T, TryRecvError> OneshotReceiver<T>::try_recv() {
  if (!s_) return std::unexpected(TryRecvError::Closed);
  std::lock_guard lk(s_->m);
  // Tested before `sender_alive`, which is already false once a reply was sent. Taking the reply
  // empties the slot, so the next call reports Closed.
  if (s_->value) {
    std::expected<T, TryRecvError> r(std::move(*s_->value));
    s_->value.reset();
    return r;
  }
  return std::unexpected(s_->sender_alive ? TryRecvError::Empty : TryRecvError::Closed);
}

template <class T>
boost::asio::awaitable<std::optional<T>> OneshotReceiver<T>::recv() {
  auto s = s_;
  if (!s) co_return std::nullopt;
  for (;;) {
    auto r = try_recv();
    if (r) co_return std::move(*r);
    if (r.error() == TryRecvError::Closed) co_return std::nullopt;
    co_await detail::park(s->m, s->waiters,
                          [&] { return s->value.has_value() || !s->sender_alive; });
  }
}

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---- broadcast ----

template <class T>
std::size_t BroadcastSender<T>::send(T value) {
  if (!s_) return 0;
  std::deque<detail::WaiterPtr> ws;
  std::size_t n;
  {
    std::lock_guard lk(s_->m);
    n = s_->receivers;
    // Without receivers nothing is stored and `next` stays put, so a later subscriber does not
    // find a gap.
    if (n == 0) return 0;
    s_->ring.push_back(std::move(value));
    ++s_->next;
    if (s_->ring.size() > s_->capacity) s_->ring.pop_front();
    ws = s_->waiters.take_all();
  }
  detail::complete_all(std::move(ws));
  return n;
}

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!s_) return BroadcastReceiver<T>();
  std::lock_guard lk(s_->m);
  // Counting the receiver and reading `next` under the same lock fixes the starting point: a send
  // comes either wholly before the subscription and is not seen, or after it and is.
  ++s_->receivers;
  return BroadcastReceiver<T>(s_, s_->next);
}

template <class T>
std::size_t BroadcastSender<T>::receiver_count() const {
  if (!s_) return 0;
  std::lock_guard lk(s_->m);
  return s_->receivers;
}

template <class T>
BroadcastReceiver<T>& BroadcastReceiver<T>::operator=(BroadcastReceiver&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
    // The position belongs to the state just taken over and has no meaning with another one.
    pos_ = o.pos_;
  }
  return *this;
}

template <class T>
BroadcastReceiver<T>::~BroadcastReceiver() {
  release();
}

template <class T>
void BroadcastReceiver<T>::release() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->m);
    --s_->receivers;
  }
  s_.reset();
}

// The copy starts at this reader's position, so it gets the unread backlog too, and reports its
// own lag if values are dropped before it reads.
template <class T>
BroadcastReceiver<T> BroadcastReceiver<T>::resubscribe() const {
  if (!s_) return BroadcastReceiver();
  std::lock_guard lk(s_->m);
  ++s_->receivers;
  return BroadcastReceiver<T>(s_, pos_);
}

// Under s_->m. Sets `wait` when nothing is there yet but senders remain.
template <class T>
std::expected<T, RecvError> BroadcastReceiver<T>::poll_locked(bool& wait) {
  wait = false;
  // With capacity 3 and five values sent, next is 5 and oldest is 2. A reader still at 0 gets
  // Lagged with count 2 and moves to 2; its next call returns value 2.
  const std::uint64_t oldest = s_->next - s_->ring.size();
  if (pos_ < oldest) {
    const std::uint64_t lost = oldest - pos_;
    pos_ = oldest;
    return std::unexpected(RecvError::lagged(lost));
  }
  if (pos_ < s_->next) {
    // Copied, not moved, because other readers may still need this element.
    T v = s_->ring[static_cast<std::size_t>(pos_ - oldest)];
    ++pos_;
    return v;
  }
  // Reached only when the reader has caught up, so Closed never hides a lag report or an unread
  // value.
  if (s_->senders == 0) return std::unexpected(RecvError::closed());
  wait = true;
  return std::unexpected(RecvError::empty());
}

template <class T>
std::expected<T, RecvError> BroadcastReceiver<T>::try_recv() {
  if (!s_) return std::unexpected(RecvError::closed());
  std::lock_guard lk(s_->m);
  bool wait;
  return poll_locked(wait);
}

// Polls under the lock and parks only after that lock's scope has ended, since a mutex must not be
// held across co_await. Both the poll and the wait condition use this receiver's `pos_`, so the
// object must stay in place until the coroutine finishes.
template <class T>
boost::asio::awaitable<std::expected<T, RecvError>> BroadcastReceiver<T>::recv() {
  auto s = s_;
  if (!s) co_return std::unexpected(RecvError::closed());
  for (;;) {
    bool wait;
    std::optional<std::expected<T, RecvError>> r;
    {
      std::lock_guard lk(s->m);
      r.emplace(poll_locked(wait));
    }
    if (!wait) co_return std::move(*r);
    // A lagging reader also satisfies pos_ < next, so lag needs no test of its own.
    co_await detail::park(s->m, s->waiters, [&] { return pos_ < s->next || s->senders == 0; });
  }
}

template <class T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  // At least 1, because with 0 each send would push its value and drop it at once, leaving readers
  // nothing but lag reports.
  return BroadcastSender<T>(
      std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity));
}

}  // namespace kestovane_base::async
