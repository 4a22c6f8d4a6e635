// The input-method probe: the IBus address file's name and contents, a bus that never answers,
// and the real fcitx5 and IBus on a private X server, in direct input and in pinyin.
#include "kestovane_platform/input_method.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "kestovane_platform/input_method/input_method_test.hpp"
#include "kestovane_platform/x11/x11_test.hpp"

namespace im = kestovane_platform::input_method;
namespace imt = kestovane_platform::input_method_test;

namespace {

// Sets environment variables for its lifetime (nullopt unsets), and puts the earlier values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [key, value] : values) {
      const char* before = std::getenv(key.c_str());
      saved_[key] = before ? std::optional<std::string>(before) : std::nullopt;
      if (value)
        ::setenv(key.c_str(), value->c_str(), 1);
      else
        ::unsetenv(key.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [key, value] : saved_) {
      if (value)
        ::setenv(key.c_str(), value->c_str(), 1);
      else
        ::unsetenv(key.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string machine_id() {
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (std::getline(in, id) && !id.empty()) return id;
  }
  return {};
}

}  // namespace

TEST(InputMethodAddress, FileNamedAfterTheDisplayAsIbusNamesIt) {
  const std::string id = machine_id();
  ASSERT_FALSE(id.empty()) << "this machine has no machine id";
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> file;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {{{"IBUS_ADDRESS_FILE", none},
        {"WAYLAND_DISPLAY", none},
        {"DISPLAY", ":7.0"},
        {"XDG_CONFIG_HOME", "/c"}},
       "/c/ibus/bus/" + id + "-unix-7"},
      {{{"IBUS_ADDRESS_FILE", none},
        {"WAYLAND_DISPLAY", none},
        {"DISPLAY", "host:12"},
        {"XDG_CONFIG_HOME", none},
        {"HOME", "/h"}},
       "/h/.config/ibus/bus/" + id + "-host-12"},
      {{{"IBUS_ADDRESS_FILE", none},
        {"WAYLAND_DISPLAY", "wayland-1"},
        {"DISPLAY", ":0"},
        {"XDG_CONFIG_HOME", "/c"}},
       "/c/ibus/bus/" + id + "-unix-wayland-1"},
      {{{"IBUS_ADDRESS_FILE", "/given"}, {"DISPLAY", ":0"}}, "/given"},
      {{{"IBUS_ADDRESS_FILE", none}, {"WAYLAND_DISPLAY", none}, {"DISPLAY", none}}, none},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    EXPECT_EQ(im::ibus_address_file(), c.file) << (c.file ? *c.file : "none");
  }
  EXPECT_EQ(
      im::ibus_address_in("# comment\nIBUS_ADDRESS=unix:abstract=/x,guid=1\nIBUS_DAEMON_PID=5\n"),
      std::optional<std::string>("unix:abstract=/x,guid=1"));
  EXPECT_EQ(im::ibus_address_in("IBUS_ADDRESS=\n"), std::nullopt);
  EXPECT_EQ(im::ibus_address_in(""), std::nullopt);
}

// A bus that takes the connection and then says nothing: each question gives up at its own
// deadline, not at the socket's or the call's timeout, and the input method there is taken as
// composing (typed keys could arrive composed; the paste arrives exactly either way). A bus
// that is not there at all has no input method on it.
TEST(InputMethodDeadline, SilentBusIsTakenAsComposingAndAMissingOneAsNone) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("kestovane-im-silent-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bus").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  im::DbusInputMethod probe({.session_bus = "unix:path=" + path,
                             .ibus_address = "unix:path=" + path,
                             .deadline = std::chrono::milliseconds(100)});
  auto fcitx5 = probe.ask_fcitx5();
  ASSERT_FALSE(fcitx5);
  EXPECT_EQ(fcitx5.error(), "fcitx5 gave no answer within 100 ms");
  auto ibus = probe.ask_ibus();
  ASSERT_FALSE(ibus);
  EXPECT_EQ(ibus.error(), "IBus gave no answer within 100 ms");
  // The errors above say the deadline ended each question: fcitx5, asked first, is taken as
  // composing.
  EXPECT_EQ(probe.composing(), std::optional<im::Composing>({"fcitx5", im::kNoAnswer}));
  // Only IBus silent (no fcitx5 on a session bus that refuses): IBus is taken as composing.
  const std::string nowhere = "unix:path=" + (dir / "no-bus").string();
  im::DbusInputMethod ibus_silent({.session_bus = nowhere,
                                   .ibus_address = "unix:path=" + path,
                                   .deadline = std::chrono::milliseconds(100)});
  EXPECT_EQ(ibus_silent.composing(), std::optional<im::Composing>({"IBus", im::kNoAnswer}));
  // Neither bus there: none.
  im::DbusInputMethod none({.session_bus = nowhere,
                            .ibus_address = nowhere,
                            .deadline = std::chrono::milliseconds(100)});
  EXPECT_EQ(none.composing(), std::nullopt);
  ::close(listener);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The real input methods on a private X server: direct input is not composing; pinyin, switched
// on through the input method's own interface for the focused window, is.
class InputMethodRealPeer : public ::testing::TestWithParam<imt::Framework> {};

TEST_P(InputMethodRealPeer, ComposingOnlyInPinyin) {
  const imt::Framework framework = GetParam();
  if (!imt::InputMethodSession::installed(framework))
    GTEST_SKIP() << imt::name_of(framework) << " with pinyin is not installed";
  auto server = kestovane_platform::x11_test::XvfbServer::start();
  ASSERT_TRUE(server) << server.error();
  auto session =
      imt::InputMethodSession::start({.framework = framework, .x_display = server->display()});
  ASSERT_TRUE(session) << session.error();
  auto window = imt::ImeTargetWindow::start(**session, KESTOVANE_TARGET_WINDOW, "probe target");
  ASSERT_TRUE(window) << window.error();
  im::DbusInputMethod probe(
      {.session_bus = (*session)->bus_address(),
       .ibus_address = framework == imt::Framework::ibus
                           ? std::optional<std::string>((*session)->ibus_address())
                           : std::nullopt,
       .deadline = std::chrono::milliseconds(2000)});
  EXPECT_EQ(probe.composing(), std::nullopt);
  auto switched = (*session)->switch_to_composing("dbus", [&] { (*window)->refocus(); });
  ASSERT_TRUE(switched) << switched.error();
  const im::Composing expected = framework == imt::Framework::fcitx5
                                     ? im::Composing{"fcitx5", "pinyin"}
                                     : im::Composing{"IBus", "libpinyin"};
  EXPECT_EQ(probe.composing(), std::optional<im::Composing>(expected));
}

INSTANTIATE_TEST_SUITE_P(Frameworks, InputMethodRealPeer,
                         ::testing::Values(imt::Framework::fcitx5, imt::Framework::ibus),
                         [](const auto& info) { return std::string(imt::name_of(info.param)); });
