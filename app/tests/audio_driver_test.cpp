// The virtual cable commands against a private PulseAudio server.
#include "kestovane_client_lib/audio_driver.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/process.hpp"
#include "kestovane_platform/pulse/pulse_test_server.hpp"

namespace async = kestovane_base::async;
namespace ao = kestovane_platform::audio_output;
namespace app = kestovane_client_lib;
namespace driver = kestovane_client_lib::audio_driver;

namespace {

constexpr std::string_view kNoCable =
    "未检测到 VB-CABLE，请安装后将微信输入法的麦克风设为 CABLE Output";
constexpr std::string_view kReady = "虚拟音频输出已就绪 · CABLE Input (VB-Audio Virtual Cable)";

// `pactl list <what> short` on the test's server: one line per object.
std::string pactl_list(const std::string& server, const std::string& what) {
  int fds[2];
  // A failed pipe gives an empty string, and so does a pactl that could not be started. Callers
  // that search the text for a name then fail with that empty text shown.
  if (::pipe(fds) != 0) return {};
  kestovane_base::process::SpawnOptions options;
  options.out = fds[1];
  auto pid = kestovane_base::process::spawn("/usr/bin/pactl", {"-s", server, "list", what, "short"},
                                            options);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // read returns 0 once no write end is open any more. That is why the parent closes its own copy
  // first; with it open, this loop would wait forever after pactl has ended.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  // Reaps the child after its output has been drained. Waiting first could hang, since a child
  // blocked on a full pipe does not exit.
  if (pid) ::waitpid(*pid, nullptr, 0);
  return out;
}

// A sound server of its own for each test, with the services pointed at it. The server stays null
// when it could not be started, so a test has to assert it before using anything else.
struct Pulse {
  std::unique_ptr<ao::PulseTestServer> server;
  driver::DriverServices services;
  // Atomic because the installer runs on a runtime thread while the test thread reads the count.
  std::atomic<int> installs{0};

  Pulse() {
    auto started = ao::PulseTestServer::start();
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    server = std::move(*started);
    services.host = ao::make_pulse_host(server->address());
    services.sound_server = server->address();
    // The real installer, counted.
    services.installer = [this](const std::optional<std::string>& s) {
      // The lambda holds this, so copies of services still count here and must not outlive the
      // Pulse.
      ++installs;
      return driver::run_installer(s);
    };
  }
};

}  // namespace

TEST(WechatDriverPage, OpensTheVendorsCablePage) {
  std::vector<std::string> opened;
  auto ok = app::open_wechat_driver_page([&](std::string url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  });
  EXPECT_TRUE(ok);
  ASSERT_EQ(opened.size(), 1u);
  // Only the scheme and the end of the address are pinned, which leaves the part between them free
  // to change.
  EXPECT_TRUE(opened[0].starts_with("https://"));
  EXPECT_TRUE(opened[0].ends_with("/Cable/"));
  auto failed = app::open_wechat_driver_page([](std::string) -> std::expected<void, std::string> {
    return std::unexpected("no browser");
  });
  EXPECT_EQ(failed.error(), "no browser");
}

TEST(WechatDriverInstall, CreatesTheCableThatTheDeviceSearchThenFinds) {
  Pulse p;
  ASSERT_TRUE(p.server);
  async::Runtime rt{async::Runtime::Options{2, 2}};
  auto before = async::block_on(rt, driver::wechat_audio_output(p.services));
  // Without this starting state the later success would not show that the install made the cable.
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), kNoCable);

  auto installed = async::block_on(rt, driver::install_wechat_audio_driver(p.services));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, kReady);
  EXPECT_EQ(p.installs, 1);

  auto after = async::block_on(rt, driver::wechat_audio_output(p.services));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, "CABLE Input (VB-Audio Virtual Cable)");
  // The recording end the input method listens to, fed from the sink's monitor.
  const auto sources = pactl_list(p.server->address(), "sources");
  EXPECT_NE(sources.find("kestovane_vb_cable_output"), std::string::npos) << sources;
  EXPECT_NE(sources.find("kestovane_vb_cable.monitor"), std::string::npos) << sources;

  // Present now: the quick check answers and the server is left alone.
  const auto modules = pactl_list(p.server->address(), "modules");
  auto again = async::block_on(rt, driver::install_wechat_audio_driver(p.services));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, kReady);
  EXPECT_EQ(p.installs, 1);
  EXPECT_EQ(pactl_list(p.server->address(), "modules"), modules);
}

TEST(WechatDriverInstall, ACableAlreadyThereIsReportedWithoutInstalling) {
  Pulse p;
  ASSERT_TRUE(p.server);
  // This sink is named "cable", unlike the kestovane_vb_cable that the installer creates, so a
  // cable from elsewhere has to be accepted as well.
  ASSERT_TRUE(p.server->load_null_sink("cable", "CABLE Input (VB-Audio Virtual Cable)", 48000));
  const auto modules = pactl_list(p.server->address(), "modules");
  async::Runtime rt{async::Runtime::Options{2, 2}};
  auto reply = async::block_on(rt, driver::install_wechat_audio_driver(p.services));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, kReady);
  EXPECT_EQ(p.installs, 0);
  EXPECT_EQ(pactl_list(p.server->address(), "modules"), modules);
}

TEST(WechatDriverInstall, ASecondInstallDuringTheFirstIsRefusedAtOnce) {
  Pulse p;
  ASSERT_TRUE(p.server);
  // entered tells the test that the installer is running, and go_on keeps it there, so the second
  // request surely falls inside the first.
  std::promise<void> entered, go_on;
  // Shared because the lambda is copied along with the services, and a plain future cannot be
  // copied.
  auto proceed = go_on.get_future().share();
  auto real = p.services.installer;
  p.services.installer = [&entered, proceed, real](const std::optional<std::string>& s) {
    // A promise can be set once, so a second run of this installer would throw. The later requests
    // must therefore end before they reach it.
    entered.set_value();
    proceed.wait();
    return real(s);
  };
  async::Runtime rt{async::Runtime::Options{2, 2}};
  auto first = rt.spawn(driver::install_wechat_audio_driver(p.services));
  // The time limit turns an installer that is not reached into a failed test instead of a hang.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // go_on is still unset, so a second request that waited for the first would block here without
  // end.
  auto second = async::block_on(rt, driver::install_wechat_audio_driver(p.services));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "驱动安装已在进行中");

  go_on.set_value();
  auto done = first.join_blocking();
  // There are two results to open: the outer one says that the task ran to its end, the inner one
  // holds the install's own answer.
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << done->error();
  EXPECT_EQ(**done, kReady);
  EXPECT_EQ(p.installs, 1);

  // The permit came back: the next one runs (and finds the cable).
  auto next = async::block_on(rt, driver::install_wechat_audio_driver(p.services));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, kReady);
}

TEST(WechatDriverInstall, EndingsOfTheInstallerStep) {
  Pulse p;
  ASSERT_TRUE(p.server);
  async::Runtime rt{async::Runtime::Options{2, 2}};

  // A sound server that cannot be reached: the installer fails.
  auto unreachable = p.services;
  // Changes a copy, and just the address given to the installer. The device search still uses the
  // working host and finds no cable, so the error comes from the installer step.
  unreachable.sound_server = "unix:/nonexistent/kestovane/pa.sock";
  auto failed = async::block_on(rt, driver::install_wechat_audio_driver(unreachable));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "VB-CABLE 安装未完成，请查看安装器提示");

  // An installer that ends well while no device shows up yet.
  auto quiet = p.services;
  // Success from the installer is not taken as proof: the devices are searched again, and when
  // none is found the reply is a hint, not an error. This needs a server still without a cable,
  // which the failed install above leaves behind.
  quiet.installer = [](const std::optional<std::string>&) -> std::expected<void, std::string> {
    return {};
  };
  auto hint = async::block_on(rt, driver::install_wechat_audio_driver(quiet));
  ASSERT_TRUE(hint) << hint.error();
  EXPECT_EQ(*hint, "安装程序已关闭。如已完成安装，请按安装器提示重启后重新检测。");
}
