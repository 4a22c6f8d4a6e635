/*
 * Drives a simulated mouse through its Unix control socket and checks both the replies and what a
 * subscribed BLE client then receives. The client side has to be connected and subscribed before a
 * hold, so that the packets land in the stream which take() reads afterwards. Expected packets are
 * computed from the same WAV file rather than written out by hand. The last test goes through the
 * process-wide manager and environment variables instead, and clears both when it is done.
 */
#include "kestovane_platform/ble_sim_control.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace async = kestovane_base::async;
namespace ble = kestovane_platform::ble;
namespace sim = kestovane_platform::ble::sim;
using kestovane_base::test_support::TempDir;

// A 16 kHz mono WAV of `samples` samples of a quiet ramp, written with libsndfile's reader in
// mind (plain PCM header).
void write_wav(const std::filesystem::path& path, std::size_t samples) {
  // Shifts put the low byte first whatever the host's byte order, as WAV requires.
  auto u32 = [](std::ofstream& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [](std::ofstream& o, std::uint16_t v) {
    o.put(static_cast<char>(v & 0xFF));
    o.put(static_cast<char>(v >> 8));
  };
  std::ofstream o(path, std::ios::binary);
  const auto data_bytes = static_cast<std::uint32_t>(samples * 2);
  o.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 36 more header bytes plus the data, so 1636
  // for 800 samples.
  u32(o, 36 + data_bytes);
  o.write("WAVEfmt ", 8);
  // A 16-byte format block: PCM, one channel, 16000 Hz, 32000 bytes a second (16000 * 2), 2 bytes
  // a sample frame, 16 bits.
  u32(o, 16);
  u16(o, 1);
  u16(o, 1);
  u32(o, 16000);
  u32(o, 32000);
  u16(o, 2);
  u16(o, 16);
  o.write("data", 4);
  u32(o, data_bytes);
  // Steps of 16 make each sample differ from its neighbours, so shifted or swapped frames show up.
  // 800 samples end at 12784; from 2048 samples on the value no longer fits a positive 16-bit
  // sample.
  for (std::size_t i = 0; i < samples; ++i) u16(o, static_cast<std::uint16_t>(i * 16));
}

// A client of the control socket: one line out, one line back.
class ControlClient {
 public:
  explicit ControlClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into a zeroed address, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      // Marks the failure for ok() and keeps the destructor from closing the descriptor a second
      // time.
      fd_ = -1;
    }
  }
  ~ControlClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string ask(const std::string& line) {
    std::string out = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into a failed send; otherwise SIGPIPE could end the whole
    // test process.
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
      return "<send failed>";
    std::string reply;
    // Reading single bytes takes nothing beyond the newline, which is itself dropped. End of file
    // or an error also ends the loop, so a closed connection yields an empty or partial reply.
    char c = 0;
    while (::read(fd_, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }

 private:
  int fd_ = -1;
};

class SimControlTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the simulated Bluetooth that is used on it.
  async::Runtime rt_;
  sim::SimBluetooth bt_;
  TempDir dir_{"ble-sim-control"};

  // Connects to the mouse, subscribes its audio stream and hands back handle and stream.
  struct Link {
    std::shared_ptr<ble::Peripheral> peripheral;
    std::unique_ptr<ble::NotificationStream> stream;
  };
  // The mouse must already have been added to bt_: without a matching address p stays null and is
  // dereferenced. Results of connecting and subscribing are discarded, so a failure there surfaces
  // in the caller's expectations.
  Link link(const sim::SimMouse& mouse) {
    return async::block_on(rt_, [&]() -> asio::awaitable<Link> {
      auto adapters = co_await bt_.manager()->adapters();
      auto list = co_await adapters->front()->peripherals();
      std::shared_ptr<ble::Peripheral> p;
      for (auto& candidate : *list)
        if (candidate->id() == mouse.address()) p = candidate;
      (void)co_await p->connect();
      (void)co_await p->discover_services();
      for (const auto& c : p->characteristics())
        if (c.uuid == sim::kAudioStream) (void)co_await p->subscribe(c);
      auto stream = std::move(*co_await p->notifications());
      co_return Link{p, std::move(stream)};
    });
  }

  // Stops at n packets and leaves later ones in the stream. A stream that ends early gives a
  // shorter vector, but there is no time limit here, so n should be no more than what was sent.
  std::vector<sim::Packet> take(ble::NotificationStream& stream, std::size_t n) {
    return async::block_on(rt_, [&]() -> asio::awaitable<std::vector<sim::Packet>> {
      std::vector<sim::Packet> got;
      while (got.size() < n) {
        auto next = co_await stream.next();
        if (!next) break;
        got.push_back(next->value);
      }
      co_return got;
    });
  }
};

TEST_F(SimControlTest, HoldingAButtonOverTheSocketPlaysTheWavWithThatTrigger) {
  auto mouse = bt_.add_mouse();
  auto control = sim::SimControl::listen(mouse, dir_ / "mouse.sock");
  ASSERT_TRUE(control) << control.error();
  write_wav(dir_ / "phrase.wav", 800);  // five frames

  ControlClient client(dir_ / "mouse.sock");
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client.ask("state"), "ok connected=0 subscribed=0 battery=87");
  auto l = link(*mouse);
  EXPECT_EQ(client.ask("state"), "ok connected=1 subscribed=1 battery=87");

  // Each hold is an utterance of its own session; SW2 is the voice-macro button.
  struct Case {
    const char* command;
    std::uint16_t session;
    std::uint8_t trigger;
  };
  // The order of the cases matters, because the session number goes up with each hold. The
  // commands end in a space since the path is appended directly.
  for (const Case& c : {Case{"hold sw2 ", 1, 1}, Case{"hold sw1 ", 2, 0}}) {
    sim::UtteranceScript script;
    script.session = c.session;
    script.trigger = c.trigger;
    // Built with the session and trigger of this case, so the packet comparison below covers those
    // as well as the audio.
    auto expected = sim::utterance_from_wav(dir_ / "phrase.wav", script);
    ASSERT_TRUE(expected);
    // END's moment comes with the reply, on the wall clock, between the ask and the answer.
    const auto asked = std::chrono::system_clock::now();
    const std::string reply = client.ask(c.command + (dir_ / "phrase.wav").string());
    const auto answered = std::chrono::system_clock::now();
    const std::string head = "ok " + std::to_string(expected->size()) + " end_us=";
    ASSERT_TRUE(reply.starts_with(head)) << reply;
    const auto end_us = std::stoll(reply.substr(head.size()));
    auto us = [](auto t) {
      return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    };
    // Both bounds are cut down to whole microseconds, so equality has to be allowed when
    // everything falls within one.
    EXPECT_GE(end_us, us(asked));
    EXPECT_LE(end_us, us(answered));
    // Takes exactly this utterance, so the next case starts reading at its own first packet.
    EXPECT_EQ(take(*l.stream, expected->size()), *expected) << c.command;
  }
}

TEST_F(SimControlTest, CommandsChangeTheMouseAndBadOnesAreRefused) {
  auto mouse = bt_.add_mouse();
  auto control = sim::SimControl::listen(mouse, dir_ / "mouse.sock");
  ASSERT_TRUE(control) << control.error();
  auto l = link(*mouse);
  struct Case {
    std::string command;
    std::string reply;
  };
  // The rows run in order on one mouse and build on each other: 42 must survive the refused
  // battery values and still be there after the drop.
  const Case cases[] = {
      {"battery 42", "ok"},
      {"state", "ok connected=1 subscribed=1 battery=42"},
      {"battery 101", "error battery level must be 0 to 100: 101"},
      {"battery -1", "error battery level must be 0 to 100: -1"},
      {"battery 4x", "error battery level must be 0 to 100: 4x"},
      {"hold sw3 /x.wav", "error unknown button: sw3"},
      {"hold sw1", "error hold needs a WAV path"},
      {"hold sw1 " + (dir_ / "missing.wav").string(), ""},  // prefix checked below
      {"", "error empty command"},
      {"press", "error unknown command: press"},
      {"drop", "ok"},
      {"state", "ok connected=0 subscribed=0 battery=42"},
  };
  for (const auto& c : cases) {
    // Calls the command handler directly, without the socket in between.
    auto reply = (*control)->execute(c.command);
    // An empty expected reply marks the row whose error is compared by its start alone, "error "
    // and the path.
    if (c.reply.empty()) {
      EXPECT_TRUE(reply.starts_with("error " + (dir_ / "missing.wav").string())) << reply;
    } else {
      EXPECT_EQ(reply, c.reply) << c.command;
    }
  }
}

TEST_F(SimControlTest, SocketIsTheOwnersAloneReplacesAStaleOneAndGoesAtTheEnd) {
  auto mouse = bt_.add_mouse();
  const auto path = dir_ / "mouse.sock";
  {
    auto first = sim::SimControl::listen(mouse, path);
    ASSERT_TRUE(first) << first.error();
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    // The mask keeps the nine permission bits and removes the file type; 0600 is read and write
    // for the owner.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // A second listener (the back end made again) takes the socket over.
    auto second = sim::SimControl::listen(mouse, path);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(ControlClient(path).ask("state"), "ok connected=0 subscribed=0 battery=87");
  }
  // Both listeners have gone by now, the second before the first.
  EXPECT_FALSE(std::filesystem::exists(path));

  // Something that is not a socket is never removed to make room.
  std::ofstream(dir_ / "notes.txt") << "keep";
  EXPECT_FALSE(sim::SimControl::listen(mouse, dir_ / "notes.txt"));
  // The content is read back because a refusal alone would not show that the file was left intact.
  EXPECT_EQ(kestovane_base::test_support::read_file(dir_ / "notes.txt"), "keep");
}

TEST_F(SimControlTest, TheClientsBackEndListensOnlyWhenAsked) {
  const auto path = dir_ / "client.sock";
  ::setenv("KESTOVANE_BLE", "sim", 1);
  ::unsetenv("KESTOVANE_BLE_SIM_CONTROL");
  // Dropping the current manager makes the next system_manager() call build one from the
  // environment as it is now. Without this step a changed variable would have no effect.
  ble::set_system_manager(nullptr);
  (void)ble::system_manager();
  EXPECT_FALSE(std::filesystem::exists(path));

  ::setenv("KESTOVANE_BLE_SIM_CONTROL", path.c_str(), 1);
  ble::set_system_manager(nullptr);
  (void)ble::system_manager();
  EXPECT_EQ(ControlClient(path).ask("state"), "ok connected=0 subscribed=0 battery=87");

  ::unsetenv("KESTOVANE_BLE_SIM_CONTROL");
  ble::set_system_manager(nullptr);
  (void)ble::system_manager();  // a back end without control: the old socket is gone
  EXPECT_FALSE(std::filesystem::exists(path));
  ::unsetenv("KESTOVANE_BLE");
  // The variables are unset before this, so later tests in the same process do not inherit the
  // simulated back end.
  ble::set_system_manager(nullptr);
}

}  // namespace
