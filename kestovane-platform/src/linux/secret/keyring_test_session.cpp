/*
 * Runs a private D-Bus bus and a gnome-keyring-daemon in a temporary directory and talks to them
 * over the bus's socket. A session is built in two stages, directory and bus first, then the
 * daemon, because the daemon needs the bus's address. Each stage polls until its process is
 * usable. The session object holds both child pids and the prompter connection, so a failure
 * halfway is cleaned up by destroying it: the destructor drops the connection, stops the daemon
 * before the bus it talks to, and deletes the directory last.
 */
#include "kestovane_platform/secret/keyring_test_session.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "test_process.hpp"

namespace kestovane_platform::data_protection {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "throw-away-test-password";

using test_process::errno_text;
using test_process::socket_accepts;

// One synchronous call on a connection of its own.
std::expected<GVariant*, std::string> bus_call(const std::string& address, const char* dest,
                                               const char* path, const char* iface,
                                               const char* method, GVariant* args) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // The call further down would consume the floating arguments. Without a connection it is never
  // made, so they are sunk into an owned reference and released here; callers can hand over `args`
  // and forget them on both paths.
  if (!c) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  // No reply type is demanded, so a caller's g_variant_get format must match the method's real
  // signature. The 5000 ms limit turns a silent service into an error text.
  GVariant* reply = g_dbus_connection_call_sync(c, dest, path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  if (!reply) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  // The reply does not depend on the closed connection; the caller owns it and must unref it.
  return reply;
}

// Asks the bus daemon rather than the named service, so an unowned name is a plain false and an
// error means that the question itself failed.
std::expected<bool, std::string> name_has_owner(const std::string& address, const char* name) {
  auto reply = bus_call(address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name));
  if (!reply) return std::unexpected(reply.error());
  gboolean owned = FALSE;
  g_variant_get(*reply, "(b)", &owned);
  g_variant_unref(*reply);
  return owned != FALSE;
}

// Resolves the alias "default" to a collection's object path. The Secret Service answers "/" when
// no collection has the alias, which is a success here; start_keyring tests for it.
std::expected<std::string, std::string> default_collection(const std::string& address) {
  auto reply =
      bus_call(address, "org.freedesktop.secrets", "/org/freedesktop/secrets",
               "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
  if (!reply) return std::unexpected(reply.error());
  const gchar* path = nullptr;
  // "&o" only borrows the text inside the reply, so it is copied before the reply is released.
  g_variant_get(*reply, "(&o)", &path);
  std::string out = path;
  g_variant_unref(*reply);
  return out;
}

}  // namespace

// `home_` is built from `dir_`, not from the parameter, which has been moved from by then. This
// needs `dir_` to be declared before `home_`, as members are initialised in declaration order.
KeyringTestSession::KeyringTestSession(fs::path dir) : dir_(std::move(dir)), home_(dir_ / "home") {}

std::expected<std::unique_ptr<KeyringTestSession>, std::string>
KeyringTestSession::start_bus_only() {
  // mkdtemp writes the final name over the X's, hence a writable array instead of a pointer to a
  // literal.
  char templ[] = "/tmp/kestovane-keyring-XXXXXX";
  if (!::mkdtemp(templ)) return std::unexpected(errno_text("mkdtemp"));
  // From here on the session owns the directory, so each early return below removes it through the
  // destructor.
  std::unique_ptr<KeyringTestSession> session(new KeyringTestSession(fs::path(templ)));
  // "home" and "run" become the daemon's HOME and XDG_RUNTIME_DIR; "services" stays empty and is
  // the bus's only service directory.
  for (const char* sub : {"home", "run", "services"}) {
    if (::mkdir((session->dir_ / sub).c_str(), 0700) != 0)
      return std::unexpected(errno_text("mkdir"));
  }
  if (auto bus = session->start_bus(); !bus) return std::unexpected(bus.error());
  return session;
}

std::expected<std::unique_ptr<KeyringTestSession>, std::string> KeyringTestSession::start() {
  auto session = start_bus_only();
  if (!session) return session;
  // Returning the error destroys the session, which also stops the bus that is already running.
  if (auto keyring = (*session)->start_keyring(); !keyring) return std::unexpected(keyring.error());
  return session;
}

// Passing false leaves out --unlock and sends no password, and the bus name alone then counts as
// ready, with no wait for a default collection.
std::expected<std::unique_ptr<KeyringTestSession>, std::string>
KeyringTestSession::start_without_default() {
  auto session = start_bus_only();
  if (!session) return session;
  if (auto keyring = (*session)->start_keyring(false); !keyring)
    return std::unexpected(keyring.error());
  return session;
}

std::expected<void, std::string> KeyringTestSession::start_bus() {
  const fs::path config = dir_ / "bus.conf";
  {
    // The inner scope closes the stream, so the whole file is on disk before dbus-daemon reads it.
    std::ofstream out(config);
    // No service files: nothing is activated on this bus, a prompter least of all.
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
           "  <listen>unix:path="
        << (dir_ / "bus").string() << "</listen>\n  <servicedir>" << (dir_ / "services").string()
        << "</servicedir>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
    if (!out) return std::unexpected(std::string("cannot write the bus configuration"));
  }
  // With --nofork the daemon stays our direct child, so this pid is the one to wait for and to
  // stop.
  auto pid = test_process::spawn(
      {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"}, {});
  if (!pid) return std::unexpected(pid.error());
  bus_pid_ = *pid;
  // 1000 rounds with 10 ms pauses make about 10 s. Connecting is the test, as a socket file can
  // exist before anyone listens on it.
  for (int i = 0; i < 1000; ++i) {
    if (socket_accepts(dir_ / "bus")) return {};
    if (::waitpid(bus_pid_, nullptr, WNOHANG) == bus_pid_) {
      // The child has just been reaped and its number may be reused, so it is forgotten lest the
      // destructor signal a stranger.
      bus_pid_ = -1;
      return std::unexpected(std::string("dbus-daemon ended before its socket was ready"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected(std::string("dbus-daemon socket not ready after 10 s"));
}

std::expected<void, std::string> KeyringTestSession::start_keyring(bool with_login) {
  int fds[2];
  // Close-on-exec keeps the write end out of the daemon. If it inherited that end, its standard
  // input would never reach the end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2"));
  std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  // Index 2 is right behind --foreground, giving: gnome-keyring-daemon --foreground --unlock
  // --components=secrets.
  if (with_login) argv.insert(argv.begin() + 2, "--unlock");
  // An entry of nullopt removes the variable. Without the two XDG directories the daemon falls
  // back to paths under the private HOME, not the user's own keyrings, and without a display it
  // has no desktop to show a prompt on.
  auto pid = test_process::spawn(
      argv,
      {{"HOME", home_.string()},
       {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
       {"XDG_DATA_HOME", std::nullopt},
       {"XDG_CONFIG_HOME", std::nullopt},
       {"DBUS_SESSION_BUS_ADDRESS", address()},
       {"DISPLAY", std::nullopt},
       {"WAYLAND_DISPLAY", std::nullopt}},
      {.stdin_fd = fds[0], .stdout_fd = std::nullopt, .stderr_fd = std::nullopt});
  ::close(fds[0]);
  if (!pid) {
    ::close(fds[1]);
    return std::unexpected(pid.error());
  }
  keyring_pid_ = *pid;
  // The password, then the end of input: the daemon reads up to it.
  const std::string password = with_login ? kPassword : "";
  // The short password fits into the pipe's buffer, so this does not wait for the daemon to read.
  // An empty one writes 0 bytes, which equals its size and counts as written.
  const bool written =
      ::write(fds[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
  ::close(fds[1]);
  if (!written) return std::unexpected(errno_text("write"));
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(keyring_pid_, nullptr, WNOHANG) == keyring_pid_) {
      keyring_pid_ = -1;
      return std::unexpected(std::string("gnome-keyring-daemon ended while starting"));
    }
    auto owned = name_has_owner(address(), "org.freedesktop.secrets");
    // A failed query counts as not ready yet and is tried again. With a login keyring the name is
    // not enough: the default alias must also lead to a collection, so "/" keeps the loop going.
    if (owned && *owned) {
      if (!with_login) return {};
      auto collection = default_collection(address());
      if (collection && *collection != "/") return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected(std::string("gnome-keyring-daemon not ready after 10 s"));
}

KeyringTestSession::~KeyringTestSession() {
  if (prompter_) {
    auto* connection = static_cast<GDBusConnection*>(prompter_);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  test_process::stop_process(keyring_pid_);
  test_process::stop_process(bus_pid_);
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Must name the same socket as the <listen> element written by start_bus.
std::string KeyringTestSession::address() const {
  return "unix:path=" + (dir_ / "bus").string();
}

std::expected<void, std::string> KeyringTestSession::lock() {
  auto collection = default_collection(address());
  if (!collection) return std::unexpected(collection.error());
  // g_variant_new takes over the builder's contents when given its address, so the builder needs
  // no clearing afterwards.
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&paths, "o", collection->c_str());
  auto reply = bus_call(address(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                        "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &paths));
  if (!reply) return std::unexpected(reply.error());
  // The reply's contents are not read: success means that the service answered without an error.
  g_variant_unref(*reply);
  return {};
}

// Takes the prompter's bus name, so that the daemon's prompt calls arrive at a connection that
// never answers them. The name lasts as long as the connection, which is why it stays open in
// `prompter_`.
std::expected<void, std::string> KeyringTestSession::hold_prompts() {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  // Every call that reaches the stand-in is swallowed: no reply, no error.
  g_dbus_connection_add_filter(
      c,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        // The filter also sees outgoing messages and replies. These must pass, or RequestName
        // below would never get its answer. Swallowing a message means releasing it, since the
        // filter owns what it does not return.
        if (incoming &&
            g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          g_object_unref(message);
          return nullptr;
        }
        return message;
      },
      nullptr, nullptr);
  // The filter is in place before the name is requested, so no prompt call can arrive ahead of it.
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::string text = error->message;
    g_error_free(error);
    g_object_unref(c);
    return std::unexpected(text);
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1) {
    g_object_unref(c);
    return std::unexpected(std::string("the prompter's name is taken"));
  }
  prompter_ = c;
  return {};
}

// The new daemon runs with the same `home_`, so keyring files left there by the old one are still
// present.
std::expected<void, std::string> KeyringTestSession::restart_unlocked() {
  test_process::stop_process(keyring_pid_);
  keyring_pid_ = -1;
  // The old daemon's name must be gone before the new one's counts as ready.
  for (int i = 0; i < 1000; ++i) {
    auto owned = name_has_owner(address(), "org.freedesktop.secrets");
    // Only a definite "no owner" ends the wait early; a failed query does not count as one.
    if (owned && !*owned) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return start_keyring();
}

std::expected<KeyringTestSession::Output, std::string> KeyringTestSession::secret_tool(
    const std::vector<std::string>& args, const std::string& input) const {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(errno_text("pipe2"));
  }
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Both output streams share one pipe, so `out` in the result mixes normal output and error
  // messages in the order written.
  auto pid = test_process::spawn(argv,
                                 {{"DBUS_SESSION_BUS_ADDRESS", address()},
                                  {"HOME", home_.string()},
                                  {"DISPLAY", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt}},
                                 {.stdin_fd = in[0], .stdout_fd = out[1], .stderr_fd = out[1]});
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(pid.error());
  }
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Output result;
  char buffer[4096];
  // The end of input comes once no process holds the write end, which is why our copy was closed
  // after the spawn. Reading comes before waiting, as a tool with more output than the pipe holds
  // would otherwise block and never exit.
  for (;;) {
    const auto n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A non-zero exit is no error of this method; it is reported in `exit_code` for the caller to
  // judge.
  auto code = test_process::wait_exit(*pid);
  if (!code) return std::unexpected(code.error());
  result.exit_code = *code;
  return result;
}

}  // namespace kestovane_platform::data_protection
