// The BlueZ back end: kestovane_platform::ble over bluetoothd's D-Bus objects.
//
// One Bus per manager; every peripheral handle of one device shares that device's Link, which
// holds what this client has of the connection: its notification buffer, the acquired
// sockets and StartNotify sessions, and whether this client brought the link up itself.

#include "kestovane_platform/bluez/ble_bluez.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <set>
#include <span>

#include "bluez_bus.hpp"
#include "bluez_notify.hpp"
#include "kestovane_base/async_channel.hpp"
#include "kestovane_base/async_sync.hpp"
#include "kestovane_base/async_time.hpp"
#include "kestovane_base/log.hpp"

namespace kestovane_platform::ble::bluez {

namespace asio = boost::asio;
namespace async = kestovane_base::async;
using namespace detail;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::string_view kLogTarget = "kestovane_platform::ble";
constexpr int kGattTimeoutMs = 35000;     // ATT's own limit is 30 s
constexpr int kAdapterTimeoutMs = 10000;  // adapter calls answer at once
constexpr auto kResolveLimit = std::chrono::seconds(30);
constexpr auto kEchoLife = std::chrono::milliseconds(500);

Error not_connected() {
  return Error{"org.bluez.Error.Failed: Not connected"};
}
Error gone() {
  return Error{"org.bluez.Error.DoesNotExist: the device is no longer known to bluetoothd"};
}
Error not_found(const Uuid& uuid) {
  return Error{"characteristic " + uuid.to_string() + " not found on this device"};
}

// BlueZ refuses for want of pairing with NotPermitted "Not paired" (ATT insufficient
// authentication or encryption) or one of the Authentication errors; the user can only fix
// that in the system's Bluetooth settings.
Error with_pairing_hint(Error e) {
  const auto& t = e.message;
  const bool pairing = t.find("Not paired") != std::string::npos ||
                       t.find("org.bluez.Error.Authentication") != std::string::npos ||
                       t.find("Insufficient Authentication") != std::string::npos ||
                       t.find("Insufficient Encryption") != std::string::npos ||
                       t.find("ATT error: 0x05") != std::string::npos ||
                       t.find("ATT error: 0x0f") != std::string::npos;
  if (pairing) {
    e.message += std::string("（") + std::string(kPairingHint) + "）";
    e.needs_pairing = true;
  }
  return e;
}

// Whether the system holds a bond with the device: `Bonded` where BlueZ reports it (5.71 on;
// `Paired` alone may then be a pairing whose keys were not kept), else `Paired`.
bool bonded(GVariant* device_props) {
  if (!device_props) return false;
  if (auto b = prop_bool(device_props, "Bonded")) return *b;
  return prop_bool(device_props, "Paired").value_or(false);
}

Variant empty_options() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  return own(g_variant_new("(@a{sv})", g_variant_builder_end(&b)));
}

std::string address_from_path(const std::string& path) {
  auto dev = path.rfind("/dev_");
  if (dev == std::string::npos) return path;
  std::string a = path.substr(dev + 5);
  std::replace(a.begin(), a.end(), '_', ':');
  return a;
}

GVariant* props_of(const ObjectTable& t, const std::string& path, const char* iface) {
  auto o = t.find(path);
  if (o == t.end()) return nullptr;
  auto i = o->second.find(iface);
  return i == o->second.end() ? nullptr : i->second.get();
}

std::uint8_t flag_bits(const std::vector<std::string>& flags) {
  std::uint8_t bits = 0;
  for (const auto& f : flags) {
    if (f == "read") bits |= kRead;
    if (f == "write-without-response") bits |= kWriteWithoutResponse;
    if (f == "write") bits |= kWrite;
    if (f == "notify") bits |= kNotify;
    if (f == "indicate") bits |= kIndicate;
  }
  return bits;
}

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
  // value's own bytes are the one allocation on a packet's way.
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

class Link;

// Reads one notification socket on the runtime of the coroutine that subscribed: its wake-up
// is the reactor's own, and a reader of the stream waiting on that runtime resumes in place,
// without a second thread (the reply of a request/response exchange). Once the stream hands
// its notifications over to a sink, the socket goes to the reader thread, where a packet
// wakes nobody on the runtime but the sink's consumer. Kept alive by its pending read only.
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

  void mark_connected(bool by_us) {
    std::lock_guard lk(m_);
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
      kestovane_base::log::warn(kLogTarget, "the notification socket of {} cannot be read", path);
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
    kestovane_base::log::debug(kLogTarget, "notification socket of {} closed", path);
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

void RuntimeReader::on_read(const boost::system::error_code& ec, std::size_t n) {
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

// ---- pieces kept out of coroutine bodies (g++ 12 destroys strings captured by lambdas made
// inside a coroutine twice) ------------------------------------------------------------------

enum class ResolveState { Waiting, Resolved, Down, Gone };

ResolveState resolve_state(const ObjectTable& t, const std::string& dev) {
  GVariant* p = props_of(t, dev, kDeviceIface);
  if (!p) return ResolveState::Gone;
  if (!prop_bool(p, "Connected").value_or(false)) return ResolveState::Down;
  if (prop_bool(p, "ServicesResolved").value_or(false)) return ResolveState::Resolved;
  return ResolveState::Waiting;
}

// Connect returns once ATT is up; the services are ready when ServicesResolved turns true (it
// may be already).
asio::awaitable<void> wait_resolved(Bus& bus, std::string dev) {
  co_await bus.wait_until(
      [&](const ObjectTable& t) { return resolve_state(t, dev) != ResolveState::Waiting; });
}

std::optional<Bytes> bytes_reply(const Reply& r) {
  if (!g_variant_is_of_type(r.body.get(), G_VARIANT_TYPE("(ay)"))) return std::nullopt;
  Variant ay = own(g_variant_get_child_value(r.body.get(), 0));
  gsize n = 0;
  const auto* b = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(ay.get(), &n, 1));
  return Bytes(b, b + n);
}

std::function<void(Result<Reply>&)> read_hook(std::shared_ptr<Link> link, std::string path) {
  return [link = std::move(link), path = std::move(path)](Result<Reply>& r) {
    std::optional<Bytes> value;
    if (r) value = bytes_reply(*r);
    link->end_read(path, value);
  };
}

// Takes the socket of an AcquireNotify reply on the GLib thread, so that it is never left
// unowned.
std::function<void(Result<Reply>&)> acquire_hook(std::shared_ptr<Link> link, std::string path,
                                                 Uuid uuid) {
  return [link = std::move(link), path = std::move(path), uuid](Result<Reply>& r) {
    if (!r) return;
    if (!g_variant_is_of_type(r->body.get(), G_VARIANT_TYPE("(hq)"))) {
      r = std::unexpected(Error{"AcquireNotify: unexpected reply type"});
      return;
    }
    gint32 index = -1;
    guint16 mtu = 0;
    g_variant_get(r->body.get(), "(hq)", &index, &mtu);
    if (index < 0 || static_cast<std::size_t>(index) >= r->fds.size()) {
      r = std::unexpected(Error{"AcquireNotify: no descriptor in the reply"});
      return;
    }
    const int fd = r->fds[static_cast<std::size_t>(index)];
    r->fds.erase(r->fds.begin() + index);
    link->adopt_fd(path, uuid, fd, mtu);
  };
}

// Takes the socket of an AcquireWrite reply on the GLib thread, so that it is never left
// unowned.
std::function<void(Result<Reply>&)> acquire_write_hook(std::shared_ptr<Link> link,
                                                       std::string path) {
  return [link = std::move(link), path = std::move(path)](Result<Reply>& r) {
    if (!r) return;
    if (!g_variant_is_of_type(r->body.get(), G_VARIANT_TYPE("(hq)"))) {
      r = std::unexpected(Error{"AcquireWrite: unexpected reply type"});
      return;
    }
    gint32 index = -1;
    guint16 mtu = 0;
    g_variant_get(r->body.get(), "(hq)", &index, &mtu);
    if (index < 0 || static_cast<std::size_t>(index) >= r->fds.size()) {
      r = std::unexpected(Error{"AcquireWrite: no descriptor in the reply"});
      return;
    }
    const int fd = r->fds[static_cast<std::size_t>(index)];
    r->fds.erase(r->fds.begin() + index);
    link->adopt_write_fd(path, fd, mtu);
  };
}

// A write command through the connection's write socket, asked for at the first write command
// (nothing through the bus daemon, no thread between the writer and the socket). nullopt: no
// socket for this characteristic, the caller writes through the bus.
asio::awaitable<std::optional<Result<void>>> write_command_by_socket(std::shared_ptr<Link> link,
                                                                     std::string path, Uuid uuid,
                                                                     Bytes value) {
  if (link->wants_write_socket(path, uuid)) {
    auto acquired = co_await link->bus().call(path, kCharIface, "AcquireWrite", empty_options(),
                                              kGattTimeoutMs, acquire_write_hook(link, path));
    if (!acquired) {
      kestovane_base::log::debug(kLogTarget, "AcquireWrite on {} refused ({}), using WriteValue",
                                 path, acquired.error().message);
      link->write_by_bus(path);
    }
  }
  auto socket = link->write_socket(path);
  if (!socket) co_return std::nullopt;
  const auto until = async::Clock::now() + std::chrono::milliseconds(kGattTimeoutMs);
  for (;;) {
    const int err = socket->send(value);
    if (err == 0) co_return Result<void>{};
    if ((err == EAGAIN || err == EWOULDBLOCK) && async::Clock::now() < until) {
      // bluetoothd has not taken the last ones yet.
      co_await async::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    link->drop_write_fd(path, socket.get());
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) co_return std::unexpected(not_connected());
    co_return std::unexpected(Error{std::string("write command: ") + std::strerror(err)});
  }
}

// ---- peripheral ------------------------------------------------------------------------------

class BluezPeripheral final : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<Link> link, std::string address)
      : link_(std::move(link)), address_(std::move(address)) {}

  std::string id() const override { return address_; }

  asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
    const std::string& path = link_->path();
    co_return link_->bus().with_table(
        [&](const ObjectTable& t, const auto&) -> Result<std::optional<PeripheralProperties>> {
          GVariant* p = props_of(t, path, kDeviceIface);
          if (!p) return std::unexpected(gone());
          auto address = prop_string(p, "Address");
          if (!address) return std::optional<PeripheralProperties>{};
          PeripheralProperties out;
          out.address = *address;
          out.local_name = prop_string(p, "Name");
          for (const auto& u : prop_strv(p, "UUIDs"))
            if (auto parsed = Uuid::parse(u)) out.services.push_back(*parsed);
          out.rssi = prop_int16(p, "RSSI");
          out.bonded = bonded(p);
          return std::optional<PeripheralProperties>(std::move(out));
        });
  }

  asio::awaitable<Result<bool>> is_connected() override {
    if (!link_->bus().bluez_present()) co_return false;
    auto c = link_->connected_now();
    if (c && *c) link_->mark_connected(false);
    co_return c.value_or(false);
  }

  asio::awaitable<Result<void>> connect() override {
    Bus& bus = link_->bus();
    if (auto c = link_->connected_now(); c && *c) {
      link_->mark_connected(false);
      co_return Result<void>{};
    }
    Result<Reply> r = std::unexpected(Error{});
    try {
      // No limit of the bus's own: the caller decides how long a connection may take.
      r = co_await bus.call(link_->path(), kDeviceIface, "Connect", nullptr, G_MAXINT);
    } catch (const boost::system::system_error&) {
      // Given up: bluetoothd would go on trying to connect on its own.
      bus.call_and_forget(link_->path(), kDeviceIface, "Disconnect", nullptr);
      throw;
    }
    if (!r) co_return std::unexpected(with_pairing_hint(r.error()));
    link_->mark_connected(true);
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> disconnect() override {
    // Only a link this client made is taken down; one the system holds stays.
    if (!link_->we_connected()) co_return Result<void>{};
    link_->forget_connection();
    auto r = co_await link_->bus().call(link_->path(), kDeviceIface, "Disconnect", nullptr,
                                        kAdapterTimeoutMs);
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> discover_services() override {
    Bus& bus = link_->bus();
    const std::string dev = link_->path();
    // Connect returns once ATT is up; the services are ready when ServicesResolved turns true
    // (it may be already).
    auto waited = co_await async::with_timeout(kResolveLimit, wait_resolved(bus, dev));
    if (!waited) co_return std::unexpected(Error{"services not resolved within 30 s"});
    const ResolveState st =
        bus.with_table([&](const ObjectTable& t, const auto&) { return resolve_state(t, dev); });
    if (st == ResolveState::Gone) co_return std::unexpected(gone());
    if (st == ResolveState::Down) co_return std::unexpected(not_connected());
    // The objects as they are now, not as the signals seen so far add up to.
    if (auto r = co_await bus.refresh(); !r) co_return std::unexpected(r.error());

    std::vector<Characteristic> chars;
    std::map<Uuid, std::string> paths;
    std::uint16_t mtu = 0;
    bus.with_table([&](const ObjectTable& t, const auto&) {
      const std::string prefix = dev + "/";
      for (const auto& [path, ifaces] : t) {
        if (!path.starts_with(prefix)) continue;
        auto c = ifaces.find(kCharIface);
        if (c == ifaces.end()) continue;
        auto uuid = Uuid::parse(prop_string(c->second.get(), "UUID").value_or(""));
        if (!uuid) continue;
        Uuid service{};
        if (auto s = prop_string(c->second.get(), "Service"))
          if (auto su =
                  Uuid::parse(prop_string(props_of(t, *s, kServiceIface), "UUID").value_or("")))
            service = *su;
        chars.push_back(
            Characteristic{*uuid, service, flag_bits(prop_strv(c->second.get(), "Flags"))});
        paths.emplace(*uuid, path);
        if (auto m = prop_uint16(c->second.get(), "MTU")) mtu = std::max(mtu, *m);
      }
      return 0;
    });
    link_->set_characteristics(std::move(chars), std::move(paths), mtu);
    link_->mark_connected(false);
    co_return Result<void>{};
  }

  std::vector<Characteristic> characteristics() const override { return link_->characteristics(); }

  asio::awaitable<Result<Bytes>> read(Characteristic ch) override {
    auto path = link_->path_of(ch.uuid);
    if (!path) co_return std::unexpected(not_found(ch.uuid));
    link_->begin_read(*path);
    auto r = co_await link_->bus().call(*path, kCharIface, "ReadValue", empty_options(),
                                        kGattTimeoutMs, read_hook(link_, *path));
    if (!r) co_return std::unexpected(with_pairing_hint(r.error()));
    auto value = bytes_reply(*r);
    if (!value) co_return std::unexpected(Error{"ReadValue: unexpected reply type"});
    co_return std::move(*value);
  }

  asio::awaitable<Result<void>> write(Characteristic ch, Bytes value, WriteType type) override {
    auto path = link_->path_of(ch.uuid);
    if (!path) co_return std::unexpected(not_found(ch.uuid));
    const bool command = type == WriteType::WithoutResponse;
    // A write command longer than the MTU allows is lost on the way; refuse it here.
    const std::size_t room = link_->mtu() > 3 ? link_->mtu() - 3u : 0u;
    if (command && value.size() > room) {
      co_return std::unexpected(Error{"a write without response carries at most " +
                                      std::to_string(room) + " bytes at this MTU, not " +
                                      std::to_string(value.size())});
    }
    if (command) {
      if (auto sent = co_await write_command_by_socket(link_, *path, ch.uuid, value))
        co_return std::move(*sent);
    }
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "type",
                          g_variant_new_string(command ? "command" : "request"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
    auto args = own(g_variant_new("(@ay@a{sv})", bytes, g_variant_builder_end(&opts)));
    auto r = co_await link_->bus().call(*path, kCharIface, "WriteValue", std::move(args),
                                        kGattTimeoutMs);
    if (!r) co_return std::unexpected(with_pairing_hint(r.error()));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> subscribe(Characteristic ch) override {
    auto path = link_->path_of(ch.uuid);
    if (!path) co_return std::unexpected(not_found(ch.uuid));
    auto link = link_;
    auto held = co_await link->subscription_lock().lock();
    if (link->subscribed(*path)) co_return Result<void>{};
    link->inbox();  // buffered from here on
    // A socket first: one record per notification, nothing through the bus daemon.
    auto acquired = co_await link->bus().call(*path, kCharIface, "AcquireNotify", empty_options(),
                                              kGattTimeoutMs, acquire_hook(link, *path, ch.uuid));
    if (acquired) {
      link->start_readers(co_await asio::this_coro::executor);
      co_return Result<void>{};
    }
    kestovane_base::log::debug(kLogTarget, "AcquireNotify on {} refused ({}), using StartNotify",
                               *path, acquired.error().message);
    // Signals of this characteristic count from before the call that starts them.
    link->add_signal_sub(*path, ch.uuid);
    auto started =
        co_await link->bus().call(*path, kCharIface, "StartNotify", nullptr, kGattTimeoutMs);
    // InProgress from our own connection: the session is ours already, being re-registered.
    if (!started && started.error().message.find("org.bluez.Error.InProgress") != 0) {
      link->remove_signal_sub(*path);
      co_return std::unexpected(with_pairing_hint(started.error()));
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> unsubscribe(Characteristic ch) override {
    auto path = link_->path_of(ch.uuid);
    if (!path) co_return std::unexpected(not_found(ch.uuid));
    auto link = link_;
    auto held = co_await link->subscription_lock().lock();
    const std::string p = *path;
    // Closing the socket ends an acquired subscription; bluetoothd notices on its own.
    link->drop_fd(p);
    if (link->subscribed(p)) {
      link->remove_signal_sub(p);
      auto r = co_await link->bus().call(p, kCharIface, "StopNotify", nullptr, kGattTimeoutMs);
      if (!r) co_return std::unexpected(r.error());
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::unique_ptr<NotificationStream>>> notifications() override {
    auto c = link_->connected_now();
    if (!c) co_return std::unexpected(gone());
    if (!*c) co_return std::unexpected(not_connected());
    co_return std::unique_ptr<NotificationStream>(std::make_unique<BluezStream>(link_->inbox(), link_));
  }

  std::uint16_t mtu() const override { return link_->mtu(); }

 private:
  std::shared_ptr<Link> link_;
  std::string address_;
};

// ---- adapter and manager ---------------------------------------------------------------------

class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<Bus> bus, std::shared_ptr<Links> links, std::string path)
      : bus_(std::move(bus)), links_(std::move(links)), path_(std::move(path)) {}
  ~BluezAdapter() override {
    // A search abandoned halfway must not leave the radio scanning.
    if (scanning_) bus_->call_and_forget(path_, kAdapterIface, "StopDiscovery", nullptr);
  }
  BluezAdapter(const BluezAdapter&) = delete;
  BluezAdapter& operator=(const BluezAdapter&) = delete;

  std::string name() const override { return path_.substr(path_.rfind('/') + 1); }

  asio::awaitable<Result<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override {
    if (!bus_->bluez_present()) {
      auto r = co_await bus_->refresh();
      if (!r) co_return std::unexpected(r.error());
    }
    struct Entry {
      bool bonded;
      bool known;
      std::uint64_t order;
      std::string path;
      std::string address;
    };
    auto entries = bus_->with_table([&](const ObjectTable& t, const auto& order) {
      std::vector<Entry> out;
      const std::string prefix = path_ + "/";
      for (const auto& [path, ifaces] : t) {
        if (!path.starts_with(prefix)) continue;
        auto d = ifaces.find(kDeviceIface);
        if (d == ifaces.end()) continue;
        auto o = order.find(path);
        const std::uint64_t seq = o == order.end() ? UINT64_MAX : o->second;
        const bool paired = bonded(d->second.get());
        out.push_back(
            Entry{paired, paired || seq < scan_mark_, seq, path,
                  prop_string(d->second.get(), "Address").value_or(address_from_path(path))});
      }
      return out;
    });
    // Bonded devices first, then the others known before this scan (merely cached by
    // bluetoothd), then in order of appearance.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.bonded != b.bonded) return a.bonded;
      if (a.known != b.known) return a.known;
      return a.order < b.order;
    });
    std::vector<std::shared_ptr<Peripheral>> out;
    for (auto& e : entries)
      out.push_back(std::make_shared<BluezPeripheral>(links_->get(bus_, e.path), e.address));
    co_return out;
  }

  asio::awaitable<Result<void>> start_scan(std::vector<Uuid> service_filter) override {
    if (auto r = co_await bus_->ensure_open(); !r) co_return std::unexpected(r.error());
    scan_mark_ = bus_->with_table([](const ObjectTable&, const auto& order) {
      std::uint64_t top = 0;
      for (const auto& [p, seq] : order) top = std::max(top, seq + 1);
      return top;
    });
    GVariantBuilder uuids;
    g_variant_builder_init(&uuids, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& u : service_filter) g_variant_builder_add(&uuids, "s", u.to_string().c_str());
    GVariantBuilder f;
    g_variant_builder_init(&f, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&f, "{sv}", "UUIDs", g_variant_builder_end(&uuids));
    g_variant_builder_add(&f, "{sv}", "Transport", g_variant_new_string("le"));
    auto filter = own(g_variant_new("(@a{sv})", g_variant_builder_end(&f)));
    auto set = co_await bus_->call(path_, kAdapterIface, "SetDiscoveryFilter", std::move(filter),
                                   kAdapterTimeoutMs);
    if (!set) co_return std::unexpected(set.error());
    auto started =
        co_await bus_->call(path_, kAdapterIface, "StartDiscovery", nullptr, kAdapterTimeoutMs);
    // InProgress: this connection already runs a discovery, which goes on.
    if (!started && started.error().message.find("org.bluez.Error.InProgress") != 0)
      co_return std::unexpected(started.error());
    scanning_ = true;
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> stop_scan() override {
    scanning_ = false;
    auto r = co_await bus_->call(path_, kAdapterIface, "StopDiscovery", nullptr, kAdapterTimeoutMs);
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Links> links_;
  std::string path_;
  bool scanning_ = false;
  std::uint64_t scan_mark_ = UINT64_MAX;  // devices that appeared before the scan are known
};

class BluezManager final : public Manager {
 public:
  explicit BluezManager(Options o)
      : bus_(new Bus(std::move(o.bus_address)),
             [](Bus* b) {
               // The last handle may go inside a callback of the GLib thread, which cannot
               // join itself.
               if (b->on_own_thread()) {
                 std::thread([b] { delete b; }).detach();
               } else {
                 delete b;
               }
             }),
        links_(std::make_shared<Links>()) {}

  asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    if (auto r = co_await bus_->refresh(); !r) co_return std::unexpected(r.error());
    auto paths = bus_->with_table([](const ObjectTable& t, const auto&) {
      std::vector<std::string> out;  // map order: hci0 before hci1
      for (const auto& [path, ifaces] : t)
        if (ifaces.contains(kAdapterIface)) out.push_back(path);
      return out;
    });
    std::vector<std::shared_ptr<Adapter>> out;
    for (auto& p : paths) out.push_back(std::make_shared<BluezAdapter>(bus_, links_, p));
    co_return out;
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Links> links_;
};

}  // namespace

bool available(const Options& options) {
  GError* e = nullptr;
  std::string addr;
  if (options.bus_address) {
    addr = *options.bus_address;
  } else {
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
    if (!a) {
      g_error_free(e);
      return false;
    }
    addr = a;
    g_free(a);
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      addr.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!c) {
    g_error_free(e);
    return false;
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", kBluez), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
  bool owned = false;
  if (r) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    owned = b != FALSE;
    g_variant_unref(r);
  } else {
    g_error_free(e);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

std::shared_ptr<Manager> make_manager(Options options) {
  return std::make_shared<BluezManager>(std::move(options));
}

}  // namespace kestovane_platform::ble::bluez
