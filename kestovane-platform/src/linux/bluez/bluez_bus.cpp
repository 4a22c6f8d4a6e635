/*
 * Talks D-Bus to bluetoothd on behalf of Asio coroutines and mirrors its objects in memory. A
 * request goes through invoke() to the GLib thread, which alone touches conn_, and its outcome
 * comes back through a CallOp that wakes the parked caller. Signals flow the other way:
 * on_signal() edits table_ and order_ under m_, then changed() wakes waiters and runs listeners
 * with m_ released. call() does not connect by itself, so ensure_open() has to succeed first;
 * refresh() does both. The destructor cancels the calls in flight and waits for them before it
 * ends the thread.
 */
#include "bluez_bus.hpp"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <future>

#include "kestovane_base/async_runtime.hpp"
#include "kestovane_base/async_time.hpp"
#include "kestovane_base/log.hpp"

namespace kestovane_platform::ble::bluez::detail {

namespace async = kestovane_base::async;
namespace adetail = kestovane_base::async::detail;

namespace {
constexpr std::string_view kLogTarget = "kestovane_platform::ble";
}

// ---- values ----------------------------------------------------------------------------------

std::optional<std::string> prop_string(GVariant* asv, const char* key) {
  if (!asv) return std::nullopt;
  Variant v = own(g_variant_lookup_value(asv, key, G_VARIANT_TYPE_STRING));
  // D-Bus strings and object paths are distinct GVariant types, so a property that refers to
  // another object is missed by the first lookup and found by this one. g_variant_get_string()
  // accepts both.
  if (!v) v = own(g_variant_lookup_value(asv, key, G_VARIANT_TYPE_OBJECT_PATH));
  if (!v) return std::nullopt;
  return std::string(g_variant_get_string(v.get(), nullptr));
}

std::optional<bool> prop_bool(GVariant* asv, const char* key) {
  if (!asv) return std::nullopt;
  Variant v = own(g_variant_lookup_value(asv, key, G_VARIANT_TYPE_BOOLEAN));
  if (!v) return std::nullopt;
  return g_variant_get_boolean(v.get()) != FALSE;
}

std::optional<std::int16_t> prop_int16(GVariant* asv, const char* key) {
  if (!asv) return std::nullopt;
  Variant v = own(g_variant_lookup_value(asv, key, G_VARIANT_TYPE_INT16));
  if (!v) return std::nullopt;
  return g_variant_get_int16(v.get());
}

std::optional<std::uint16_t> prop_uint16(GVariant* asv, const char* key) {
  if (!asv) return std::nullopt;
  Variant v = own(g_variant_lookup_value(asv, key, G_VARIANT_TYPE_UINT16));
  if (!v) return std::nullopt;
  return g_variant_get_uint16(v.get());
}

// Unlike the optional-returning lookups, this gives an empty list both for a missing key and for a
// present but empty array.
std::vector<std::string> prop_strv(GVariant* asv, const char* key) {
  std::vector<std::string> out;
  if (!asv) return out;
  Variant v = own(g_variant_lookup_value(asv, key, G_VARIANT_TYPE_STRING_ARRAY));
  if (!v) return out;
  gsize n = 0;
  const gchar** s = g_variant_get_strv(v.get(), &n);
  for (gsize i = 0; i < n; ++i) out.emplace_back(s[i]);
  // Frees only the pointer array: the strings belong to `v` and have been copied by now.
  g_free(s);
  return out;
}

std::optional<std::vector<std::uint8_t>> prop_bytes(GVariant* asv, const char* key) {
  if (!asv) return std::nullopt;
  Variant v = own(g_variant_lookup_value(asv, key, G_VARIANT_TYPE_BYTESTRING));
  if (!v) return std::nullopt;
  gsize n = 0;
  // For an empty array the pointer may be null with n == 0, which is still a valid range. The
  // result is then a present, empty vector, distinct from nullopt for a missing key.
  const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(v.get(), &n, 1));
  return std::vector<std::uint8_t>(p, p + n);
}

// Consumes `e`. The remote name has to be read before the strip, which removes it from the
// message: "GDBus.Error:org.bluez.Error.Failed: Not connected" gives the name
// org.bluez.Error.Failed and leaves "Not connected". Local errors get a short label, or else their
// error domain as the name.
Error error_from(GError* e) {
  std::string name;
  if (g_dbus_error_is_remote_error(e)) {
    gchar* n = g_dbus_error_get_remote_error(e);
    name = n ? n : "";
    g_free(n);
    g_dbus_error_strip_remote_error(e);
  } else if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    name = "cancelled";
  } else if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    name = "timed out";
  } else if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
    name = "connection closed";
  } else {
    name = g_quark_to_string(e->domain);
  }
  std::string text = name + ": " + (e->message ? e->message : "");
  g_error_free(e);
  return Error{std::move(text)};
}

// Descriptors already held are closed before the new ones replace them, or they would leak. The
// self-check keeps an assignment to itself from closing the descriptors it is meant to keep.
Reply& Reply::operator=(Reply&& o) noexcept {
  if (this != &o) {
    for (int fd : fds) ::close(fd);
    body = std::move(o.body);
    fds = std::move(o.fds);
  }
  return *this;
}

Reply::~Reply() {
  for (int fd : fds) ::close(fd);
}

// ---- calls ------------------------------------------------------------------------------------

// One call in flight: the GLib thread fills `result`, the awaiting coroutine parks on `list`.
struct Bus::CallOp {
  // Guards `list` and `result`, which the GLib thread and the awaiting coroutine both use.
  std::mutex m;
  adetail::WaitList list;
  std::optional<Result<Reply>> result;
  GCancellable* cancel = g_cancellable_new();
  // Runs even when the caller has given up, since finish() is still reached then; whatever it
  // captures must live until the call has ended.
  std::function<void(Result<Reply>&)> on_reply;
  // While a test clock runs, a call in flight counts as work of the caller's runtime, so test
  // time does not jump ahead of the bus.
  async::Runtime* counted = nullptr;
  ~CallOp() { g_object_unref(cancel); }

  void finish(Result<Reply> r) {
    // Runs before `result` is stored, so the hook can still rewrite the outcome the caller will
    // see, and its effects are in place before the caller wakes.
    if (on_reply) on_reply(r);
    std::deque<adetail::WaiterPtr> ws;
    {
      std::lock_guard lk(m);
      result.emplace(std::move(r));
      ws = list.take_all();
    }
    adetail::complete_all(std::move(ws));
    // Comes after the waiters are completed; dropping the count sooner could let the runtime look
    // idle while the caller's wake-up was still to come.
    if (counted) adetail::blocking_finished(counted);
  }
};

// Only starts the thread; the connection is opened later by ensure_open(). The context and loop
// are created first because the new thread uses them at once.
Bus::Bus(std::optional<std::string> address) : address_(std::move(address)) {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  thread_ = std::thread([this] {
    // Named, so that profiles and per-thread CPU figures can tell it apart.
    pthread_setname_np(pthread_self(), "kv-bluez");
    // GDBus delivers signals and replies to the context that is the thread default where the
    // subscription or call was made. Without this push they would go to the global default context
    // instead of ctx_.
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
}

// Must run on a thread other than the GLib one, because a thread cannot join itself.
Bus::~Bus() {
  std::promise<void> done;
  // The GLib thread is inside this function, so its loop cannot dispatch the cancelled replies;
  // the nested iterations do that until outstanding_ reaches 0. Capturing `done` by reference
  // works because the destructor waits for it below.
  invoke([this, &done] {
    // Calls still in flight end as cancelled before the context goes.
    for (auto& w : pending_)
      if (auto op = w.lock()) g_cancellable_cancel(op->cancel);
    while (outstanding_ > 0) g_main_context_iteration(ctx_, TRUE);
    // Closed only after the last reply callback has run.
    close_on_glib();
    g_main_loop_quit(loop_);
    done.set_value();
  });
  done.get_future().wait();
  thread_.join();
  // Sources still attached (fd watches of links that outlived nothing) go with the context.
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void Bus::invoke(std::function<void()> f) {
  // Lives on the heap because GLib carries it as a bare pointer; the destroy notify deletes it
  // after the run. From another thread invoke() returns before `f` has run, so captures by
  // reference need a caller that waits.
  auto* p = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      ctx_, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

boost::asio::awaitable<Result<Reply>> Bus::call(std::string path, std::string iface,
                                                std::string method, Variant args, int timeout_ms,
                                                std::function<void(Result<Reply>&)> on_reply) {
  auto op = std::make_shared<CallOp>();
  op->on_reply = std::move(on_reply);
  if (async::Clock::is_test_mode()) {
    // Set before start_call(), since finish() reads it on the GLib thread without a lock. Each
    // started count is matched in finish(), which also runs for a missing connection and for a
    // cancelled call.
    op->counted = async::Runtime::current();
    if (op->counted) adetail::blocking_started(op->counted);
  }
  start_call(op, std::move(path), std::move(iface), std::move(method), std::move(args), timeout_ms);
  try {
    // The predicate covers a reply that arrives before the coroutine has parked.
    co_await adetail::park(op->m, op->list, [&] { return op->result.has_value(); });
  } catch (const boost::system::system_error&) {
    // The caller gave up: so does the bus (the reply, if any, is dropped).
    g_cancellable_cancel(op->cancel);
    throw;
  }
  co_return std::move(*op->result);
}

void Bus::start_call(std::shared_ptr<CallOp> op, std::string path, std::string iface,
                     std::string method, Variant args, int timeout_ms) {
  auto* a = args.release();
  invoke([this, op, path = std::move(path), iface = std::move(iface), method = std::move(method), a,
          timeout_ms] {
    Variant held(a);
    // Checked here and not in call(), because conn_ may only be read on the GLib thread.
    if (!conn_ || g_dbus_connection_is_closed(conn_)) {
      op->finish(
          std::unexpected(Error{"org.freedesktop.DBus.Error.Disconnected: not connected "
                                "to the system bus"}));
      return;
    }
    // Counts only calls that have a GDBus callback to come; the early return above never gets
    // here, so the destructor does not wait for it.
    ++outstanding_;
    pending_.push_back(op);
    struct Ref {
      std::shared_ptr<CallOp> op;
      Bus* bus;
    };
    // Passed through GDBus as a bare pointer and freed by the callback's unique_ptr. It also keeps
    // the CallOp alive when the awaiting coroutine has gone.
    auto* ref = new Ref{op, this};
    // No reply type is given, so GDBus accepts any body and the caller has to check it, as
    // refresh() does. NO_AUTO_START keeps a call from launching bluetoothd.
    g_dbus_connection_call_with_unix_fd_list(
        conn_, kBluez, path.c_str(), iface.c_str(), method.c_str(), held.release(), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, op->cancel,
        [](GObject* src, GAsyncResult* res, gpointer d) {
          std::unique_ptr<Ref> ref(static_cast<Ref*>(d));
          GError* e = nullptr;
          GUnixFDList* fdl = nullptr;
          GVariant* v = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(src),
                                                                        &fdl, res, &e);
          Result<Reply> r;
          if (!v) {
            r = std::unexpected(error_from(e));
          } else {
            Reply rep;
            rep.body = own(v);
            if (fdl) {
              gint n = 0;
              // Stealing moves the descriptors out of the list, so unreferencing the list does not
              // close them; from here the Reply owns them.
              gint* fds = g_unix_fd_list_steal_fds(fdl, &n);
              rep.fds.assign(fds, fds + n);
              g_free(fds);
              g_object_unref(fdl);
            }
            r = std::move(rep);
          }
          ref->op->finish(std::move(r));
          // The Bus outlives every call: its destructor waits for them.
          Bus* bus = ref->bus;
          CallOp* done = ref->op.get();
          --bus->outstanding_;
          // Drops this call's entry along with any whose CallOp has already been destroyed.
          std::erase_if(bus->pending_, [done](const std::weak_ptr<CallOp>& w) {
            auto p = w.lock();
            return !p || p.get() == done;
          });
        },
        ref);
  });
}

// Has no callback and is not counted in outstanding_, so failures go unreported and the destructor
// does not wait for it. Without an open connection the call is dropped silently.
void Bus::call_and_forget(std::string path, std::string iface, std::string method, Variant args) {
  auto* a = args.release();
  invoke([this, path = std::move(path), iface = std::move(iface), method = std::move(method), a] {
    Variant held(a);
    if (!conn_ || g_dbus_connection_is_closed(conn_)) return;
    g_dbus_connection_call(conn_, kBluez, path.c_str(), iface.c_str(), method.c_str(),
                           held.release(), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                           nullptr, nullptr);
  });
}

// ---- the connection ------------------------------------------------------------------------

boost::asio::awaitable<Result<void>> Bus::ensure_open() {
  // The CallOp serves here only as a slot for one result, an empty Reply meaning success. Openings
  // queue on the GLib thread, so a second caller finds the connection made by the first. A caller
  // that gives up does not stop the opening.
  auto op = std::make_shared<CallOp>();
  invoke([this, op] {
    auto r = open_on_glib();
    if (r) {
      op->finish(Reply{});
    } else {
      op->finish(std::unexpected(r.error()));
    }
  });
  co_await adetail::park(op->m, op->list, [&] { return op->result.has_value(); });
  if (!*op->result) co_return std::unexpected(op->result->error());
  co_return Result<void>{};
}

// Blocks the GLib thread while it connects, so no signal or reply is dispatched meanwhile.
Result<void> Bus::open_on_glib() {
  if (conn_ && !g_dbus_connection_is_closed(conn_)) return {};
  // A connection that was closed remotely is still held in conn_; its subscriptions and reference
  // must go before the pointer is overwritten.
  close_on_glib();
  GError* e = nullptr;
  std::string addr;
  if (address_) {
    addr = *address_;
  } else {
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
    if (!a) return std::unexpected(error_from(e));
    addr = a;
    g_free(a);
  }
  // A private connection: ours to close, and its loss never ends the process.
  conn_ = g_dbus_connection_new_for_address_sync(
      addr.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!conn_) return std::unexpected(error_from(e));
  g_dbus_connection_set_exit_on_close(conn_, FALSE);
  closed_handler_ = g_signal_connect(conn_, "closed", G_CALLBACK(&Bus::on_closed), this);
  // A null member takes in both InterfacesAdded and InterfacesRemoved, and a null path covers all
  // objects. Subscribing before refresh() asks for the full list means no change falls between the
  // two.
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      conn_, kBluez, "org.freedesktop.DBus.ObjectManager", nullptr, nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_signal, this, nullptr));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      conn_, kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_signal, this, nullptr));
  // The watch reports the current owner through its callbacks later, so bluez_present() can still
  // be false right after ensure_open() succeeds.
  name_watch_ =
      g_bus_watch_name_on_connection(conn_, kBluez, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &Bus::on_name_appeared, &Bus::on_name_vanished, this, nullptr);
  {
    std::lock_guard lk(m_);
    open_ = true;
  }
  return {};
}

// Does nothing without a connection. The ids are reset to 0 so that a later open and close does
// not act on stale ones.
void Bus::close_on_glib() {
  if (!conn_) return;
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(conn_, id);
  subscriptions_.clear();
  if (name_watch_) g_bus_unwatch_name(name_watch_);
  name_watch_ = 0;
  // Disconnected before the close, so that closing on our side does not run on_closed().
  if (closed_handler_) g_signal_handler_disconnect(conn_, closed_handler_);
  closed_handler_ = 0;
  g_dbus_connection_close(conn_, nullptr, nullptr, nullptr);
  g_object_unref(conn_);
  conn_ = nullptr;
}

void Bus::on_closed(GDBusConnection*, gboolean, GError*, gpointer self_) {
  auto* self = static_cast<Bus*>(self_);
  kestovane_base::log::warn(kLogTarget, "the system bus connection closed");
  {
    std::lock_guard lk(self->m_);
    self->open_ = false;
    self->present_ = false;
    self->table_.clear();
  }
  // Called after the lock's scope ends, since changed() locks m_ itself and the mutex is not
  // recursive. The other callers keep to the same order.
  self->changed();
}

void Bus::on_name_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self_) {
  auto* self = static_cast<Bus*>(self_);
  {
    std::lock_guard lk(self->m_);
    self->present_ = true;
  }
  self->changed();
}

void Bus::on_name_vanished(GDBusConnection*, const gchar*, gpointer self_) {
  auto* self = static_cast<Bus*>(self_);
  bool was = false;
  {
    std::lock_guard lk(self->m_);
    // A watch also reports "vanished" when the name had no owner to begin with; the warning is
    // kept for when there was something to lose.
    was = self->present_ || !self->table_.empty();
    self->present_ = false;
    // bluetoothd took its objects with it.
    self->table_.clear();
  }
  if (was) kestovane_base::log::warn(kLogTarget, "bluetoothd left the bus");
  self->changed();
}

bool Bus::bluez_present() const {
  std::lock_guard lk(m_);
  return present_ && open_;
}

// ---- the object table ----------------------------------------------------------------------

namespace {

// Replaces the properties of each interface named in `ifaces` and leaves the object's other
// interfaces alone. The caller holds the lock of the table.
void add_interfaces(ObjectTable& table, const std::string& path, GVariant* ifaces) {
  if (!g_variant_is_of_type(ifaces, G_VARIANT_TYPE("a{sa{sv}}"))) return;
  GVariantIter it;
  g_variant_iter_init(&it, ifaces);
  const gchar* iface = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&it, "{&s@a{sv}}", &iface, &props)) table[path][iface] = own(props);
}

// Merges a PropertiesChanged into the cached a{sv}.
Variant merged(GVariant* old, GVariant* changed, const std::vector<std::string>& invalidated) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  GVariantIter it;
  const gchar* k = nullptr;
  GVariant* val = nullptr;
  g_variant_iter_init(&it, old);
  // Keeps the old entries that are neither changed nor invalidated. With old {Connected: false,
  // RSSI: -60, Name: "x"}, changed {Connected: true} and RSSI invalidated, only Name passes here
  // and the second loop adds Connected: true. A key in both lists keeps its changed value.
  while (g_variant_iter_next(&it, "{&sv}", &k, &val)) {
    Variant held(val);
    const bool replaced = own(g_variant_lookup_value(changed, k, nullptr)) != nullptr;
    const bool gone = std::find(invalidated.begin(), invalidated.end(), k) != invalidated.end();
    if (!replaced && !gone) g_variant_builder_add(&b, "{sv}", k, val);
  }
  g_variant_iter_init(&it, changed);
  while (g_variant_iter_next(&it, "{&sv}", &k, &val)) {
    Variant held(val);
    g_variant_builder_add(&b, "{sv}", k, val);
  }
  return own(g_variant_builder_end(&b));
}

}  // namespace

void Bus::replace_table(GVariant* managed) {
  {
    std::lock_guard lk(m_);
    table_.clear();
    GVariantIter it;
    g_variant_iter_init(&it, managed);
    const gchar* path = nullptr;
    GVariant* ifaces = nullptr;
    while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &ifaces)) {
      Variant held(ifaces);
      add_interfaces(table_, path, ifaces);
    }
    // Paths already in order_ keep their number, and new devices are numbered in path order: with
    // next_order_ at 3, two new ones get 3 and 4. Nothing is removed from order_ here, so it can
    // hold paths that table_ lacks.
    for (const auto& [path, ifaces] : table_)
      if (ifaces.contains(kDeviceIface) && !order_.contains(path)) order_[path] = next_order_++;
  }
  changed();
}

boost::asio::awaitable<Result<void>> Bus::refresh() {
  if (auto opened = co_await ensure_open(); !opened) co_return std::unexpected(opened.error());
  auto r =
      co_await call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr, 10000,
                    [this](Result<Reply>& r) {
                      // On a failed call the table stays as it was.
                      if (!r) return;
                      GVariant* body = r->body.get();
                      if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) {
                        // The message is built before the assignment destroys the body it reads
                        // from. Storing the error in `r` is what makes refresh() report it.
                        r = std::unexpected(Error{"GetManagedObjects: unexpected reply type " +
                                                  std::string(g_variant_get_type_string(body))});
                        return;
                      }
                      Variant all = own(g_variant_get_child_value(body, 0));
                      replace_table(all.get());
                    });
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

void Bus::on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface,
                    const gchar* member, GVariant* params, gpointer self_) {
  auto* self = static_cast<Bus*>(self_);
  const std::string_view m = member;
  std::optional<std::pair<std::string, std::vector<std::uint8_t>>> value;
  {
    std::lock_guard lk(self->m_);
    if (m == "InterfacesAdded" && g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
      const gchar* p = nullptr;
      GVariant* ifaces = nullptr;
      g_variant_get(params, "(&o@a{sa{sv}})", &p, &ifaces);
      Variant held(ifaces);
      add_interfaces(self->table_, p, ifaces);
      if (self->table_[p].contains(kDeviceIface) && !self->order_.contains(p))
        self->order_[p] = self->next_order_++;
    } else if (m == "InterfacesRemoved" && g_variant_is_of_type(params, G_VARIANT_TYPE("(oas)"))) {
      const gchar* p = nullptr;
      GVariantIter* it = nullptr;
      g_variant_get(params, "(&oas)", &p, &it);
      auto t = self->table_.find(p);
      const gchar* s = nullptr;
      while (g_variant_iter_loop(it, "&s", &s))
        if (t != self->table_.end()) t->second.erase(s);
      g_variant_iter_free(it);
      // A device that loses its Device1 interface gives up its number, and gets a new, higher one
      // if it is added again. This must precede the erase below, which invalidates `t`.
      if (t != self->table_.end() && (t->second.empty() || !t->second.contains(kDeviceIface)))
        self->order_.erase(p);
      if (t != self->table_.end() && t->second.empty()) self->table_.erase(t);
    } else if (m == "PropertiesChanged" &&
               std::strcmp(iface, "org.freedesktop.DBus.Properties") == 0 &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
      const gchar* i = nullptr;
      GVariant* changed = nullptr;
      GVariantIter* inv = nullptr;
      g_variant_get(params, "(&s@a{sv}as)", &i, &changed, &inv);
      Variant held(changed);
      std::vector<std::string> invalidated;
      const gchar* s = nullptr;
      while (g_variant_iter_loop(inv, "&s", &s)) invalidated.emplace_back(s);
      g_variant_iter_free(inv);
      // Updates only interfaces already in the table; an entry created here would hold just the
      // changed keys and pass for a complete one.
      auto t = self->table_.find(path);
      if (t != self->table_.end()) {
        auto entry = t->second.find(i);
        if (entry != t->second.end())
          entry->second = merged(entry->second.get(), changed, invalidated);
      }
      // Taken from the signal itself, so the value is passed on even if the object is not in the
      // table, and repeated equal values each count. An empty array is passed on too.
      if (std::strcmp(i, kCharIface) == 0) {
        if (auto v = prop_bytes(changed, "Value")) value.emplace(path, std::move(*v));
      }
    } else {
      // Other signals, or ones with an unexpected signature, change nothing and so wake nobody.
      return;
    }
  }
  if (value) {
    std::vector<ValueListener> ls;
    {
      // Copies the callbacks so that they run with m_ released and may use with_table() or add and
      // remove listeners. Value listeners run before the change listeners that changed() calls.
      std::lock_guard lk(self->m_);
      for (auto& [id, l] : self->listeners_) ls.push_back(l.second);
    }
    for (auto& l : ls)
      if (l) l(value->first, value->second);
  }
  self->changed();
}

void Bus::changed() {
  std::deque<adetail::WaiterPtr> ws;
  std::vector<ChangeListener> ls;
  {
    std::lock_guard lk(m_);
    // Takes every waiter off the list; one whose condition does not hold yet parks again from
    // wait_until().
    ws = waiters_.take_all();
    for (auto& [id, l] : listeners_) ls.push_back(l.first);
  }
  adetail::complete_all(std::move(ws));
  for (auto& l : ls)
    if (l) l();
}

// Either callback may be empty and is then skipped. Ids start at 1, so 0 is never handed out.
std::uint64_t Bus::add_listener(ChangeListener on_change, ValueListener on_value) {
  std::lock_guard lk(m_);
  const auto id = next_listener_++;
  listeners_[id] = {std::move(on_change), std::move(on_value)};
  return id;
}

// A notification that has already copied its callbacks can still run the removed ones after this
// returns.
void Bus::remove_listener(std::uint64_t id) {
  std::lock_guard lk(m_);
  listeners_.erase(id);
}

// ---- descriptors ---------------------------------------------------------------------------

guint Bus::watch_fd(int fd, std::function<bool(GIOCondition)> on_ready) {
  // The source does not own `fd`: it must stay open until the watch is gone.
  GSource* src = g_unix_fd_source_new(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
  auto* f = new std::function<bool(GIOCondition)>(std::move(on_ready));
  GUnixFDSourceFunc fn = [](gint, GIOCondition cond, gpointer d) -> gboolean {
    return (*static_cast<std::function<bool(GIOCondition)>*>(d))(cond) ? G_SOURCE_CONTINUE
                                                                       : G_SOURCE_REMOVE;
  };
  g_source_set_callback(src, G_SOURCE_FUNC(fn), f, [](gpointer d) {
    delete static_cast<std::function<bool(GIOCondition)>*>(d);
  });
  const guint id = g_source_attach(src, ctx_);
  // The context holds its own reference from the attach on, so ours can go.
  g_source_unref(src);
  return id;
}

void Bus::unwatch_fd(guint source) {
  if (source == 0) return;
  // The lookup finds nothing when on_ready has already dropped the watch by returning false.
  // Destroying the source also frees its stored callback.
  if (GSource* s = g_main_context_find_source_by_id(ctx_, source)) g_source_destroy(s);
}

}  // namespace kestovane_platform::ble::bluez::detail
