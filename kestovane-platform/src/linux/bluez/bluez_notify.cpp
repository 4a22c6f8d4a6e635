#include "bluez_notify.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

namespace kestovane_platform::ble::bluez::detail {

// ---- NotifySocket ----------------------------------------------------------------------------

int NotifySocket::take() {
  std::lock_guard lk(m_);
  if (fd_ < 0 || taken_) return -1;
  taken_ = true;
  return fd_;
}

void NotifySocket::close_taken(int fd) {
  std::lock_guard lk(m_);
  if (fd >= 0) ::close(fd);
  fd_ = -1;
}

void NotifySocket::release() {
  std::lock_guard lk(m_);
  if (fd_ < 0) return;
  if (taken_) {
    // Records already in the socket are still read; then the reader sees the end.
    ::shutdown(fd_, SHUT_RDWR);
  } else {
    ::close(fd_);
    fd_ = -1;
  }
}

// ---- NotifyReader ----------------------------------------------------------------------------

struct NotifyReader::State {
  struct Entry {
    int fd;
    std::shared_ptr<NotifySocket> socket;
    Handler handler;
    bool ended = false;
  };

  State() : epoll(::epoll_create1(EPOLL_CLOEXEC)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epoll >= 0 && wake >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;  // the stop signal
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    }
  }
  ~State() {
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
  }

  // The entry stays where it is until the reader thread erases it, so the thread uses the
  // pointer epoll hands back without a lock.
  std::unique_ptr<Entry> erase(Entry* e) {
    std::lock_guard lk(m);
    auto it = entries.find(e);
    if (it == entries.end()) return nullptr;
    auto owned = std::move(it->second);
    entries.erase(it);
    return owned;
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "kv-bluez-rx");
    std::array<epoll_event, 16> events{};
    std::array<std::uint8_t, 1024> buf{};  // one record: an ATT value is at most 512 bytes
    std::vector<Entry*> ended;
    while (!stop.load(std::memory_order_acquire)) {
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; ++i) {
        auto* e = static_cast<Entry*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (!e) {
          std::uint64_t v = 0;
          (void)!::read(wake, &v, sizeof v);
          continue;
        }
        if (e->ended) continue;
        // One record per round: level-triggered, epoll reports the socket again at once while
        // more are queued, and a lone packet costs one epoll_wait and one recv.
        const ssize_t got = ::recv(e->fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got > 0) {
          e->handler.on_record(std::span<const std::uint8_t>(buf.data(), std::size_t(got)));
          continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // EOF or a failure: the socket is done.
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, e->fd, nullptr);
        e->ended = true;
        ended.push_back(e);
      }
      for (Entry* e : ended) {
        if (e->handler.on_end) e->handler.on_end();
        e->socket->close_taken(e->fd);
        auto gone = erase(e);  // its handler is destroyed here, outside the lock
      }
      ended.clear();
    }
    // Stopped: what is still watched is closed without telling anyone.
    std::map<Entry*, std::unique_ptr<Entry>> left;
    {
      std::lock_guard lk(m);
      closed = true;
      left.swap(entries);
    }
    for (auto& [p, e] : left) {
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, e->fd, nullptr);
      e->socket->close_taken(e->fd);
    }
  }

  const int epoll;
  const int wake;
  std::atomic<bool> stop{false};
  std::mutex m;
  std::map<Entry*, std::unique_ptr<Entry>> entries;
  bool closed = false;
};

NotifyReader::NotifyReader() : s_(std::make_shared<State>()) {
  // The thread keeps the state: it may outlive this handle (see the destructor).
  thread_ = std::thread([s = s_] { s->run(); });
}

NotifyReader::~NotifyReader() {
  s_->stop.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  (void)!::write(s_->wake, &one, sizeof one);
  // The last handle may go inside a handler on the thread itself, which cannot join itself;
  // it then ends on its own once the handler returns.
  if (on_own_thread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool NotifyReader::watch(std::shared_ptr<NotifySocket> socket, Handler handler) {
  const int fd = socket->take();
  if (fd < 0) return false;
  return watch_taken(std::move(socket), fd, std::move(handler));
}

bool NotifyReader::watch_taken(std::shared_ptr<NotifySocket> socket, int fd, Handler handler) {
  auto entry = std::make_unique<State::Entry>(State::Entry{fd, socket, std::move(handler)});
  State::Entry* raw = entry.get();
  // Added under the lock, so that a stopping thread either sees it or refuses it.
  std::lock_guard lk(s_->m);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = raw;
  if (s_->closed || s_->epoll < 0 || ::epoll_ctl(s_->epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    socket->close_taken(fd);
    return false;
  }
  s_->entries.emplace(raw, std::move(entry));
  return true;
}

}  // namespace kestovane_platform::ble::bluez::detail
