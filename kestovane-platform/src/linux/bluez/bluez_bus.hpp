// The GDBus side of the BlueZ back end: one GLib thread with a private main context, one
// private connection to the bus, the table of bluetoothd's objects kept current from its
// signals, and method calls awaitable from Asio coroutines.
//
// Every GDBus call and subscription is made on the GLib thread, so that their callbacks run
// there and nowhere else. The object table is updated on that thread in bus order (a
// GetManagedObjects reply replaces it there, between the signals before and after it), and
// readers on the Asio side take what they need under its lock.
#pragma once

#include <gio/gio.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestovane_base/async_detail.hpp"
#include "kestovane_platform/ble.hpp"

namespace kestovane_platform::ble::bluez::detail {

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Sinks a floating reference, adopts a full one.
inline Variant own(GVariant* v) {
  if (v && g_variant_is_floating(v)) g_variant_ref_sink(v);
  return Variant(v);
}

// Typed lookups in an a{sv}: a value of another type counts as absent.
std::optional<std::string> prop_string(GVariant* asv, const char* key);
std::optional<bool> prop_bool(GVariant* asv, const char* key);
std::optional<std::int16_t> prop_int16(GVariant* asv, const char* key);
std::optional<std::uint16_t> prop_uint16(GVariant* asv, const char* key);
std::vector<std::string> prop_strv(GVariant* asv, const char* key);
std::optional<std::vector<std::uint8_t>> prop_bytes(GVariant* asv, const char* key);

// A D-Bus failure: "org.bluez.Error.Failed: Not connected".
Error error_from(GError* e);

struct Reply {
  Variant body;
  std::vector<int> fds;  // owned by whoever takes them; closed with the reply otherwise
  Reply() = default;
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();
};

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kServiceIface = "org.bluez.GattService1";
inline constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";

// path -> interface -> a{sv}
using ObjectTable = std::map<std::string, std::map<std::string, Variant>>;

class Bus {
 public:
  explicit Bus(std::optional<std::string> address);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  bool on_own_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `f` on the GLib thread (inline when already there).
  void invoke(std::function<void()> f);

  // Opens the connection when there is none (or it was closed): subscribes to bluetoothd's
  // signals and watches its name.
  boost::asio::awaitable<Result<void>> ensure_open();

  // One method call on org.bluez. `on_reply` runs on the GLib thread with the outcome before
  // the caller resumes (for what must happen in bus order). Cancelling the awaiting
  // coroutine cancels the call. `timeout_ms` G_MAXINT: no limit of GDBus's own.
  boost::asio::awaitable<Result<Reply>> call(std::string path, std::string iface,
                                             std::string method, Variant args, int timeout_ms,
                                             std::function<void(Result<Reply>&)> on_reply = {});
  // A call nobody waits for (releases on the way out).
  void call_and_forget(std::string path, std::string iface, std::string method, Variant args);

  // GetManagedObjects; its reply replaces the table in bus order.
  boost::asio::awaitable<Result<void>> refresh();

  // Reads the table under its lock.
  template <class F>
  auto with_table(F f) const {
    std::lock_guard lk(m_);
    return f(table_, order_);
  }
  bool bluez_present() const;

  // Parks until `ready()` (evaluated under the table's lock at first and after each change)
  // holds. Every change wakes every waiter, whatever it changed, so each wake looks again.
  template <class Ready>
  boost::asio::awaitable<void> wait_until(Ready ready) {
    for (;;) {
      bool held = false;
      co_await kestovane_base::async::detail::park(m_, waiters_,
                                                   [&] { return held = ready(table_); });
      if (held) co_return;
    }
  }

  // Called on the GLib thread after every change of the table (outside its lock), and with
  // each Value of a characteristic's PropertiesChanged.
  using ChangeListener = std::function<void()>;
  using ValueListener = std::function<void(const std::string& path, std::vector<std::uint8_t>)>;
  std::uint64_t add_listener(ChangeListener on_change, ValueListener on_value);
  void remove_listener(std::uint64_t id);

  // Attaches a watch for `fd` to the GLib context; `on_ready` runs there when it is readable or
  // hung up and returns false to drop the watch. Returns the source id (on the GLib thread).
  guint watch_fd(int fd, std::function<bool(GIOCondition)> on_ready);
  void unwatch_fd(guint source);

 private:
  struct CallOp;
  static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface,
                        const gchar* member, GVariant* params, gpointer self);
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self);
  static void on_name_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_name_vanished(GDBusConnection*, const gchar*, gpointer self);
  Result<void> open_on_glib();
  void close_on_glib();
  void changed();  // wakes waiters and tells listeners; on the GLib thread, lock not held
  void replace_table(GVariant* managed);
  void start_call(std::shared_ptr<CallOp> op, std::string path, std::string iface,
                  std::string method, Variant args, int timeout_ms);

  std::optional<std::string> address_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;

  // GLib thread only.
  GDBusConnection* conn_ = nullptr;
  std::vector<guint> subscriptions_;
  guint name_watch_ = 0;
  gulong closed_handler_ = 0;
  std::size_t outstanding_ = 0;
  std::vector<std::weak_ptr<CallOp>> pending_;

  mutable std::mutex m_;
  ObjectTable table_;
  std::map<std::string, std::uint64_t> order_;  // device path -> when it first appeared
  std::uint64_t next_order_ = 0;
  bool present_ = false;
  bool open_ = false;
  kestovane_base::async::detail::WaitList waiters_;
  std::map<std::uint64_t, std::pair<ChangeListener, ValueListener>> listeners_;
  std::uint64_t next_listener_ = 1;
};

}  // namespace kestovane_platform::ble::bluez::detail
