// fcitx5 and IBus asked over D-Bus whether they compose what is typed.
//
// Each question runs on a short-lived thread of its own with a connection of its own; the
// caller waits for it only until the deadline. A bus that accepts and then never answers
// cannot hold the delivery: the caller goes on, and the thread ends by itself once the socket's
// own timeout or the call's timeout runs out.
#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "kestovane_base/log.hpp"
#include "kestovane_platform/input_method.hpp"

namespace kestovane_platform::input_method {

namespace {

constexpr std::string_view kTarget = "kestovane_platform::input_method";
// The socket's own limit on any one read or write: what ends a question's thread on a bus that
// stopped answering, long after the caller went on.
constexpr guint kSocketTimeoutSeconds = 2;

using Answer = std::expected<std::optional<Composing>, std::string>;

std::string taken_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

struct Connection {
  GDBusConnection* bus = nullptr;
  ~Connection() {
    if (!bus) return;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
};

// Opens a bus connection whose socket gives up on a silent peer by itself.
std::expected<void, std::string> connect(const std::string& address, Connection& out) {
  GError* error = nullptr;
  gchar* guid = nullptr;
  GIOStream* stream = g_dbus_address_get_stream_sync(address.c_str(), &guid, nullptr, &error);
  if (!stream) return std::unexpected(taken_text(error));
  if (G_IS_SOCKET_CONNECTION(stream))
    g_socket_set_timeout(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)),
                         kSocketTimeoutSeconds);
  out.bus = g_dbus_connection_new_sync(
      stream, nullptr,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(guid);
  g_object_unref(stream);
  if (!out.bus) return std::unexpected(taken_text(error));
  return {};
}

std::expected<GVariant*, std::string> call(const Connection& c, const char* dest, const char* path,
                                           const char* iface, const char* method, GVariant* args,
                                           const GVariantType* reply_type, int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(c.bus, dest, path, iface, method, args, reply_type,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
  if (!reply) return std::unexpected(taken_text(error));
  return reply;
}

std::expected<bool, std::string> name_has_owner(const Connection& c, const char* name,
                                                int timeout_ms) {
  auto reply = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), timeout_ms);
  if (!reply) return std::unexpected(reply.error());
  gboolean owned = FALSE;
  g_variant_get(*reply, "(b)", &owned);
  g_variant_unref(*reply);
  return owned != FALSE;
}

struct Fcitx5Answer {
  bool running = false;
  std::optional<Composing> composing;
};

// fcitx5's controller: State() is 2 while the focused context's input method is not the
// group's first (the plain layout), and CurrentInputMethod() names it.
std::expected<Fcitx5Answer, std::string> ask_fcitx5_on(const std::string& address, int timeout_ms) {
  Connection c;
  if (auto opened = connect(address, c); !opened) return std::unexpected(opened.error());
  auto running = name_has_owner(c, "org.fcitx.Fcitx5", timeout_ms);
  if (!running) return std::unexpected(running.error());
  if (!*running) return Fcitx5Answer{};
  auto state = call(c, "org.fcitx.Fcitx5", "/controller", "org.fcitx.Fcitx.Controller1", "State",
                    nullptr, G_VARIANT_TYPE("(i)"), timeout_ms);
  if (!state) return std::unexpected(state.error());
  gint32 value = 0;
  g_variant_get(*state, "(i)", &value);
  g_variant_unref(*state);
  if (value != 2) return Fcitx5Answer{true, std::nullopt};
  auto name = call(c, "org.fcitx.Fcitx5", "/controller", "org.fcitx.Fcitx.Controller1",
                   "CurrentInputMethod", nullptr, G_VARIANT_TYPE("(s)"), timeout_ms);
  if (!name) return std::unexpected(name.error());
  const gchar* engine = nullptr;
  g_variant_get(*name, "(&s)", &engine);
  Composing out{"fcitx5", engine ? engine : ""};
  g_variant_unref(*name);
  return Fcitx5Answer{true, std::move(out)};
}

// IBus's GlobalEngine is an IBusEngineDesc, serialised as (name of the type, attachments,
// engine name, ...) inside variants. The xkb: engines are plain layouts.
Answer ask_ibus_on(const std::string& address, int timeout_ms) {
  Connection c;
  if (auto opened = connect(address, c); !opened) return std::unexpected(opened.error());
  auto reply =
      call(c, "org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.DBus.Properties",
           "Get", g_variant_new("(ss)", "org.freedesktop.IBus", "GlobalEngine"),
           G_VARIANT_TYPE("(v)"), timeout_ms);
  if (!reply) return std::unexpected(reply.error());
  GVariant* value = g_variant_get_child_value(*reply, 0);
  g_variant_unref(*reply);
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::string engine;
  if (value && g_variant_is_container(value) && g_variant_n_children(value) > 2) {
    GVariant* name = g_variant_get_child_value(value, 2);
    if (g_variant_is_of_type(name, G_VARIANT_TYPE_STRING))
      engine = g_variant_get_string(name, nullptr);
    g_variant_unref(name);
  }
  if (value) g_variant_unref(value);
  if (engine.empty() || engine.starts_with("xkb:")) return std::nullopt;
  return Composing{"IBus", engine};
}

std::string no_answer_text(std::string_view who, std::chrono::milliseconds deadline) {
  return fmt::format("{} gave no answer within {} ms", who, deadline.count());
}

// Runs `question` on a thread of its own and waits for it until `deadline`.
template <typename Question>
auto with_deadline(Question question, std::chrono::milliseconds deadline, std::string_view who)
    -> decltype(question()) {
  using Result = decltype(question());
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result> answer;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, question = std::move(question)]() mutable {
    Result answer = question();
    std::lock_guard lock(shared->mutex);
    shared->answer = std::move(answer);
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, deadline, [&] { return shared->answer.has_value(); }))
    return std::unexpected(no_answer_text(who, deadline));
  return std::move(*shared->answer);
}

int call_timeout(std::chrono::milliseconds deadline) {
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(deadline.count(), 1));
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(64 * 1024);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::optional<std::string> machine_id() {
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    auto text = read_small_file(path);
    if (!text) continue;
    std::string id = text->substr(0, text->find_first_of("\r\n"));
    if (!id.empty()) return id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ibus_address_in(const std::string& file_text) {
  std::size_t at = 0;
  while (at < file_text.size()) {
    std::size_t end = file_text.find('\n', at);
    if (end == std::string::npos) end = file_text.size();
    std::string_view line(file_text.data() + at, end - at);
    constexpr std::string_view key = "IBUS_ADDRESS=";
    if (line.starts_with(key) && line.size() > key.size())
      return std::string(line.substr(key.size()));
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> ibus_address_file() {
  if (auto file = env("IBUS_ADDRESS_FILE")) return file;
  std::string host = "unix";
  std::string number;
  if (auto wayland = env("WAYLAND_DISPLAY")) {
    number = *wayland;
  } else if (auto display = env("DISPLAY")) {
    const std::size_t colon = display->rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    if (colon > 0) host = display->substr(0, colon);
    number = display->substr(colon + 1);
    number = number.substr(0, number.find('.'));
  } else {
    return std::nullopt;
  }
  if (number.empty()) return std::nullopt;
  auto id = machine_id();
  if (!id) return std::nullopt;
  std::string config;
  if (auto xdg = env("XDG_CONFIG_HOME")) {
    config = *xdg;
  } else if (auto home = env("HOME")) {
    config = *home + "/.config";
  } else {
    return std::nullopt;
  }
  return config + "/ibus/bus/" + *id + "-" + host + "-" + number;
}

std::expected<std::optional<Composing>, std::string> DbusInputMethod::ask_fcitx5() {
  std::optional<std::string> address =
      options_.session_bus ? options_.session_bus : env("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return std::nullopt;  // no session, so no fcitx5 to ask
  const int timeout = call_timeout(options_.deadline);
  auto answer =
      with_deadline([address = *address, timeout] { return ask_fcitx5_on(address, timeout); },
                    options_.deadline, "fcitx5");
  fcitx5_running_ = answer && answer->running;
  if (!answer) return std::unexpected(answer.error());
  return answer->composing;
}

std::expected<std::optional<Composing>, std::string> DbusInputMethod::ask_ibus() const {
  std::optional<std::string> address = options_.ibus_address;
  if (!address) address = env("IBUS_ADDRESS");
  if (!address) {
    auto file = ibus_address_file();
    if (!file) return std::nullopt;
    auto text = read_small_file(*file);
    if (!text) return std::nullopt;  // ibus-daemon never ran in this session
    address = ibus_address_in(*text);
    if (!address) return std::nullopt;
  }
  const int timeout = call_timeout(options_.deadline);
  return with_deadline([address = *address, timeout] { return ask_ibus_on(address, timeout); },
                       options_.deadline, "IBus");
}

std::optional<Composing> DbusInputMethod::composing() {
  // An input method that was reached but gave no answer in time may well be composing (a busy
  // machine, a slow first connection): typed keys would then arrive as other words. The paste
  // arrives exactly either way, so it is taken as composing. One that cannot be reached at all
  // (no bus there, refused) runs on no such bus.
  const auto unanswered = [this](std::string_view who,
                                 const std::string& error) -> std::optional<Composing> {
    if (error != no_answer_text(who, options_.deadline)) return std::nullopt;
    kestovane_base::log::warn(kTarget, "{}: taken as composing, the text is pasted", error);
    return Composing{std::string(who), kNoAnswer};
  };
  // fcitx5 also answers as IBus (its IBus front end writes IBus's address file): when it runs,
  // its own answer holds.
  auto fcitx5 = ask_fcitx5();
  if (fcitx5 && *fcitx5) return *fcitx5;
  if (!fcitx5) {
    if (auto taken = unanswered("fcitx5", fcitx5.error())) return taken;
    kestovane_base::log::warn(kTarget, "fcitx5 not asked: {}", fcitx5.error());
  }
  if (fcitx5 && fcitx5_running_.load()) return std::nullopt;
  auto ibus = ask_ibus();
  if (ibus && *ibus) return *ibus;
  if (!ibus) {
    if (auto taken = unanswered("IBus", ibus.error())) return taken;
    kestovane_base::log::info(kTarget, "IBus not asked: {}", ibus.error());
  }
  return std::nullopt;
}

}  // namespace kestovane_platform::input_method
