#include "kestovane_platform/wayland/portal_stack_test.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "test_bus.hpp"
#include "test_process.hpp"

namespace kestovane_platform::portal_stack_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_bus::call;
using test_bus::connect_bus;
using test_bus::name_has_owner;

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kBackEnd = "org.freedesktop.impl.portal.desktop.gnome";
constexpr const char* kMutterRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kMutterSession = "org.gnome.Mutter.RemoteDesktop.Session";

// Where the back end's dialog is: mutter centres new windows here (HeadlessMutter), the dialog
// is 500 × 300 on the 1280 × 800 monitor, its header bar holds "Cancel" at the left and
// "Share" at the right, and the row "Allow remote interaction" is the first below it.
constexpr double kDialogLeft = (1280 - 500) / 2.0;
constexpr double kDialogTop = (800 - 300) / 2.0;
struct Point {
  double x, y;
};
constexpr Point kAllowRow{kDialogLeft + 250, kDialogTop + 70};
constexpr Point kShare{kDialogLeft + 460, kDialogTop + 23};
constexpr Point kCancel{kDialogLeft + 40, kDialogTop + 23};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool owned(const std::string& bus, const char* name) {
  auto has = name_has_owner(bus, name);
  return has && *has;
}

// The monitor sees copies of other programs' messages: the portal's Start calls to the back end
// (a dialog asked for) and the back end's replies to them (the dialog answered). It must never
// answer a call (the bus would drop it), so calls stop here.
GDBusMessage* on_monitored(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                           gpointer data) {
  if (!incoming) return message;
  auto& seen = *static_cast<RealPortal::Seen*>(data);
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    const char* member = g_dbus_message_get_member(message);
    const char* iface = g_dbus_message_get_interface(message);
    const char* sender = g_dbus_message_get_sender(message);
    if (member && iface && sender && std::string_view(member) == "Start" &&
        std::string_view(iface) == "org.freedesktop.impl.portal.RemoteDesktop") {
      std::lock_guard lock(seen.mutex);
      seen.starts.emplace_back(sender, g_dbus_message_get_serial(message));
      ++seen.asked;
    }
    g_object_unref(message);
    return nullptr;
  }
  if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) {
    const char* destination = g_dbus_message_get_destination(message);
    const guint32 serial = g_dbus_message_get_reply_serial(message);
    std::lock_guard lock(seen.mutex);
    std::erase_if(seen.starts, [&](const auto& start) {
      if (!destination || start.first != destination || start.second != serial) return false;
      ++seen.answered;
      return true;
    });
  }
  return message;
}

}  // namespace

std::expected<std::unique_ptr<RealPortal>, std::string> RealPortal::start(
    const mutter_test::HeadlessMutter& desktop, Options options) {
  std::unique_ptr<RealPortal> portal(new RealPortal());
  portal->options_ = std::move(options);
  portal->answer_ = portal->options_.answer;
  portal->bus_address_ = desktop.bus_address();
  portal->dir_ = desktop.runtime_dir() / "portal";
  std::error_code ec;
  fs::create_directories(portal->dir_ / "system", ec);

  // xdg-desktop-portal-gnome ends without a system bus.
  auto system_bus = test_process::start_session_bus(portal->dir_ / "system");
  if (!system_bus) return std::unexpected("the system bus: " + system_bus.error());
  portal->system_bus_pid_ = *system_bus;
  portal->system_bus_address_ = test_process::session_bus_address(portal->dir_ / "system");

  test_process::Env env;
  for (const auto& [name, value] : desktop.client_env()) env[name] = value;
  env["DISPLAY"] = std::nullopt;  // the back end's dialogs are Wayland windows
  env["DBUS_SYSTEM_BUS_ADDRESS"] = portal->system_bus_address_;
  env["XDG_CURRENT_DESKTOP"] = "GNOME";
  env["GDK_BACKEND"] = "wayland";
  env["GTK_A11Y"] = "none";
  env["GSETTINGS_BACKEND"] = "memory";
  env["HOME"] = portal->dir_.string();
  env["XDG_CONFIG_HOME"] = (portal->dir_ / "config").string();

  if (portal->options_.back_end) {
    const fs::path log = portal->dir_ / "back-end.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto pid = test_process::spawn({"/usr/libexec/xdg-desktop-portal-gnome"}, env,
                                   {.stdin_fd = std::nullopt, .stdout_fd = fd, .stderr_fd = fd});
    if (fd >= 0) ::close(fd);
    if (!pid) return std::unexpected(pid.error());
    portal->back_end_pid_ = *pid;
    for (auto deadline = Clock::now() + std::chrono::seconds(15);
         !owned(portal->bus_address_, kBackEnd);) {
      if (::waitpid(portal->back_end_pid_, nullptr, WNOHANG) == portal->back_end_pid_) {
        portal->back_end_pid_ = -1;
        return std::unexpected("xdg-desktop-portal-gnome ended while starting: " + read_file(log));
      }
      if (Clock::now() >= deadline)
        return std::unexpected("xdg-desktop-portal-gnome not ready after 15 s: " + read_file(log));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The portal is started by the bus, now and after it was killed, as on the user's session
  // bus: a service file of the bus's own (the bus activates nothing else) runs a script that
  // gives it this desktop's variables.
  {
    const fs::path script = portal->dir_ / "xdg-desktop-portal";
    std::ofstream out(script);
    out << "#!/bin/sh\nexec /usr/bin/env";
    for (const auto& [name, value] : env) {
      if (value) out << " '" << name << "=" << *value << "'";
    }
    out << " /usr/libexec/xdg-desktop-portal >>'" << (portal->dir_ / "portal.log").string()
        << "' 2>&1\n";
    out.close();
    ::chmod(script.c_str(), 0700);
    std::ofstream service(desktop.runtime_dir() / "services" /
                          "org.freedesktop.portal.Desktop.service");
    service << "[D-BUS Service]\nName=" << kPortal << "\nExec=" << script.string() << "\n";
  }
  auto started =
      call(portal->bus_address_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus", "StartServiceByName", g_variant_new("(su)", kPortal, 0u));
  if (!started)
    return std::unexpected("xdg-desktop-portal: " + started.error() + ": " + portal->logs());
  g_variant_unref(*started);
  if (portal->options_.back_end) {
    // The portal offers RemoteDesktop once it found the back end.
    for (auto deadline = Clock::now() + std::chrono::seconds(15);;) {
      auto devices = call(
          portal->bus_address_, kPortal, "/org/freedesktop/portal/desktop",
          "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.portal.RemoteDesktop", "AvailableDeviceTypes"));
      if (devices) {
        g_variant_unref(*devices);
        break;
      }
      if (Clock::now() >= deadline)
        return std::unexpected("xdg-desktop-portal offers no RemoteDesktop: " + portal->logs());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The user's mouse: one device for the rig's life (a device's first events can be lost).
  auto pointer = connect_bus(portal->bus_address_);
  if (!pointer) return std::unexpected(pointer.error());
  portal->pointer_ = *pointer;
  auto created = call(*pointer, kMutterRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop",
                      kMutterRemoteDesktop, "CreateSession", nullptr);
  if (!created) return std::unexpected("mutter's RemoteDesktop: " + created.error());
  const gchar* path = nullptr;
  g_variant_get(*created, "(&o)", &path);
  portal->pointer_session_ = path;
  g_variant_unref(*created);
  auto pointer_started = call(*pointer, kMutterRemoteDesktop, portal->pointer_session_.c_str(),
                              kMutterSession, "Start", nullptr);
  if (!pointer_started)
    return std::unexpected("mutter's RemoteDesktop: " + pointer_started.error());
  g_variant_unref(*pointer_started);

  // The bus shows the user each dialog the portal asks the back end for.
  auto monitor = connect_bus(portal->bus_address_);
  if (!monitor) return std::unexpected(monitor.error());
  portal->monitor_ = *monitor;
  g_dbus_connection_add_filter(*monitor, on_monitored, &portal->seen_, nullptr);
  const gchar* rules[] = {
      "type='method_call',interface='org.freedesktop.impl.portal.RemoteDesktop',member='Start'",
      "type='method_return'", "type='error'", nullptr};
  auto monitoring =
      call(*monitor, "org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u));
  if (!monitoring) return std::unexpected("cannot watch the bus: " + monitoring.error());
  g_variant_unref(*monitoring);

  portal->user_ = std::thread([p = portal.get()] { p->run_user(); });
  return portal;
}

RealPortal::~RealPortal() {
  stopping_ = true;
  if (user_.joinable()) user_.join();
  for (void* c : {monitor_, pointer_}) {
    if (!c) continue;
    g_dbus_connection_close_sync(static_cast<GDBusConnection*>(c), nullptr, nullptr);
    g_object_unref(c);
  }
  if (pid_t pid = portal_pid(); pid > 0) ::kill(pid, SIGTERM);
  test_process::stop_process(back_end_pid_);
  test_process::stop_process(system_bus_pid_);
}

void RealPortal::set_answer(Answer answer) {
  std::lock_guard lock(answer_mutex_);
  answer_ = answer;
}

pid_t RealPortal::portal_pid() const {
  auto reply =
      call(bus_address_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "GetConnectionUnixProcessID", g_variant_new("(s)", kPortal));
  if (!reply) return -1;
  guint32 pid = 0;
  g_variant_get(*reply, "(u)", &pid);
  g_variant_unref(*reply);
  return static_cast<pid_t>(pid);
}

std::expected<void, std::string> RealPortal::kill_portal() {
  const pid_t pid = portal_pid();
  if (pid <= 0) return std::unexpected(std::string("no portal on the bus"));
  if (::kill(pid, SIGKILL) != 0) return std::unexpected(test_process::errno_text("kill"));
  for (auto deadline = Clock::now() + std::chrono::seconds(10); owned(bus_address_, kPortal);) {
    if (Clock::now() >= deadline) return std::unexpected(std::string("the portal did not end"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::string RealPortal::logs() const {
  return "portal: " + read_file(dir_ / "portal.log").substr(0, 3000) +
         "\nback end: " + read_file(dir_ / "back-end.log").substr(0, 3000);
}

void RealPortal::run_user() {
  std::uint64_t handled = 0;
  while (!stopping_) {
    if (seen_.asked > handled) {
      ++handled;
      answer_dialog(handled);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// Points at `to` and clicks, as a hand on the mouse does: the pointer first goes to the top
// left corner (mutter stops it at the edge), so the motion is exact wherever it was.
void click(GDBusConnection* c, const std::string& session, Point to) {
  auto send = [&](const char* method, GVariant* args) {
    auto reply = call(c, kMutterRemoteDesktop, session.c_str(), kMutterSession, method, args);
    if (reply) g_variant_unref(*reply);
  };
  send("NotifyPointerMotionRelative", g_variant_new("(dd)", -5000.0, -5000.0));
  send("NotifyPointerMotionRelative", g_variant_new("(dd)", to.x, to.y));
  constexpr gint32 kLeftButton = 272;  // BTN_LEFT
  send("NotifyPointerButton", g_variant_new("(ib)", kLeftButton, TRUE));
  send("NotifyPointerButton", g_variant_new("(ib)", kLeftButton, FALSE));
  // A person's clicks are some way apart; the dialog redraws in between.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

}  // namespace

void RealPortal::answer_dialog(std::uint64_t number) {
  auto answered = [&] { return seen_.answered >= number; };
  auto shown = [&] { return options_.dialog_shown && options_.dialog_shown(); };
  for (auto deadline = Clock::now() + std::chrono::seconds(15); !shown();) {
    if (stopping_ || answered() || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Answer answer;
  {
    std::lock_guard lock(answer_mutex_);
    answer = answer_;
  }
  auto* c = static_cast<GDBusConnection*>(pointer_);
  // A click the dialog took too early (before its first frame) is given again: the switch is
  // turned on (or off, then on again) until "Share" closes the dialog.
  for (int round = 0; round < 6 && !stopping_; ++round) {
    if (answer == Answer::Allow) {
      click(c, pointer_session_, kAllowRow);
      click(c, pointer_session_, kShare);
    } else {
      click(c, pointer_session_, kCancel);
    }
    for (auto deadline = Clock::now() + std::chrono::seconds(2); Clock::now() < deadline;) {
      if (answered()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace kestovane_platform::portal_stack_test
