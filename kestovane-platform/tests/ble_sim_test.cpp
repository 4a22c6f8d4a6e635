/*
 * Tests the simulated Bluetooth back end in layers: UUID text, the choice of the process's
 * manager, the packets that make up an utterance, the WAV reader that feeds them, and a virtual
 * mouse used through the adapter and peripheral interfaces. The packet tests compare whole byte
 * sequences. The mouse tests run client coroutines on a runtime, mostly in the order list,
 * connect, discover, subscribe, while the test changes the mouse from outside. Where time matters,
 * a TestClock stands in for real waiting, and the test must let the coroutine reach its wait
 * before it moves that clock.
 */
#include "kestovane_platform/ble_sim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"

namespace {

namespace asio = boost::asio;
namespace async = kestovane_base::async;
namespace ble = kestovane_platform::ble;
namespace sim = kestovane_platform::ble::sim;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// ---- UUIDs -----------------------------------------------------------------------------------

TEST(BleUuid, ParsesEitherCaseAndWritesLowerCase) {
  // The input mixes cases, so equality with the constant shows that parsing compares values and
  // not spelling.
  auto u = ble::Uuid::parse("7A6F0002-8e21-4A31-9b55-766F6C736500");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->to_string(), "7a6f0002-8e21-4a31-9b55-766f6c736500");
  EXPECT_EQ(*u, sim::kAudioStream);
}

TEST(BleUuid, RefusesMalformedText) {
  // Apart from the empty text, each entry breaks a valid UUID in one place, so a parser missing
  // one check would fail on the entry for it.
  for (const char* text : {"", "7a6f0002-8e21-4a31-9b55-766f6c73650",  // one digit short
                           "7a6f0002-8e21-4a31-9b55-766f6c7365000",    // one too many
                           "7a6f0002_8e21-4a31-9b55-766f6c736500",     // wrong separator
                           "7a6f000g-8e21-4a31-9b55-766f6c736500"}) {  // not hexadecimal
    EXPECT_FALSE(ble::Uuid::parse(text)) << text;
  }
}

// ---- the process's back end ---------------------------------------------------------------

std::size_t adapter_count(async::Runtime& rt) {
  // block_on drives the coroutine to its end and returns its value, which lets an ordinary test
  // function ask an asynchronous question.
  return async::block_on(rt, []() -> asio::awaitable<std::size_t> {
    auto list = co_await ble::system_manager()->adapters();
    // A failed listing and an empty one both count as 0; callers cannot tell them apart.
    co_return list ? list->size() : 0;
  });
}

TEST(BleSystemManager, SimulatorOnlyWhenAskedForOtherwiseNoAdapter) {
  async::Runtime rt;
  ::unsetenv("KESTOVANE_BLE");
  // No bluetoothd here, whatever the machine's own system bus has.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestovane-system-bus", 1);
  // Clearing the manager makes the next system_manager() call choose again from the environment,
  // so each clearing has to come after the variables are set.
  ble::set_system_manager(nullptr);
  EXPECT_EQ(adapter_count(rt), 0u);

  ::setenv("KESTOVANE_BLE", "sim", 1);
  ble::set_system_manager(nullptr);
  EXPECT_EQ(adapter_count(rt), 1u);

  ::unsetenv("KESTOVANE_BLE");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Clears the simulator chosen above, so that later tests in this process do not inherit it.
  ble::set_system_manager(nullptr);
}

// ---- audio scripts ---------------------------------------------------------------------------

std::vector<sim::Lc3Frame> numbered_frames(std::size_t n) {
  std::vector<sim::Lc3Frame> frames(n);
  // Frame i holds only the byte 0xA0 + i, cut to eight bits: frame 1 is all 0xA1, frame 96 wraps
  // to 0x00, and frames 256 apart are equal.
  for (std::size_t i = 0; i < n; ++i) frames[i].fill(static_cast<std::uint8_t>(0xA0 + i));
  return frames;
}

Bytes audio_packet(std::uint16_t session, std::uint32_t seq, std::uint8_t fill) {
  // Eight header bytes come first, with the session in two bytes and the sequence number in four,
  // both low byte first: session 0x1234 is written 34 12.
  Bytes p{0x01,
          0x02,
          static_cast<std::uint8_t>(session),
          static_cast<std::uint8_t>(session >> 8),
          static_cast<std::uint8_t>(seq),
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq >> 16),
          static_cast<std::uint8_t>(seq >> 24)};
  // One frame of 40 equal bytes follows, for 48 bytes in all. This matches numbered_frames, whose
  // frames also repeat one byte.
  p.insert(p.end(), 40, fill);
  return p;
}

TEST(SimUtterance, WritesTheMousesPacketsByteForByte) {
  sim::UtteranceScript script;
  script.session = 0x1234;
  script.trigger = 1;
  auto packets = sim::build_utterance(numbered_frames(2), script);
  ASSERT_EQ(packets.size(), 4u);
  // The format fields are low byte first too: 80 3E is 0x3E80 = 16000, 10 27 is 0x2710 = 10000,
  // and 28 00 is 40, the size of a frame.
  EXPECT_EQ(packets[0], (Bytes{0x01, 0x01, 0x34, 0x12, 0, 0, 0, 0,              // START
                               0x01, 0x01, 0x80, 0x3E, 0x10, 0x27, 0x28, 0x00,  // format
                               0x01}));                                         // SW2
  EXPECT_EQ(packets[1], audio_packet(0x1234, 0, 0xA0));
  EXPECT_EQ(packets[2], audio_packet(0x1234, 1, 0xA1));
  // END carries the number of frames where audio packets carry their sequence number, so it is one
  // more than the last sequence number, 1.
  EXPECT_EQ(packets[3], (Bytes{0x01, 0x03, 0x34, 0x12, 2, 0, 0, 0, 0x00}));  // END, 2 frames
}

TEST(SimUtterance, SequenceNumbersAreLittleEndianPastOneByte) {
  // 300 frames push the sequence number past 255, where a writer that filled only the lowest byte
  // would show.
  auto packets = sim::build_utterance(numbered_frames(300), {});
  // START is packet 0, so sequence number 258 sits at index 259. It is written 02 01 00 00, and
  // its fill is 0xA0 + 258 = 418, cut to 0xA2.
  EXPECT_EQ(packets[1 + 258], audio_packet(1, 258, static_cast<std::uint8_t>(0xA0 + 258)));
  // The count 300 is 0x012C, written 2C 01. The session is 1 because the default script is used.
  EXPECT_EQ(packets.back(), (Bytes{0x01, 0x03, 0x01, 0x00, 0x2C, 0x01, 0, 0, 0x00}));
}

TEST(SimUtterance, AppliesLossesRepeatsAndInjectedPackets) {
  struct Case {
    const char* name;
    sim::UtteranceScript script;
    std::vector<std::string>
        expected;  // "S" start (with its length), "A<seq>", "X" injected, "E<count>/<reason>"
  };
  // Reduces each packet to a short label, so a failure prints a readable sequence. Sequence
  // numbers and counts are read from their low byte alone, which is enough for the three frames
  // used here.
  auto describe = [](const std::vector<sim::Packet>& packets) {
    std::vector<std::string> out;
    for (const auto& p : packets) {
      // The size is tested first, so a one-byte injected packet is labelled before the header
      // bytes are indexed.
      if (p.size() < 8 || p[0] != 1) {
        out.push_back("X");
      } else if (p[1] == 1) {
        out.push_back("S" + std::to_string(p.size()));
      } else if (p[1] == 2) {
        out.push_back("A" + std::to_string(p[4]));
      } else {
        out.push_back("E" + std::to_string(p[4]) + "/" + std::to_string(p[8]));
      }
    }
    return out;
  };
  sim::UtteranceScript no_trigger;
  no_trigger.trigger_byte = false;
  sim::UtteranceScript lossy;
  // Losses and repeats are named by frame number. A lost frame leaves a gap, A0 then A2, and the
  // later frames keep their numbers.
  lossy.lost = {1};
  sim::UtteranceScript repeats;
  repeats.repeated = {0};
  sim::UtteranceScript injected;
  // The key is the frame the packet goes in front of. 99 lies beyond the three frames, so that
  // packet lands after the last one, before END.
  injected.injected = {{1, Bytes{0xFF}}, {99, Bytes{0xEE}}};
  sim::UtteranceScript failed;
  failed.end_reason = 2;
  sim::UtteranceScript open_ended;
  open_ended.send_end = false;

  const std::vector<Case> cases = {
      {"defaults", {}, {"S17", "A0", "A1", "A2", "E3/0"}},
      {"START without trigger byte", no_trigger, {"S16", "A0", "A1", "A2", "E3/0"}},
      {"lost frame still counted by END", lossy, {"S17", "A0", "A2", "E3/0"}},
      {"repeated frame", repeats, {"S17", "A0", "A0", "A1", "A2", "E3/0"}},
      {"injected before a frame and before END",
       injected,
       {"S17", "A0", "X", "A1", "A2", "X", "E3/0"}},
      {"recording failed", failed, {"S17", "A0", "A1", "A2", "E3/2"}},
      {"no END", open_ended, {"S17", "A0", "A1", "A2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(sim::build_utterance(numbered_frames(3), c.script)), c.expected) << c.name;
  }
}

TEST(SimUtterance, EncodesTenMillisecondFramesPaddingTheLast) {
  // A 10 ms frame at 16 kHz is 160 samples: 1000 samples fill six frames and leave 40, which need
  // 120 samples of padding.
  std::vector<std::int16_t> pcm(1000, 0);
  auto frames = sim::encode_lc3(pcm);
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), 7u);  // 6 full frames and one padded
  // No samples is a success with no frames, not an error.
  auto none = sim::encode_lc3({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto tone = sim::encode_lc3(sim::builtin_utterance_pcm());
  ASSERT_TRUE(tone);
  // At 10 ms a frame, 70 frames mean that the built-in utterance lasts about 0.7 s or more.
  EXPECT_GE(tone->size(), 70u);
  EXPECT_NE(tone->at(10), frames->at(0));  // a tone does not code like silence
}

// A minimal PCM WAV written by hand, so the reader is checked against known bytes.
void write_wav(const std::filesystem::path& path, int rate, int channels,
               const std::vector<std::int16_t>& samples) {
  // Both helpers write the low byte first by shifting, so the file comes out the same whatever the
  // byte order of the machine.
  auto u32 = [](std::ofstream& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [](std::ofstream& o, std::uint16_t v) {
    o.put(static_cast<char>(v & 0xFF));
    o.put(static_cast<char>(v >> 8));
  };
  std::ofstream o(path, std::ios::binary);
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  o.write("RIFF", 4);
  // The RIFF size leaves out its own eight bytes, "RIFF" and the size itself. The other 36 header
  // bytes and the data remain: six mono samples give 36 + 12 = 48.
  u32(o, 36 + data_bytes);
  o.write("WAVEfmt ", 8);
  u32(o, 16);
  // Format tag 1 means uncompressed PCM.
  u16(o, 1);
  u16(o, static_cast<std::uint16_t>(channels));
  u32(o, static_cast<std::uint32_t>(rate));
  // Bytes per second, then bytes per sample across all channels: 32000 and 2 for 16 kHz mono,
  // 176400 and 4 for 44.1 kHz stereo.
  u32(o, static_cast<std::uint32_t>(rate * channels * 2));
  u16(o, static_cast<std::uint16_t>(channels * 2));
  u16(o, 16);
  o.write("data", 4);
  u32(o, data_bytes);
  // The cast keeps the two's complement bits, so -1 is written FF FF and -32768 is written 00 80.
  for (auto s : samples) u16(o, static_cast<std::uint16_t>(s));
}

class SimWav : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate
    // processes out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("kestovane-ble-sim-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SimWav, ReadsSixteenKilohertzMono) {
  // Both ends of the 16-bit range and the values around zero are here, so a wrong sign or byte
  // order changes at least one of them.
  std::vector<std::int16_t> samples{0, 1, -1, 32767, -32768, 1234};
  write_wav(dir_ / "ok.wav", 16000, 1, samples);
  auto pcm = sim::read_wav_16k_mono(dir_ / "ok.wav");
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_EQ(*pcm, samples);

  auto packets = sim::utterance_from_wav(dir_ / "ok.wav");
  ASSERT_TRUE(packets);
  // Six samples are far less than the 160 of a frame, so padding makes them exactly one.
  EXPECT_EQ(packets->size(), 3u);  // START, one frame, END
}

TEST_F(SimWav, RefusesOtherFormatsAndMissingFiles) {
  write_wav(dir_ / "cd.wav", 44100, 2, std::vector<std::int16_t>(8, 0));
  auto wrong = sim::read_wav_16k_mono(dir_ / "cd.wav");
  ASSERT_FALSE(wrong);
  // The message has to name both what was expected and what was found, since the user sees only
  // this text when a recording is refused.
  EXPECT_NE(wrong.error().find("expected 16000 Hz mono, found 44100 Hz with 2 channels"),
            std::string::npos);
  EXPECT_FALSE(sim::read_wav_16k_mono(dir_ / "missing.wav"));
}

// ---- the virtual mouse -------------------------------------------------------------------

class SimMouseTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no mouse, scan or link carries over from one
  // test to the next.
  async::Runtime rt_;
  sim::SimBluetooth bt_;

  std::shared_ptr<ble::Adapter> adapter() {
    return async::block_on(rt_, [this]() -> asio::awaitable<std::shared_ptr<ble::Adapter>> {
      auto list = co_await bt_.manager()->adapters();
      // The listing has to succeed and hold at least one adapter, which the simulator provides
      // even with no mouse added.
      co_return list->front();
    });
  }

  // A handle of the mouse with this address from the adapter's listing.
  static asio::awaitable<std::shared_ptr<ble::Peripheral>> handle(ble::Adapter& a,
                                                                  const std::string& address) {
    // Each call lists the devices afresh, and an address that is not listed yields a null pointer.
    auto list = co_await a.peripherals();
    for (auto& p : *list)
      if (p->id() == address) co_return p;
    co_return nullptr;
  }

  static std::optional<ble::Characteristic> find(const ble::Peripheral& p, const ble::Uuid& uuid) {
    // Callers run discover_services first and dereference the result directly, so they ask only
    // for characteristics the configured mouse has.
    for (const auto& c : p.characteristics())
      if (c.uuid == uuid) return c;
    return std::nullopt;
  }
};

TEST_F(SimMouseTest, ScannedMouseAppearsOnlyOnceTheScanHasRunLongEnough) {
  // With the test clock in place, scan time passes only through advance(), so the count before it
  // cannot change by chance.
  async::TestClock clock;
  sim::MouseConfig cfg;
  cfg.visibility = sim::Visibility::AfterScan;
  cfg.seen_after = 2s;
  bt_.add_mouse(cfg);
  auto a = adapter();
  auto count = [&] {
    return async::block_on(rt_, [&]() -> asio::awaitable<std::size_t> {
      co_return (co_await a->peripherals())->size();
    });
  };
  EXPECT_EQ(count(), 0u);
  async::block_on(rt_, [&]() -> asio::awaitable<void> { (void)co_await a->start_scan({}); });
  EXPECT_EQ(count(), 0u);
  // Advancing by exactly seen_after is enough: the mouse is visible from that moment on, not only
  // after it.
  clock.advance(2s);
  EXPECT_EQ(count(), 1u);
  async::block_on(rt_, [&]() -> asio::awaitable<void> { (void)co_await a->stop_scan(); });
  EXPECT_EQ(count(), 1u);  // the platform remembers what it saw
  EXPECT_FALSE(bt_.scanning());
}

TEST_F(SimMouseTest, ReleasingTheAdapterEndsItsScan) {
  auto a = adapter();
  async::block_on(rt_, [&]() -> asio::awaitable<void> { (void)co_await a->start_scan({}); });
  EXPECT_TRUE(bt_.scanning());
  // adapter() hands out the only reference the test holds, so this destroys the adapter. No
  // stop_scan is called; the scan ends with its owner.
  a.reset();
  EXPECT_FALSE(bt_.scanning());
}

TEST_F(SimMouseTest, NotificationsAreBufferedFromSubscribingAndEndWithTheLink) {
  auto mouse = bt_.add_mouse();
  auto a = adapter();
  auto got =
      async::block_on(rt_, [&]() -> asio::awaitable<std::vector<std::optional<ble::Notification>>> {
        auto p = co_await handle(*a, mouse->address());
        EXPECT_TRUE(co_await p->connect());
        EXPECT_TRUE(co_await p->discover_services());
        auto stream_char = find(*p, sim::kAudioStream);
        // notify reports whether anyone was subscribed, and a value sent too early is not queued:
        // it does not turn up in the results below.
        EXPECT_FALSE(mouse->notify(sim::kAudioStream, {9}));  // not subscribed yet
        EXPECT_TRUE(co_await p->subscribe(*stream_char));
        // Both values are sent before the stream is asked for, so they survive only if buffering
        // starts with the subscription.
        EXPECT_TRUE(mouse->notify(sim::kAudioStream, {1}));
        EXPECT_TRUE(mouse->notify(sim::kAudioStream, {2}));
        auto stream = co_await p->notifications();
        // The link goes before the first read. The stream must still hand over both queued values
        // and only then report its end, so three reads are made.
        mouse->drop_link();
        std::vector<std::optional<ble::Notification>> out;
        for (int i = 0; i < 3; ++i) out.push_back(co_await (*stream)->next());
        co_return out;
      });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ble::Notification{sim::kAudioStream, {1}}));
  EXPECT_EQ(got[1], (ble::Notification{sim::kAudioStream, {2}}));
  EXPECT_FALSE(got[2]);  // drained, then the end
}

TEST_F(SimMouseTest, LettingGoOfEveryHandleReleasesTheConnection) {
  auto mouse = bt_.add_mouse();
  sim::MouseConfig held;
  held.address = "C0:FF:EE:00:00:02";
  held.system_connected = true;
  auto os_held = bt_.add_mouse(held);
  auto a = adapter();
  async::block_on(rt_, [&]() -> asio::awaitable<void> {
    for (auto* m : {mouse.get(), os_held.get()}) {
      // The handle lives for one turn of the loop. Its destruction at the end of the turn is the
      // only thing that ends the subscription and, for the first mouse, the connection.
      auto p = co_await handle(*a, m->address());
      // The second mouse is already connected by the system, so this client makes no connection of
      // its own there.
      if (!m->connected()) (void)co_await p->connect();
      (void)co_await p->discover_services();
      (void)co_await p->subscribe(*find(*p, sim::kAudioStream));
      EXPECT_TRUE(m->subscribed(sim::kAudioStream));
    }
  });
  EXPECT_EQ(mouse->live_handles(), 0u);
  EXPECT_FALSE(mouse->connected());
  EXPECT_FALSE(mouse->subscribed(sim::kAudioStream));
  EXPECT_TRUE(os_held->connected());  // the operating system's own link stays
  EXPECT_FALSE(os_held->subscribed(sim::kAudioStream));
}

TEST_F(SimMouseTest, HangingConnectAndSlowTouchpadWaitOnTheClockAndCancel) {
  async::TestClock clock;
  sim::MouseConfig cfg;
  cfg.faults.connect_hangs = true;
  cfg.touchpad.delay = 5s;
  auto mouse = bt_.add_mouse(cfg);
  auto a = adapter();
  // Atomic because the coroutine sets it on the runtime's thread while the test thread polls it.
  std::atomic<int> phase{0};
  auto task = rt_.spawn([&]() -> asio::awaitable<int> {
    auto p = co_await handle(*a, mouse->address());
    phase = 1;
    auto connect = co_await async::with_timeout(60s, p->connect());
    EXPECT_FALSE(connect);  // only the deadline ended it
    // With the fault cleared, the second connect can finish, which also shows that the cancelled
    // one left nothing blocking it.
    mouse->configure([](sim::MouseConfig& c) { c.faults.connect_hangs = false; });
    (void)co_await p->connect();
    (void)co_await p->discover_services();
    phase = 2;
    // The 4 s deadline falls before the mouse's 5 s delay, so this read is cancelled. The next
    // read starts a full 5 s delay of its own.
    auto slow = co_await async::with_timeout(4s, p->read(*find(*p, sim::kTouchpadGain)));
    EXPECT_FALSE(slow);
    phase = 3;
    auto read = co_await p->read(*find(*p, sim::kTouchpadGain));
    co_return read ? (*read)[0] : -1;
  });
  auto reach = [&](int step) {
    while (phase != step) std::this_thread::sleep_for(1ms);
  };
  // Each step moves the clock exactly to one deadline and waits for its effect, so no two
  // deadlines ever compete.
  reach(1);
  // The clock may move only once both waits are registered. A wait that began after the advance
  // would count from the new time, and nothing would wake it.
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the hanging connect and its deadline
  clock.advance(60s);
  reach(2);
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the slow read and its deadline
  clock.advance(4s);
  reach(3);
  // This read has no deadline around it, so its delay is the only sleeper. Fake time by the end is
  // 60 + 4 + 5 = 69 s.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  auto r = task.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4);
  // The connect that was cut off counts as a request as well.
  EXPECT_EQ(mouse->connect_requests(), 2u);
}

TEST_F(SimMouseTest, WriteHookCanAnswerWithANotification) {
  sim::MouseConfig cfg;
  cfg.has_smp = true;
  auto mouse = bt_.add_mouse(cfg);
  mouse->on_write(sim::kSmpCharacteristic, [](sim::SimMouse& m, std::span<const std::uint8_t> v) {
    // The bytes go back reversed, so the answer cannot be mistaken for the request echoed
    // unchanged: 1 2 3 returns as 3 2 1.
    m.notify(sim::kSmpCharacteristic, Bytes(v.rbegin(), v.rend()));
  });
  auto a = adapter();
  auto answer = async::block_on(rt_, [&]() -> asio::awaitable<std::optional<ble::Notification>> {
    auto p = co_await handle(*a, mouse->address());
    (void)co_await p->connect();
    (void)co_await p->discover_services();
    auto smp = *find(*p, sim::kSmpCharacteristic);
    (void)co_await p->subscribe(smp);
    // The subscription comes before the write because the hook notifies during it, and a
    // notification without a subscriber is not delivered.
    auto stream = co_await p->notifications();
    const Bytes request{1, 2, 3};
    EXPECT_FALSE(co_await p->write(smp, request, ble::WriteType::WithResponse));  // not allowed
    EXPECT_TRUE(co_await p->write(smp, request, ble::WriteType::WithoutResponse));
    EXPECT_EQ(p->mtu(), 247);
    co_return co_await (*stream)->next();
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, (Bytes{3, 2, 1}));
}

// The client reads the mouse from its io threads while a test (or the simulator's owner)
// changes it from another; run under ThreadSanitizer, this finds unguarded state.
TEST_F(SimMouseTest, ChangesWhileTheLinkReadsFromAnotherThread) {
  auto mouse = bt_.add_mouse();
  const std::string address = mouse->address();
  auto a = adapter();
  std::atomic<bool> reading{true};
  std::thread changer([&] {
    for (int i = 0; reading; ++i) {
      mouse->configure([i](sim::MouseConfig& c) {
        c.address = "11:22:33:44:55:66";  // ignored: a device keeps its address
        // Odd turns remove the battery characteristic and even turns set it to 50, so a read may
        // meet either state.
        c.battery = i % 2 ? std::nullopt : std::optional<Bytes>(Bytes{50});
      });
    }
  });
  async::block_on(rt_, [&]() -> asio::awaitable<void> {
    auto p = co_await handle(*a, address);
    (void)co_await p->connect();
    (void)co_await p->discover_services();
    // Built by hand and not looked up, because the battery may be absent at the moment of
    // discovery.
    const ble::Characteristic battery{sim::kBatteryLevel, sim::kBatteryService, 0};
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(p->id(), address);
      EXPECT_EQ(mouse->address(), address);
      auto level = co_await p->read(battery);
      if (level) {
        // 87 is the value from before the changer's first turn, as the changer itself writes only
        // 50 or nothing.
        EXPECT_TRUE(*level == Bytes{50} || *level == Bytes{87});
      } else {
        EXPECT_EQ(level.error().message, "characteristic not found on this device");
      }
    }
  });
  // Has to come before the join, since the changer loops until it sees this flag cleared.
  reading = false;
  changer.join();
  EXPECT_EQ(mouse->config().address, address);
}

TEST_F(SimMouseTest, PlaysItsUtteranceOnItsOwnAfterTheAudioStreamIsSubscribed) {
  async::TestClock clock;
  sim::MouseConfig cfg;
  cfg.autoplay = sim::AutoPlay{};
  auto mouse = bt_.add_mouse(cfg);
  // Built from the same built-in audio and a default script, so the mouse must match it in session
  // number, order and every byte.
  auto expected = sim::build_utterance(*sim::encode_lc3(sim::builtin_utterance_pcm()), {});
  auto a = adapter();
  auto task = rt_.spawn([&]() -> asio::awaitable<std::vector<sim::Packet>> {
    auto p = co_await handle(*a, mouse->address());
    (void)co_await p->connect();
    (void)co_await p->discover_services();
    (void)co_await p->subscribe(*find(*p, sim::kAudioStream));
    auto stream = std::move(*co_await p->notifications());
    std::vector<sim::Packet> got;
    while (got.size() < expected.size()) got.push_back((co_await stream->next())->value);
    co_return got;
  });
  // Small steps let the mouse and the reading task take turns, as each new wait starts only after
  // the earlier one has ended.
  ASSERT_TRUE(clock.advance_until([&] { return task.is_finished(); }, 10ms));
  auto got = task.join_blocking();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);
}

}  // namespace
