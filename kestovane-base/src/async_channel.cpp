/*
 * Puts channel errors into words and carries a boolean flag from senders to receivers through one
 * shared state with a version number. A set that changes the value raises the version under the
 * lock, takes the parked waiters and completes them; receivers compare the version with the one
 * they saw last, so they learn that the flag changed but not how often. Waits end with false once
 * no sender is left.
 */
#include "kestovane_base/async_channel.hpp"

namespace kestovane_base::async {

std::string to_string(TrySendError e) {
  switch (e) {
    case TrySendError::Full:
      return "no available capacity";
    case TrySendError::Closed:
      return "channel closed";
  }
  return "channel closed";
}

std::string to_string(TryRecvError e) {
  switch (e) {
    case TryRecvError::Empty:
      return "receiving on an empty channel";
    case TryRecvError::Closed:
      return "receiving on a closed channel";
  }
  return "receiving on a closed channel";
}

std::string to_string(const RecvError& e) {
  switch (e.kind) {
    case RecvError::Kind::Lagged:
      return "channel lagged by " + std::to_string(e.count);
    case RecvError::Kind::Closed:
      return "channel closed";
    case RecvError::Kind::Empty:
      return "channel empty";
  }
  return "channel closed";
}

// ---- watch flag ----

void WatchSender::set(bool value) {
  if (!s_) return;
  std::deque<detail::WaiterPtr> ws;
  {
    std::lock_guard lk(s_->m);
    // Setting the value it already has leaves the version alone and wakes nobody.
    if (s_->value == value) return;
    s_->value = value;
    ++s_->version;
    ws = s_->waiters.take_all();
  }
  // Completed after the lock is released, because a resumed receiver takes the same mutex.
  detail::complete_all(std::move(ws));
}

bool WatchSender::get() const {
  if (!s_) return false;
  std::lock_guard lk(s_->m);
  return s_->value;
}

WatchReceiver WatchSender::subscribe() const {
  if (!s_) return WatchReceiver();
  std::lock_guard lk(s_->m);
  // Starts at the current version, so changed() reports only what is set after this call.
  return WatchReceiver(s_, s_->version);
}

bool WatchReceiver::get() const {
  if (!s_) return false;
  std::lock_guard lk(s_->m);
  return s_->value;
}

bool WatchReceiver::is_closed() const {
  if (!s_) return true;
  std::lock_guard lk(s_->m);
  return s_->senders == 0;
}

boost::asio::awaitable<bool> WatchReceiver::changed() {
  auto s = s_;
  if (!s) co_return false;
  for (;;) {
    std::optional<bool> result;
    {
      std::lock_guard lk(s->m);
      // The version is tested before the senders, so a change made just before the last sender
      // went away is still reported once.
      if (s->version != seen_) {
        seen_ = s->version;
        result = true;
      } else if (s->senders == 0) {
        result = false;
      }
    }
    if (result) co_return *result;
    const std::uint64_t seen = seen_;
    co_await detail::park(s->m, s->waiters, [&] { return s->version != seen || s->senders == 0; });
  }
}

boost::asio::awaitable<bool> WatchReceiver::wait_for(bool value) {
  auto s = s_;
  if (!s) co_return false;
  for (;;) {
    std::optional<bool> result;
    std::uint64_t seen;
    {
      std::lock_guard lk(s->m);
      seen = s->version;
      // Goes by the value, not the version: if it turns true and back to false before a receiver
      // waiting for true resumes, that receiver parks again.
      if (s->value == value) {
        seen_ = s->version;
        result = true;
      } else if (s->senders == 0) {
        result = false;
      }
    }
    if (result) co_return *result;
    co_await detail::park(s->m, s->waiters, [&] { return s->version != seen || s->senders == 0; });
  }
}

std::pair<WatchSender, WatchReceiver> watch_flag(bool initial) {
  auto s = std::make_shared<detail::WatchState>(initial);
  return {WatchSender(s), WatchReceiver(s, 0)};
}

}  // namespace kestovane_base::async
