// The BlueZ back end's side of one device's connection (Link), shared by every handle of the
// device: its characteristics and MTU, the acquired sockets and their readers, StartNotify
// sessions, the echo of reads, and the end of the connection. Also the stream handed out.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bluez_bus.hpp"
#include "bluez_inbox.hpp"
#include "bluez_notify.hpp"
#include "kestovane_base/async_sync.hpp"
#include "kestovane_base/log.hpp"

namespace kestovane_platform::ble::bluez::detail {

namespace asio = boost::asio;
namespace async = kestovane_base::async;

inline constexpr std::string_view kLinkLogTarget = "kestovane_platform::ble";
inline constexpr auto kEchoLife = std::chrono::milliseconds(500);

inline GVariant* props_of(const ObjectTable& t, const std::string& path, const char* iface) {
  auto o = t.find(path);
  if (o == t.end()) return nullptr;
  auto i = o->second.find(iface);
  return i == o->second.end() ? nullptr : i->second.get();
}


class Link;

// Reads one notification socket on the runtime of the coroutine that subscribed: its wake-up
// is the reactor's own, and a reader of the stream waiting on that runtime resumes in place,
// without a second thread (the reply of a request/response exchange). Once the stream hands
// its notifications over to a sink, the socket goes to the reader thread, where a packet
// wakes nobody on the runtime but, where its step is not taken on that thread, the sink's
// consumer. Kept alive by its pending read only.
class RuntimeReader : public std::enable_shared_from_this<RuntimeReader> {
 public:
  RuntimeReader(const asio::any_io_executor& ex, std::shared_ptr<Feed> feed, int fd,
                std::weak_ptr<Link> link, std::string path)
      : feed_(std::move(feed)), sd_(ex, fd), link_(std::move(link)), path_(std::move(path)) {}
  ~RuntimeReader() {
    if (!sd_.is_open()) return;  // handed to the reader thread
    // Done with it, also when the runtime went first: a connection's end waits for no one.
    feed_->ended();
    feed_->socket->close_taken(sd_.release());
  }
  RuntimeReader(const RuntimeReader&) = delete;
  RuntimeReader& operator=(const RuntimeReader&) = delete;

  void start() {
    std::weak_ptr<RuntimeReader> weak = weak_from_this();
    auto ex = sd_.get_executor();
    feed_->read_on_runtime([weak, ex] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) {
          boost::system::error_code ignored;
          self->sd_.cancel(ignored);
        }
      });
    });
    read();
  }

 private:
  void read() {
    sd_.async_read_some(asio::buffer(buf_),
                        [self = shared_from_this()](const boost::system::error_code& ec,
                                                    std::size_t n) { self->on_read(ec, n); });
  }
  void on_read(const boost::system::error_code& ec, std::size_t n);

  std::shared_ptr<Feed> feed_;
  asio::posix::stream_descriptor sd_;
  std::weak_ptr<Link> link_;
  std::string path_;
  std::array<std::uint8_t, 1024> buf_{};  // one record: an ATT value is at most 512 bytes
};

// One AcquireWrite socket: one record per write command, sent from the writer's own thread.
// The send and the close take the same lock, so a send never reaches a reused number.
class WriteSocket {
 public:
  explicit WriteSocket(int fd) : fd_(fd) {}
  ~WriteSocket() { close(); }
  WriteSocket(const WriteSocket&) = delete;
  WriteSocket& operator=(const WriteSocket&) = delete;

  // 0, or the errno of the failed send (EAGAIN: the socket is full for the moment).
  int send(const Bytes& value) {
    std::lock_guard lk(m_);
    if (fd_ < 0) return EPIPE;
    for (;;) {
      const ssize_t n = ::send(fd_, value.data(), value.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return 0;
      if (errno != EINTR) return errno;
    }
  }
  void close() {
    std::lock_guard lk(m_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex m_;
  int fd_;
};

// ---- one device's connection, shared by its handles ---------------------------------------

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::shared_ptr<Bus> bus, std::shared_ptr<NotifyReader> reader, std::string path)
      : bus_(std::move(bus)), reader_(std::move(reader)), path_(std::move(path)) {}

  void start() {
    std::weak_ptr<Link> weak = weak_from_this();
    listener_ = bus_->add_listener(
        [weak] {
          if (auto l = weak.lock()) l->on_change();
        },
        [weak](const std::string& path, Bytes value) {
          if (auto l = weak.lock()) l->on_value(path, std::move(value));
        });
  }

  ~Link() {
    bus_->remove_listener(listener_);
    // Let go of what this client holds; the link itself stays unless this client made it and
    // the system does not hold the mouse (bonded: its HID profile keeps the link).
    std::map<std::string, std::shared_ptr<Feed>> fds;
    std::vector<std::string> sessions;
    bool disconnect = false;
    {
      std::lock_guard lk(m_);
      fds = std::move(fds_);
      for (auto& [p, u] : signal_subs_) sessions.push_back(p);
      disconnect = we_connected_ && !paired_locked();
    }
    for (auto& [p, f] : fds) f->let_go();
    for (auto& p : sessions) bus_->call_and_forget(p, kCharIface, "StopNotify", nullptr);
    if (disconnect) bus_->call_and_forget(path_, kDeviceIface, "Disconnect", nullptr);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Bus& bus() { return *bus_; }
  const std::string& path() const { return path_; }

  // ---- state read from the table ----

  std::optional<bool> connected_now() const {
    return bus_->with_table([&](const ObjectTable& t, const auto&) -> std::optional<bool> {
      GVariant* p = props_of(t, path_, kDeviceIface);
      if (!p) return std::nullopt;
      return prop_bool(p, "Connected").value_or(false);
    });
  }

  // The buffer of the current connection, made when it first is needed.
  std::shared_ptr<Inbox> inbox() {
    std::lock_guard lk(m_);
    ensure_inbox_locked();
    return inbox_;
  }

  // `by_us`: our Connect call was answered. Otherwise the connection was seen in bluetoothd's
  // table, and that reading may already be stale: the table is read again under this lock,
  // which a connection's end also takes once the table has turned false, so a late mark can
  // never bring back the connection that just ended (with its sockets gone and a refused
  // AcquireWrite remembered as the way to write).
  void mark_connected(bool by_us) {
    std::lock_guard lk(m_);
    if (!by_us && !connected_now().value_or(false)) return;
    up_ = true;
    if (by_us) we_connected_ = true;
    ensure_inbox_locked();
  }
  bool we_connected() const {
    std::lock_guard lk(m_);
    return we_connected_;
  }
  void forget_connection() {
    std::lock_guard lk(m_);
    we_connected_ = false;
  }

  void set_characteristics(std::vector<Characteristic> chars, std::map<Uuid, std::string> paths,
                           std::uint16_t mtu) {
    std::lock_guard lk(m_);
    chars_ = std::move(chars);
    paths_ = std::move(paths);
    if (mtu) mtu_ = mtu;
  }
  std::vector<Characteristic> characteristics() const {
    std::lock_guard lk(m_);
    return chars_;
  }
  std::optional<std::string> path_of(const Uuid& uuid) const {
    std::lock_guard lk(m_);
    auto it = paths_.find(uuid);
    if (it == paths_.end()) return std::nullopt;
    return it->second;
  }
  std::uint16_t mtu() const {
    std::lock_guard lk(m_);
    return up_ ? mtu_ : std::uint16_t{23};
  }
  bool subscribed(const std::string& path) const {
    std::lock_guard lk(m_);
    return fds_.contains(path) || signal_subs_.contains(path);
  }

  // Held across a whole subscribe or unsubscribe, so that two of them never both find a
  // characteristic unsubscribed and both acquire it.
  async::AsyncMutex& subscription_lock() { return subscription_lock_; }

  // ---- notifications by socket ----

  // Takes the socket of an AcquireNotify reply (on the GLib thread, before anything can
  // arrive on it unread: what comes waits in the socket until the reader thread takes it) and
  // has the reader thread read it into this connection's buffer.
  void adopt_fd(const std::string& path, const Uuid& uuid, int fd, std::uint16_t mtu) {
    auto feed = std::make_shared<Feed>(std::make_shared<NotifySocket>(fd), uuid);
    std::shared_ptr<Feed> replaced;
    {
      std::lock_guard lk(m_);
      ensure_inbox_locked();
      feed->inbox = inbox_;
      auto& entry = fds_[path];
      replaced = std::move(entry);
      entry = feed;
      if (mtu) mtu_ = mtu;
    }
    if (replaced) replaced->let_go();  // its reader must not keep it open
  }

  // Starts a reader for every socket nobody reads yet: on `ex` (the subscriber's runtime), or
  // on the reader thread once the stream hands its notifications over.
  void start_readers(const asio::any_io_executor& ex) {
    std::vector<std::pair<std::string, std::shared_ptr<Feed>>> fresh;
    std::shared_ptr<Inbox> inbox;
    {
      std::lock_guard lk(m_);
      for (auto& [path, f] : fds_) fresh.emplace_back(path, f);
      inbox = inbox_;
    }
    const bool handed_over = inbox && inbox->has_sink();
    for (auto& [path, feed] : fresh) {
      const int fd = feed->socket->take();
      if (fd < 0) continue;
      if (handed_over || feed->wants_thread()) {
        to_reader_thread(path, feed, fd);
      } else {
        std::make_shared<RuntimeReader>(ex, feed, fd, weak_from_this(), path)->start();
      }
    }
  }

  // The stream hands its notifications over: every socket goes to the reader thread.
  void sockets_to_thread() {
    std::vector<std::shared_ptr<Feed>> feeds;
    {
      std::lock_guard lk(m_);
      for (auto& [path, f] : fds_) feeds.push_back(f);
    }
    for (auto& f : feeds) f->move_to_thread();
  }

  // `fd` was taken from the feed's socket by the caller.
  void to_reader_thread(const std::string& path, const std::shared_ptr<Feed>& feed, int fd) {
    NotifyReader::Handler handler{
        [feed](std::span<const std::uint8_t> record) { feed->deliver(record); },
        [feed, weak = weak_from_this(), path] {
          // Read to its end while still this link's: bluetoothd closed it, which it does when
          // the link goes.
          if (!feed->ended()) return;
          if (auto link = weak.lock()) link->socket_ended(path, feed.get());
        }};
    if (!reader_->watch_taken(feed->socket, fd, std::move(handler))) {
      kestovane_base::log::warn(kLinkLogTarget, "the notification socket of {} cannot be read", path);
      feed->ended();
    }
  }

  // A live socket reached its end.
  void socket_ended(const std::string& path, const Feed* feed) {
    {
      std::lock_guard lk(m_);
      auto it = fds_.find(path);
      if (it == fds_.end() || it->second.get() != feed) return;
      fds_.erase(it);
    }
    kestovane_base::log::debug(kLinkLogTarget, "notification socket of {} closed", path);
    end_connection();
  }

  // Closes an acquired socket; what it still holds is dropped.
  void drop_fd(const std::string& path) {
    std::shared_ptr<Feed> feed;
    {
      std::lock_guard lk(m_);
      auto it = fds_.find(path);
      if (it == fds_.end()) return;
      feed = std::move(it->second);
      fds_.erase(it);
    }
    feed->let_go();
  }

  // ---- write commands by socket ----

  // Whether a write command to `path` should first ask for a socket: a characteristic that
  // takes only write commands (a socket locks WriteValue out), not asked for yet on this
  // connection.
  bool wants_write_socket(const std::string& path, const Uuid& uuid) const {
    std::lock_guard lk(m_);
    if (!up_ || write_fds_.contains(path) || write_by_bus_.contains(path)) return false;
    auto c = std::find_if(chars_.begin(), chars_.end(),
                          [&](const Characteristic& x) { return x.uuid == uuid; });
    return c != chars_.end() && (c->properties & kWriteWithoutResponse) &&
           !(c->properties & kWrite);
  }
  // Called on the GLib thread with an AcquireWrite reply's socket.
  void adopt_write_fd(const std::string& path, int fd, std::uint16_t mtu) {
    auto socket = std::make_shared<WriteSocket>(fd);
    std::lock_guard lk(m_);
    if (!up_ || write_fds_.contains(path)) return;  // the socket closes with `socket`
    write_fds_[path] = std::move(socket);
    if (mtu) mtu_ = mtu;
  }
  void write_by_bus(const std::string& path) {
    std::lock_guard lk(m_);
    if (up_ && !write_fds_.contains(path)) write_by_bus_.insert(path);
  }
  std::shared_ptr<WriteSocket> write_socket(const std::string& path) const {
    std::lock_guard lk(m_);
    auto it = write_fds_.find(path);
    return it == write_fds_.end() ? nullptr : it->second;
  }
  void drop_write_fd(const std::string& path, const WriteSocket* socket) {
    std::shared_ptr<WriteSocket> gone;
    std::lock_guard lk(m_);
    auto it = write_fds_.find(path);
    if (it == write_fds_.end() || it->second.get() != socket) return;
    gone = std::move(it->second);
    write_fds_.erase(it);
    gone->close();
  }

  // ---- notifications by signal ----

  void add_signal_sub(const std::string& path, const Uuid& uuid) {
    std::lock_guard lk(m_);
    signal_subs_[path] = uuid;
    ensure_inbox_locked();
  }
  void remove_signal_sub(const std::string& path) {
    std::lock_guard lk(m_);
    signal_subs_.erase(path);
  }

  // A read's result also comes as a PropertiesChanged(Value), which a StartNotify client
  // cannot tell from a notification: values that arrive while a read is pending wait for its
  // reply, and one equal to the value read is taken as its echo.
  void begin_read(const std::string& path) {
    std::lock_guard lk(m_);
    ++echo_[path].reads;
  }
  void end_read(const std::string& path, const std::optional<Bytes>& value) {
    std::vector<Notification> flush;
    {
      std::lock_guard lk(m_);
      auto& e = echo_[path];
      if (e.reads > 0) --e.reads;
      if (value) {
        auto held = std::find(e.held.begin(), e.held.end(), *value);
        if (held != e.held.end()) {
          e.held.erase(held);
        } else {
          e.expected.emplace_back(*value, std::chrono::steady_clock::now() + kEchoLife);
        }
      }
      if (e.reads == 0) {
        auto sub = signal_subs_.find(path);
        for (auto& v : e.held)
          if (sub != signal_subs_.end()) flush.push_back(Notification{sub->second, std::move(v)});
        e.held.clear();
      }
    }
    for (auto& n : flush) deliver(std::move(n));
  }

  void on_value(const std::string& path, Bytes value) {
    std::optional<Notification> n;
    {
      std::lock_guard lk(m_);
      auto& e = echo_[path];
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(e.expected, [&](const auto& x) { return x.second < now; });
      auto echo = std::find_if(e.expected.begin(), e.expected.end(),
                               [&](const auto& x) { return x.first == value; });
      if (echo != e.expected.end()) {
        e.expected.erase(echo);
        return;
      }
      auto sub = signal_subs_.find(path);
      if (sub == signal_subs_.end()) return;
      if (e.reads > 0) {
        e.held.push_back(std::move(value));
        return;
      }
      n = Notification{sub->second, std::move(value)};
    }
    deliver(std::move(*n));
  }

  // ---- the end of a connection ----

  void on_change() {
    // Called on the GLib thread after every change of the table.
    const bool alive = bus_->with_table([&](const ObjectTable& t, const auto&) {
      GVariant* p = props_of(t, path_, kDeviceIface);
      return p != nullptr && prop_bool(p, "Connected").value_or(false);
    });
    const auto paired = bus_->with_table([&](const ObjectTable& t, const auto&) {
      return prop_bool(props_of(t, path_, kDeviceIface), "Paired");
    });
    bool was_up = false;
    {
      std::lock_guard lk(m_);
      was_up = up_;
      if (paired) paired_ = *paired;
    }
    if (was_up && !alive) end_connection();
  }

  // The link is gone (or bluetoothd is): the stream ends once its buffer is drained, the
  // sockets close, subscriptions must be made again on the next connection.
  void end_connection() {
    std::shared_ptr<Inbox> inbox;
    std::map<std::string, std::shared_ptr<Feed>> fds;
    std::map<std::string, std::shared_ptr<WriteSocket>> writes;
    {
      std::lock_guard lk(m_);
      if (!up_ && !inbox_) return;
      up_ = false;
      we_connected_ = false;
      inbox = std::move(inbox_);
      inbox_.reset();
      fds = std::move(fds_);
      fds_.clear();
      writes = std::move(write_fds_);
      write_fds_.clear();
      write_by_bus_.clear();
      signal_subs_.clear();
      echo_.clear();
      mtu_ = 23;
    }
    for (auto& [p, w] : writes) w->close();
    if (!inbox) {
      for (auto& [p, f] : fds) f->let_go();
      return;
    }
    // What the sockets still hold came before the loss: the buffer closes once each has been
    // read to its end (bluetoothd's signal may come before the reader got to the last ones).
    auto closing = std::make_shared<Closing>(inbox);
    for (auto& [p, f] : fds) f->drain_into(closing);
    closing->done();
  }

 private:
  struct Echo {
    int reads = 0;
    std::deque<Bytes> held;
    std::deque<std::pair<Bytes, std::chrono::steady_clock::time_point>> expected;
  };

  void ensure_inbox_locked() {
    if (!inbox_) inbox_ = std::make_shared<Inbox>();
  }
  bool paired_locked() const { return paired_; }

  void deliver(Notification n) {
    std::shared_ptr<Inbox> inbox;
    {
      std::lock_guard lk(m_);
      inbox = inbox_;
    }
    if (inbox) inbox->push(std::move(n));
  }

  std::shared_ptr<Bus> bus_;
  std::shared_ptr<NotifyReader> reader_;
  std::string path_;
  std::uint64_t listener_ = 0;

  mutable std::mutex m_;
  bool up_ = false;
  bool we_connected_ = false;
  bool paired_ = false;
  std::shared_ptr<Inbox> inbox_;
  std::map<std::string, std::shared_ptr<Feed>> fds_;
  std::map<std::string, std::shared_ptr<WriteSocket>> write_fds_;
  std::set<std::string> write_by_bus_;  // AcquireWrite refused: WriteValue on this connection
  std::map<std::string, Uuid> signal_subs_;
  std::map<std::string, Echo> echo_;
  std::vector<Characteristic> chars_;
  std::map<Uuid, std::string> paths_;
  std::uint16_t mtu_ = 23;
  async::AsyncMutex subscription_lock_;
};

inline void RuntimeReader::on_read(const boost::system::error_code& ec, std::size_t n) {
  if (!ec) {
    feed_->deliver(std::span<const std::uint8_t>(buf_.data(), n));
  } else if (ec != asio::error::operation_aborted) {
    // EOF or a failure: while the socket is still in use, bluetoothd closed it.
    if (feed_->ended())
      if (auto link = link_.lock()) link->socket_ended(path_, feed_.get());
    return;  // the descriptor closes with this reader
  }
  if (feed_->wants_thread()) {
    if (auto link = link_.lock()) {
      link->to_reader_thread(path_, feed_, sd_.release());
      return;
    }
  }
  if (ec) return;  // cancelled: the link is done with it
  read();
}

// Links by device path, shared by every handle of the device while any is alive.
class Links {
 public:
  std::shared_ptr<Link> get(const std::shared_ptr<Bus>& bus, const std::string& path) {
    std::lock_guard lk(m_);
    auto& w = links_[path];
    if (auto l = w.lock()) return l;
    // One reader thread for every socket of this manager, made when first needed.
    if (!reader_) reader_ = std::make_shared<NotifyReader>();
    auto l = std::make_shared<Link>(bus, reader_, path);
    l->start();
    w = l;
    std::erase_if(links_, [](const auto& kv) { return kv.second.expired(); });
    return l;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::weak_ptr<Link>> links_;
  std::shared_ptr<NotifyReader> reader_;
};

class BluezStream final : public NotificationStream {
 public:
  BluezStream(std::shared_ptr<Inbox> inbox, std::weak_ptr<Link> link)
      : inbox_(std::move(inbox)), link_(std::move(link)) {}
  ~BluezStream() override {
    // No call of the sink outlives the stream.
    if (sinking_) inbox_->set_sink({});
  }
  BluezStream(const BluezStream&) = delete;
  BluezStream& operator=(const BluezStream&) = delete;

  asio::awaitable<std::optional<Notification>> next() override {
    // A socket whose subscriber did not get to start its reader is read from here.
    if (auto link = link_.lock()) link->start_readers(co_await asio::this_coro::executor);
    co_return co_await inbox_->next();
  }

  bool deliver_to(std::function<void(Notification&&)> sink) override {
    sinking_ = static_cast<bool>(sink);
    inbox_->set_sink(std::move(sink));
    if (sinking_)
      if (auto link = link_.lock()) link->sockets_to_thread();
    return true;
  }

 private:
  std::shared_ptr<Inbox> inbox_;
  std::weak_ptr<Link> link_;
  bool sinking_ = false;
};

}  // namespace kestovane_platform::ble::bluez::detail
