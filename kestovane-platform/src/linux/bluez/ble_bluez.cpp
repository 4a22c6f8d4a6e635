// The BlueZ back end: kestovane_platform::ble over bluetoothd's D-Bus objects.
//
// One Bus per manager (bluez_bus.hpp); every peripheral handle of one device shares that
// device's Link (bluez_link.hpp), which holds what this client has of the connection: its
// notification buffer (bluez_inbox.hpp), the acquired sockets and StartNotify sessions, and
// whether this client brought the link up itself. Here: the peripheral, adapter and manager.

#include "kestovane_platform/bluez/ble_bluez.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "bluez_bus.hpp"
#include "bluez_link.hpp"
#include "kestovane_base/async_channel.hpp"
#include "kestovane_base/async_time.hpp"
#include "kestovane_base/log.hpp"

namespace kestovane_platform::ble::bluez {

using namespace detail;

namespace {

constexpr std::string_view kLogTarget = "kestovane_platform::ble";
constexpr int kGattTimeoutMs = 35000;     // ATT's own limit is 30 s
constexpr int kAdapterTimeoutMs = 10000;  // adapter calls answer at once
constexpr auto kResolveLimit = std::chrono::seconds(30);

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
