/*
 * Gives tests a private message bus, a Python script answering as org.bluez on it, and a control
 * connection to steer that script. start() brings up the bus, reads its address from the daemon's
 * output, connects, and then runs the script against the same address, waiting for a first line
 * from each child. The methods that steer or question the script go through call(), which sends
 * one blocking request and yields the reply or an error text. Both processes, the directory and
 * the connection belong to the object and end with it.
 */
#include "kestovane_platform/bluez/bluez_test.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "kestovane_base/process.hpp"
#include "test_process.hpp"

#ifndef KESTOVANE_BLUEZ_STANDIN
#error "KESTOVANE_BLUEZ_STANDIN must name the stand-in script"
#endif

namespace kestovane_platform::ble::bluez {

namespace {

namespace process = kestovane_base::process;

using test_process::stop_process;

// The first line `fd` carries, waiting at most `limit`; the descriptor is closed.
std::expected<std::string, std::string> first_line(int fd, pid_t pid,
                                                   std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Whole milliseconds only: 0.9 ms left becomes 0 and ends the wait. A negative count must not
    // reach poll(), which would take it as no limit at all.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    // One byte per poll(), so a line that arrives in pieces cannot block the read past the limit.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes only when no process holds the write end, so the caller has to close its
    // own copy first. A line begun but not finished is dropped.
    if (n <= 0) {
      ::close(fd);
      return std::unexpected("process " + std::to_string(pid) + " ended before it was ready");
    }
    if (c == '\n') {
      ::close(fd);
      return line;
    }
    line += c;
  }
  ::close(fd);
  return std::unexpected("process " + std::to_string(pid) + " not ready in time");
}

// Takes over `e` and frees it, so the message is copied out first; null is accepted.
std::string gerror_text(GError* e) {
  std::string t = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return t;
}

}  // namespace

std::expected<std::unique_ptr<BluezStandin>, std::string> BluezStandin::start(
    const std::vector<std::string>& options) {
  // Made before anything is started, so that each early return below runs the destructor, which
  // stops the children and removes the directory known by then.
  std::unique_ptr<BluezStandin> s(new BluezStandin());
  char templ[] = "/tmp/kestovane-bluez-XXXXXX";
  if (!::mkdtemp(templ)) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  s->dir_ = templ;

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe2 failed"));
  // --nofork keeps the daemon in the process just spawned, so its pid is the one to stop later;
  // --print-address=1 writes the address to standard output, here the pipe.
  auto bus = process::spawn("/usr/bin/dbus-daemon",
                            {"--session", "--nofork", "--print-address=1",
                             "--address=unix:path=" + (s->dir_ / "bus").string()},
                            {.out = out[1]});
  ::close(out[1]);
  if (!bus) {
    ::close(out[0]);
    return std::unexpected("dbus-daemon: " + bus.error().message());
  }
  s->bus_pid_ = *bus;
  auto addr = first_line(out[0], *bus, std::chrono::seconds(10));
  if (!addr) return std::unexpected("dbus-daemon: " + addr.error());
  s->address_ = *addr;

  GError* e = nullptr;
  auto* conn = g_dbus_connection_new_for_address_sync(
      s->address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!conn) return std::unexpected("control connection: " + gerror_text(e));
  // Otherwise GDBus would end the test process itself when the bus goes away.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  s->control_ = conn;
  if (auto r = s->start_script(options); !r) return std::unexpected(r.error());
  return s;
}

std::expected<void, std::string> BluezStandin::start_script(
    const std::vector<std::string>& options) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe2 failed"));
  std::vector<std::string> args{KESTOVANE_BLUEZ_STANDIN};
  args.insert(args.end(), options.begin(), options.end());
  // The variable makes the private bus the script's system bus, so the machine's own is left
  // alone.
  auto pid =
      process::spawn("/usr/bin/python3", args,
                     {.out = out[1],
                      .env = process::environment_with({{"DBUS_SYSTEM_BUS_ADDRESS", address_},
                                                        {"PYTHONDONTWRITEBYTECODE", "1"}})});
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    return std::unexpected("bluez_standin.py: " + pid.error().message());
  }
  // Kept before the wait, so a script that never gets ready is still stopped by the destructor.
  script_pid_ = *pid;
  auto ready = first_line(out[0], *pid, std::chrono::seconds(20));
  if (!ready) return std::unexpected("bluez_standin.py: " + ready.error());
  if (*ready != "ready") return std::unexpected("bluez_standin.py said: " + *ready);
  return {};
}

// The connection closes while its bus still runs, the script ends before the bus, and the
// directory with the bus's socket goes last. Removal errors land in `ec`, as a destructor must not
// throw.
BluezStandin::~BluezStandin() {
  if (control_) {
    auto* conn = static_cast<GDBusConnection*>(control_);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
  stop_process(script_pid_);
  stop_process(bus_pid_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Only the script ends. The bus and the control connection stay, so clients see org.bluez leave
// the bus, and call() fails until start_again().
void BluezStandin::stop_bluetoothd() {
  stop_process(script_pid_);
  script_pid_ = -1;
}

// `options` replace the earlier ones, none are carried over. The bus address is unchanged, so
// connected clients can find the new script.
std::expected<void, std::string> BluezStandin::start_again(
    const std::vector<std::string>& options) {
  stop_bluetoothd();
  return start_script(options);
}

// `args` is a floating tuple, which the call consumes, or null for no arguments; the returned
// GVariant is the caller's to release. Without auto-start, a stopped script gives an error rather
// than an attempt to launch a service, and a silent one fails after 10 s.
std::expected<void*, std::string> BluezStandin::call(const char* method, void* args) {
  GError* e = nullptr;
  GVariant* r =
      g_dbus_connection_call_sync(static_cast<GDBusConnection*>(control_), "org.bluez", "/standin",
                                  "org.kestovane.StandIn", method, static_cast<GVariant*>(args),
                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &e);
  if (!r) return std::unexpected(std::string(method) + ": " + gerror_text(e));
  return r;
}

namespace {
std::expected<void, std::string> done(std::expected<void*, std::string> r) {
  if (!r) return std::unexpected(r.error());
  g_variant_unref(static_cast<GVariant*>(*r));
  return {};
}
GVariant* bytes_variant(const BluezStandin::Bytes& b) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, b.data(), b.size(), 1);
}
}  // namespace

std::expected<void, std::string> BluezStandin::hold_key(std::uint32_t frames,
                                                        std::uint32_t interval_us,
                                                        std::uint16_t session, std::uint8_t trigger,
                                                        bool stamp) {
  return done(call("HoldKey", g_variant_new("(uuqyb)", frames, interval_us, session, trigger,
                                            stamp ? TRUE : FALSE)));
}

std::expected<void, std::string> BluezStandin::play(const std::vector<Bytes>& packets,
                                                    std::uint32_t interval_us) {
  GVariantBuilder b;
  // With the type fixed here, an empty `packets` still gives a valid empty array.
  g_variant_builder_init(&b, G_VARIANT_TYPE("aay"));
  for (const auto& p : packets) g_variant_builder_add_value(&b, bytes_variant(p));
  return done(call("Play", g_variant_new("(@aayu)", g_variant_builder_end(&b), interval_us)));
}

std::expected<std::string, std::string> BluezStandin::notify(const std::string& uuid,
                                                             const Bytes& value) {
  auto r = call("Notify", g_variant_new("(s@ay)", uuid.c_str(), bytes_variant(value)));
  if (!r) return std::unexpected(r.error());
  auto* v = static_cast<GVariant*>(*r);
  const gchar* s = nullptr;
  g_variant_get(v, "(&s)", &s);
  // `s` points into the reply, so the text is copied before the reply is released.
  std::string out = s;
  g_variant_unref(v);
  return out;
}

std::expected<void, std::string> BluezStandin::close_notify(const std::string& uuid) {
  return done(call("CloseNotify", g_variant_new("(s)", uuid.c_str())));
}

std::expected<void, std::string> BluezStandin::drop_link(std::uint32_t out_of_range_ms) {
  return done(call("DropLink", g_variant_new("(u)", out_of_range_ms)));
}

std::expected<void, std::string> BluezStandin::set_fault(const std::string& key,
                                                         const std::string& spec) {
  return done(call("SetFault", g_variant_new("(ss)", key.c_str(), spec.c_str())));
}

std::expected<void, std::string> BluezStandin::override_with_string(const std::string& key,
                                                                    const std::string& value) {
  return done(
      call("Override", g_variant_new("(sv)", key.c_str(), g_variant_new_string(value.c_str()))));
}

std::expected<void, std::string> BluezStandin::vanish_mouse() {
  return done(call("Vanish", nullptr));
}

std::expected<void, std::string> BluezStandin::pair(bool paired) {
  return done(call("Pair", g_variant_new("(b)", paired)));
}

// A failed call gives an empty map, not an error, so through stat() it looks the same as a counter
// at 0 or a name the script does not report.
std::map<std::string, std::uint64_t> BluezStandin::stats() {
  std::map<std::string, std::uint64_t> out;
  auto r = call("Stats", nullptr);
  if (!r) return out;
  auto* v = static_cast<GVariant*>(*r);
  GVariantIter* it = nullptr;
  g_variant_get(v, "(a{st})", &it);
  const gchar* k = nullptr;
  guint64 n = 0;
  while (g_variant_iter_loop(it, "{&st}", &k, &n)) out[k] = n;
  g_variant_iter_free(it);
  g_variant_unref(v);
  return out;
}

std::uint64_t BluezStandin::stat(const std::string& name) {
  auto s = stats();
  auto it = s.find(name);
  return it == s.end() ? 0 : it->second;
}

std::vector<BluezStandin::Bytes> BluezStandin::writes(const std::string& uuid) {
  std::vector<Bytes> out;
  auto r = call("Writes", g_variant_new("(s)", uuid.c_str()));
  if (!r) return out;
  auto* v = static_cast<GVariant*>(*r);
  GVariant* all = g_variant_get_child_value(v, 0);
  const gsize n = g_variant_n_children(all);
  for (gsize i = 0; i < n; ++i) {
    GVariant* one = g_variant_get_child_value(all, i);
    gsize len = 0;
    const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(one, &len, 1));
    // For an empty write `p` is null and `len` 0, which adds an empty vector, so the entry still
    // counts.
    out.emplace_back(p, p + len);
    g_variant_unref(one);
  }
  g_variant_unref(all);
  g_variant_unref(v);
  return out;
}

}  // namespace kestovane_platform::ble::bluez
