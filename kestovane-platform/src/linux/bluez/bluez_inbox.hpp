// The BlueZ back end's buffer of one connection's notifications (Inbox), and what each of the
// connection's AcquireNotify sockets is to it (Feed): where its records go, whether this client
// still wants them, and when the buffer may close after a loss.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "bluez_notify.hpp"
#include "kestovane_platform/ble.hpp"

namespace kestovane_platform::ble::bluez::detail {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// The notifications of one connection, and the stream readers waiting for them. A waiting
// reader is resumed by whoever delivers: in place when that runs on the reader's own strand
// (a socket read on its runtime: no second wake-up, nothing queued), through its executor
// otherwise (the GLib thread). Closed: what is queued is still taken, then the end.
class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  using Signature = void(boost::system::error_code, std::optional<Notification>);
  struct Waiter {
    std::uint64_t id = 0;
    asio::any_completion_handler<Signature> handler;
    asio::any_io_executor executor;  // the handler's own
  };

  using Sink = std::function<void(Notification&&)>;

  // Never call it holding a lock a resumed reader or the sink may take.
  void push(Notification n) {
    // Waiters are only ever moved into new storage (this Asio's handler cannot be move-assigned).
    std::optional<Waiter> w;
    {
      std::lock_guard lk(m_);
      if (closed_) return;
      if (sink_) {
        sink_(std::move(n));
        return;
      }
      if (waiting_.empty()) {
        queue_.push_back(std::move(n));
        return;
      }
      w.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    resume(std::move(*w), {}, std::move(n));
  }

  void close() {
    std::list<Waiter> ws;
    {
      std::lock_guard lk(m_);
      if (closed_) return;
      closed_ = true;
      if (queue_.empty()) ws = std::move(waiting_);
      waiting_.clear();
    }
    for (auto& w : ws) resume(std::move(w), {}, std::nullopt);
  }

  asio::awaitable<std::optional<Notification>> next() {
    if (auto r = try_take()) co_return std::move(*r);
    co_return co_await wait();
  }

  // From now on each notification goes to `sink` in the call that delivers it (on the thread
  // that read it), those queued first; `next` then only brings the end. The calls are made
  // one at a time under the inbox's lock, so once this returns with an empty sink no call of
  // the previous one is still running.
  void set_sink(Sink sink) {
    Sink old;
    std::lock_guard lk(m_);
    old = std::move(sink_);
    sink_ = std::move(sink);
    if (!sink_) return;
    while (!queue_.empty()) {
      sink_(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  bool has_sink() {
    std::lock_guard lk(m_);
    return static_cast<bool>(sink_);
  }

 private:
  // Made outside the coroutine body: g++ 12 destroys what a lambda made inside one captures
  // twice.
  struct Park {
    std::shared_ptr<Inbox> self;
    template <class H>
    void operator()(H handler) const {
      asio::any_io_executor ex = asio::get_associated_executor(handler);
      self->park(std::move(handler), std::move(ex));
    }
  };
  asio::awaitable<std::optional<Notification>> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        Park{shared_from_this()}, asio::use_awaitable);
  }

  // Something to hand out: a value, or nullopt for the end; empty while there is neither.
  std::optional<std::optional<Notification>> try_take() {
    std::lock_guard lk(m_);
    if (!queue_.empty()) {
      std::optional<Notification> n = std::move(queue_.front());
      queue_.pop_front();
      return n;
    }
    if (closed_) return std::optional<Notification>{};
    return std::nullopt;
  }

  template <class H>
  void park(H typed, asio::any_io_executor ex) {
    // The wrapper takes over the handler's cancellation slot and offers one of its own: the
    // cancellation handler goes there.
    asio::any_completion_handler<Signature> handler(std::move(typed));
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(m_);
    if (!queue_.empty() || closed_) {
      // Came while the reader was on its way here: completed from the executor's queue, never
      // inside the call that started the wait.
      lk.unlock();
      auto r = try_take();
      asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable {
        std::move(h)(boost::system::error_code{}, r ? std::move(*r) : std::nullopt);
      });
      return;
    }
    const std::uint64_t id = next_id_++;
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        std::optional<Waiter> mine;
        {
          std::lock_guard lk(self->m_);
          auto it = std::find_if(self->waiting_.begin(), self->waiting_.end(),
                                 [id](const Waiter& w) { return w.id == id; });
          if (it == self->waiting_.end()) return;
          mine.emplace(std::move(*it));
          self->waiting_.erase(it);
        }
        // Never in place: this runs inside the cancellation's own call.
        auto ex = mine->executor;
        asio::post(ex, [h = std::move(mine->handler)]() mutable {
          auto slot = asio::get_associated_cancellation_slot(h);
          if (slot.is_connected()) slot.clear();
          std::move(h)(asio::error::operation_aborted, std::nullopt);
        });
      });
    }
    waiting_.push_back(Waiter{id, std::move(handler), std::move(ex)});
  }

  // On the waiter's own executor; in place when this thread already runs it.
  static void resume(Waiter w, boost::system::error_code ec, std::optional<Notification> n) {
    auto ex = w.executor;
    asio::dispatch(ex, [h = std::move(w.handler), ec, n = std::move(n)]() mutable {
      // The cancellation handler is the waiter's to drop, on its own strand.
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec, std::move(n));
    });
  }

  std::mutex m_;
  Sink sink_;
  std::deque<Notification> queue_;
  std::list<Waiter> waiting_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
};

// ---- acquired notification sockets ----------------------------------------------------------

// The buffer of a connection that has ended, closed once each of its sockets has been read to
// its end.
class Closing {
 public:
  explicit Closing(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  void add() { left_.fetch_add(1, std::memory_order_relaxed); }
  void done() {
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) inbox_->close();
  }

 private:
  std::shared_ptr<Inbox> inbox_;
  std::atomic<int> left_{1};  // its maker's, until every socket was added
};

// One AcquireNotify socket of a connection, as the reader thread and the link see it.
class Feed {
 public:
  Feed(std::shared_ptr<NotifySocket> s, Uuid u) : socket(std::move(s)), uuid(u) {}
  const std::shared_ptr<NotifySocket> socket;
  const Uuid uuid;
  std::shared_ptr<Inbox> inbox;  // its connection's; set before the reader starts

  // On the reader thread: one record, into the connection's buffer unless let go of. The
  // value's own bytes are the one allocation of a packet on this thread (bench_bluez_link
  // counts them).
  void deliver(std::span<const std::uint8_t> record) {
    if (dropped_.load(std::memory_order_acquire)) return;
    inbox->push(Notification{uuid, Bytes(record.begin(), record.end())});
  }
  // On the reader thread after the last record. True: the socket was still in use, so its end
  // is bluetoothd's.
  bool ended() {
    std::shared_ptr<Closing> closing;
    bool live = false;
    {
      std::lock_guard lk(m_);
      ended_ = true;
      closing = std::move(closing_);
      live = !closing && !dropped_.load(std::memory_order_relaxed);
    }
    if (closing) closing->done();
    return live;
  }
  // This client is done with it: what it still holds is dropped.
  void let_go() {
    dropped_.store(true, std::memory_order_release);
    socket->release();
  }
  // Read on the runtime until the stream hands its notifications over; from then on on the
  // reader thread. `cancel` ends the runtime's wait (posted to its own executor).
  void read_on_runtime(std::function<void()> cancel) {
    std::lock_guard lk(m_);
    cancel_runtime_read_ = std::move(cancel);
  }
  void move_to_thread() {
    std::function<void()> cancel;
    {
      std::lock_guard lk(m_);
      if (to_thread_.exchange(true)) return;
      cancel = std::move(cancel_runtime_read_);
    }
    if (cancel) cancel();
  }
  bool wants_thread() const { return to_thread_.load(std::memory_order_acquire); }

  // The connection ended: read on to its end into the buffer, which closes after.
  void drain_into(const std::shared_ptr<Closing>& closing) {
    {
      std::lock_guard lk(m_);
      if (!ended_ && !dropped_.load(std::memory_order_relaxed)) {
        closing->add();
        closing_ = closing;
      }
    }
    socket->release();
  }

 private:
  std::atomic<bool> dropped_{false};
  std::atomic<bool> to_thread_{false};
  std::mutex m_;
  bool ended_ = false;
  std::shared_ptr<Closing> closing_;
  std::function<void()> cancel_runtime_read_;
};

}  // namespace kestovane_platform::ble::bluez::detail
