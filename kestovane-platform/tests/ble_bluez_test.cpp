// The BlueZ back end through kestovane_platform::ble, against the bluetoothd stand-in on a
// private bus (one bus and stand-in per test).

#include "kestovane_platform/bluez/ble_bluez.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_platform/ble_sim.hpp"
#include "kestovane_platform/bluez/bluez_test.hpp"

namespace {

namespace asio = boost::asio;
namespace async = kestovane_base::async;
namespace ble = kestovane_platform::ble;
namespace bluez = kestovane_platform::ble::bluez;
namespace sim = kestovane_platform::ble::sim;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ble::Result;
using kestovane_base::test_support::eventually;

const std::string kAudio = sim::kAudioStream.to_string();
const std::string kBattery = sim::kBatteryLevel.to_string();
const std::string kTouchpad = sim::kTouchpadGain.to_string();

std::optional<ble::Characteristic> find(const std::vector<ble::Characteristic>& all,
                                        const ble::Uuid& uuid) {
  for (const auto& c : all)
    if (c.uuid == uuid) return c;
  return std::nullopt;
}

class BluezBackEnd : public ::testing::Test {
 protected:
  void start(std::vector<std::string> options = {}) {
    auto s = bluez::BluezStandin::start(options);
    ASSERT_TRUE(s) << s.error();
    standin_ = std::move(*s);
    manager_ = bluez::make_manager({.bus_address = standin_->address()});
  }
  void TearDown() override {
    rt_.shutdown();
    mouse_.reset();
    adapter_.reset();
    manager_.reset();
    standin_.reset();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return async::block_on(rt_, std::move(a));
  }

  std::shared_ptr<ble::Adapter> adapter() {
    auto list = run(manager_->adapters());
    EXPECT_TRUE(list) << list.error().message;
    if (!list || list->empty()) return nullptr;
    return list->front();
  }

  std::vector<std::shared_ptr<ble::Peripheral>> listing() {
    auto l = run(adapter_->peripherals());
    EXPECT_TRUE(l) << l.error().message;
    return l ? *l : std::vector<std::shared_ptr<ble::Peripheral>>{};
  }

  // A known mouse, connected and discovered.
  void connect_mouse() {
    adapter_ = adapter();
    ASSERT_TRUE(adapter_);
    auto l = listing();
    ASSERT_EQ(l.size(), 1u);
    mouse_ = l.front();
    auto c = run(mouse_->connect());
    ASSERT_TRUE(c) << c.error().message;
    auto d = run(mouse_->discover_services());
    ASSERT_TRUE(d) << d.error().message;
  }

  ble::Characteristic characteristic(const ble::Uuid& uuid) {
    auto c = find(mouse_->characteristics(), uuid);
    EXPECT_TRUE(c) << uuid.to_string();
    return c.value_or(ble::Characteristic{});
  }

  std::unique_ptr<ble::NotificationStream> stream() {
    auto s = run(mouse_->notifications());
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  std::optional<ble::Notification> next(ble::NotificationStream& s) { return run(s.next()); }

  async::Runtime rt_;
  std::unique_ptr<bluez::BluezStandin> standin_;
  std::shared_ptr<ble::Manager> manager_;
  std::shared_ptr<ble::Adapter> adapter_;
  std::shared_ptr<ble::Peripheral> mouse_;
};

// ---- adapters ----------------------------------------------------------------------------------

TEST_F(BluezBackEnd, AdaptersFromTheObjectTree) {
  struct Case {
    std::vector<std::string> options;
    std::size_t adapters;
  };
  for (const auto& c : {Case{{"--no-adapter"}, 0}, Case{{}, 1}}) {
    start(c.options);
    auto list = run(manager_->adapters());
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), c.adapters);
    if (c.adapters) {
      EXPECT_EQ(list->front()->name(), "hci0");
    }
    EXPECT_TRUE(bluez::available({.bus_address = standin_->address()}));
    manager_.reset();
    standin_.reset();
  }
}

TEST_F(BluezBackEnd, WithoutBluetoothdTheListingFailsWithTheBusText) {
  start();
  standin_->stop_bluetoothd();
  EXPECT_FALSE(bluez::available({.bus_address = standin_->address()}));
  auto list = run(manager_->adapters());
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message.find("org.freedesktop.DBus.Error.NameHasNoOwner"),
            std::string::npos)
      << list.error().message;
  EXPECT_FALSE(bluez::available({.bus_address = "unix:path=/nonexistent/kestovane-bus"}));
}

TEST_F(BluezBackEnd, APoweredOffAdapterRefusesToScan) {
  start({"--powered-off"});
  adapter_ = adapter();
  auto r = run(adapter_->start_scan({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org.bluez.Error.NotReady: Resource Not Ready");
}

TEST_F(BluezBackEnd, TheProcessTakesBluezWhenBluetoothdIsOnTheSystemBus) {
  start();
  ::unsetenv("KESTOVANE_BLE");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", standin_->address().c_str(), 1);
  ble::set_system_manager(nullptr);
  auto list = run(ble::system_manager()->adapters());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  // The simulated mouse only when asked for.
  ::setenv("KESTOVANE_BLE", "sim", 1);
  ble::set_system_manager(nullptr);
  list = run(ble::system_manager()->adapters());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front()->name(), "sim0");
  ::unsetenv("KESTOVANE_BLE");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ble::set_system_manager(nullptr);
}

// ---- search ------------------------------------------------------------------------------------

TEST_F(BluezBackEnd, AKnownMouseIsListedWithoutAScan) {
  start({"--known"});
  adapter_ = adapter();
  auto l = listing();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]->id(), "C0:FF:EE:00:51:4D");
  auto p = run(l[0]->properties());
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->address, "C0:FF:EE:00:51:4D");
  EXPECT_EQ((*p)->local_name, "Kestovane Mouse");
  EXPECT_NE(std::find((*p)->services.begin(), (*p)->services.end(), sim::kMouseService),
            (*p)->services.end());
  EXPECT_FALSE((*p)->rssi);  // not seen by a running discovery
  EXPECT_EQ(standin_->stat("start_discovery"), 0u);
}

TEST_F(BluezBackEnd, AScanFindsTheMouseWithItsSignalStrength) {
  start();
  adapter_ = adapter();
  EXPECT_TRUE(listing().empty());
  ASSERT_TRUE(run(adapter_->start_scan({})));
  ASSERT_TRUE(eventually([&] { return !listing().empty(); }));
  auto p = run(listing().front()->properties());
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->rssi, std::optional<std::int16_t>(-52));
  // A second start from the same connection: bluetoothd's InProgress, not a failure.
  EXPECT_TRUE(run(adapter_->start_scan({})));
  ASSERT_TRUE(run(adapter_->stop_scan()));
  EXPECT_EQ(standin_->stat("stop_discovery"), 1u);
  ASSERT_TRUE(eventually([&] {
    auto q = run(listing().front()->properties());
    return q && *q && !(*q)->rssi;
  }));
}

TEST_F(BluezBackEnd, AServiceFilterPassesOnlyWhatAdvertisesTheService) {
  struct Case {
    std::vector<ble::Uuid> filter;
    bool found;
  };
  for (const auto& c : {Case{{sim::kMouseService}, false}, Case{{}, true}}) {
    start({"--no-advertise-service", "--seen-after-ms", "1"});
    adapter_ = adapter();
    ASSERT_TRUE(run(adapter_->start_scan(c.filter)));
    const bool found = eventually([&] { return !listing().empty(); }, 300ms);
    EXPECT_EQ(found, c.found);
    adapter_.reset();
    // The adapter that started the scan stops it when it goes.
    EXPECT_TRUE(eventually([&] { return standin_->stat("stop_discovery") == 1; }));
    manager_.reset();
    standin_.reset();
  }
}

// Only a pairing the system keeps counts: a device bluetoothd merely cached is not bonded, nor
// one BlueZ 5.71 reports as paired without kept keys. The flag follows a pairing made later.
TEST_F(BluezBackEnd, BondedIsWhatTheSystemPairedWith) {
  struct Case {
    std::vector<std::string> options;
    bool bonded;
  };
  const std::vector<Case> cases{
      {{"--known"}, false},
      {{"--paired"}, true},
      {{"--paired", "--bonded-property", "yes"}, true},
      {{"--paired", "--bonded-property", "no"}, false},
  };
  auto bonded = [&]() -> std::optional<bool> {
    auto l = listing();
    if (l.size() != 1) return std::nullopt;
    auto p = run(l[0]->properties());
    if (!p || !*p) return std::nullopt;
    return (*p)->bonded;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back());
    start(c.options);
    adapter_ = adapter();
    EXPECT_EQ(bonded(), c.bonded);
    adapter_.reset();
    manager_.reset();
    standin_.reset();
  }

  start({"--known"});
  adapter_ = adapter();
  ASSERT_EQ(bonded(), false);
  ASSERT_TRUE(standin_->pair(true));
  EXPECT_TRUE(eventually([&] { return bonded() == true; }));
  ASSERT_TRUE(standin_->pair(false));
  EXPECT_TRUE(eventually([&] { return bonded() == false; }));
}

// ---- connection --------------------------------------------------------------------------------

TEST_F(BluezBackEnd, ConnectWaitsForTheServicesAndListsTheLayout) {
  start({"--known", "--resolve-delay-ms", "40"});
  connect_mouse();
  EXPECT_TRUE(run(mouse_->is_connected()).value_or(false));
  const auto all = mouse_->characteristics();
  auto audio = find(all, sim::kAudioStream);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->service, sim::kMouseService);
  EXPECT_EQ(audio->properties, ble::kNotify);
  auto battery = find(all, sim::kBatteryLevel);
  ASSERT_TRUE(battery);
  EXPECT_EQ(battery->service, sim::kBatteryService);
  EXPECT_EQ(battery->properties, ble::kRead | ble::kNotify);
  EXPECT_EQ(mouse_->mtu(), 247);

  auto format = run(mouse_->read(characteristic(sim::kAudioFormat)));
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, Bytes(sim::kFormatDescriptor.begin(), sim::kFormatDescriptor.end()));
  auto tp = characteristic(sim::kTouchpadGain);
  ASSERT_TRUE(run(mouse_->write(tp, Bytes{6}, ble::WriteType::WithResponse)));
  EXPECT_EQ(run(mouse_->read(tp)), Result<Bytes>(Bytes{6}));
  EXPECT_EQ(standin_->writes(kTouchpad), std::vector<Bytes>{Bytes{6}});
}

TEST_F(BluezBackEnd, AFailedConnectCarriesBluezText) {
  start({"--known"});
  ASSERT_TRUE(standin_->set_fault("connect", "fail"));
  adapter_ = adapter();
  auto r = run(listing().front()->connect());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org.bluez.Error.Failed: le-connection-abort-by-local");
}

TEST_F(BluezBackEnd, AnAbandonedConnectIsCalledOff) {
  start({"--known"});
  ASSERT_TRUE(standin_->set_fault("connect", "hang"));
  adapter_ = adapter();
  mouse_ = listing().front();
  auto task = rt_.spawn(mouse_->connect());
  ASSERT_TRUE(eventually([&] { return standin_->stat("connect") == 1; }));
  task.abort();
  auto r = task.join_blocking();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  // bluetoothd would otherwise keep trying on its own.
  EXPECT_TRUE(eventually([&] { return standin_->stat("disconnect") == 1; }));
}

TEST_F(BluezBackEnd, AMouseTheSystemHoldsIsUsedAndNeverDisconnected) {
  start({"--system-connected"});
  adapter_ = adapter();
  mouse_ = listing().front();
  EXPECT_TRUE(run(mouse_->is_connected()).value_or(false));
  ASSERT_TRUE(run(mouse_->discover_services()));
  ASSERT_TRUE(run(mouse_->subscribe(characteristic(sim::kAudioStream))));
  EXPECT_TRUE(run(mouse_->disconnect()));
  mouse_.reset();
  adapter_.reset();
  // Releasing closes our socket; the link and the user's pointer stay.
  EXPECT_TRUE(eventually([&] { return standin_->stat("sock_closed") == 1; }));
  EXPECT_EQ(standin_->stat("connect"), 0u);
  EXPECT_EQ(standin_->stat("disconnect"), 0u);
}

TEST_F(BluezBackEnd, ALinkThisClientMadeGoesWithItsLastHandle) {
  start({"--known"});
  connect_mouse();
  mouse_.reset();
  EXPECT_TRUE(eventually([&] { return standin_->stat("disconnect") == 1; }));
}

// ---- reads and writes -------------------------------------------------------------------------

TEST_F(BluezBackEnd, AnUnpairedMouseIsReportedWithThePairingHint) {
  start({"--known", "--require-pairing"});
  connect_mouse();
  auto r = run(mouse_->read(characteristic(sim::kAudioFormat)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("org.bluez.Error.NotPermitted: Not paired"), std::string::npos);
  EXPECT_NE(r.error().message.find(bluez::kPairingHint), std::string::npos) << r.error().message;
}

TEST_F(BluezBackEnd, ACommandLongerThanTheMtuAllowsIsRefusedBeforeTheBus) {
  start({"--known", "--smp", "--mtu", "23"});
  connect_mouse();
  auto smp = characteristic(sim::kSmpCharacteristic);
  ASSERT_TRUE(run(mouse_->write(smp, Bytes(20, 0), ble::WriteType::WithoutResponse)));
  auto too_long = run(mouse_->write(smp, Bytes(21, 0), ble::WriteType::WithoutResponse));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(standin_->stat("write_command"), 1u);  // only the 20-byte one went out
}

// Write commands to a characteristic that takes only those go through one acquired socket,
// in order; a characteristic that also takes requests keeps WriteValue (a socket locks it out).
TEST_F(BluezBackEnd, WriteCommandsGoThroughAnAcquiredSocket) {
  start({"--known", "--smp"});
  connect_mouse();
  const std::string smp = sim::kSmpCharacteristic.to_string();
  auto ch = characteristic(sim::kSmpCharacteristic);
  const std::vector<Bytes> sent{{1, 2, 3}, {4}, Bytes(200, 7)};
  for (const auto& v : sent) ASSERT_TRUE(run(mouse_->write(ch, v, ble::WriteType::WithoutResponse)));
  EXPECT_TRUE(eventually([&] { return standin_->writes(smp).size() == sent.size(); }));
  EXPECT_EQ(standin_->writes(smp), sent);
  EXPECT_EQ(standin_->stat("acquire_write"), 1u);
  EXPECT_EQ(standin_->stat("write_command"), sent.size());
  ASSERT_TRUE(run(mouse_->write(characteristic(sim::kTouchpadGain), {5},
                                ble::WriteType::WithResponse)));
  EXPECT_EQ(standin_->stat("write_request"), 1u);
  EXPECT_EQ(standin_->stat("acquire_write"), 1u);
}

TEST_F(BluezBackEnd, WriteCommandsUseWriteValueWhenTheSocketIsRefused) {
  start({"--known", "--smp"});
  const std::string smp = sim::kSmpCharacteristic.to_string();
  ASSERT_TRUE(standin_->set_fault("acquire_write:" + smp, "NotSupported:Operation is not supported"));
  connect_mouse();
  auto ch = characteristic(sim::kSmpCharacteristic);
  ASSERT_TRUE(run(mouse_->write(ch, {1}, ble::WriteType::WithoutResponse)));
  ASSERT_TRUE(run(mouse_->write(ch, {2}, ble::WriteType::WithoutResponse)));
  EXPECT_EQ(standin_->writes(smp), (std::vector<Bytes>{{1}, {2}}));
  EXPECT_EQ(standin_->stat("write_command"), 2u);
  EXPECT_EQ(standin_->stat("acquire_write"), 0u);
}

// The socket goes with the link: a write after the loss says so, and the next connection gets
// a socket of its own.
TEST_F(BluezBackEnd, TheWriteSocketGoesWithTheLink) {
  start({"--known", "--smp"});
  connect_mouse();
  const std::string smp = sim::kSmpCharacteristic.to_string();
  auto ch = characteristic(sim::kSmpCharacteristic);
  ASSERT_TRUE(run(mouse_->write(ch, {1}, ble::WriteType::WithoutResponse)));
  ASSERT_TRUE(standin_->drop_link(0));
  EXPECT_TRUE(eventually([&] { return !run(mouse_->is_connected()).value_or(true); }));
  auto lost = run(mouse_->write(ch, {2}, ble::WriteType::WithoutResponse));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "org.bluez.Error.Failed: Not connected");
  ASSERT_TRUE(run(mouse_->connect()));
  ASSERT_TRUE(run(mouse_->discover_services()));
  ASSERT_TRUE(run(mouse_->write(ch, {3}, ble::WriteType::WithoutResponse)));
  EXPECT_TRUE(eventually([&] { return standin_->writes(smp).size() == 2; }));
  EXPECT_EQ(standin_->writes(smp), (std::vector<Bytes>{{1}, {3}}));
  EXPECT_EQ(standin_->stat("acquire_write"), 2u);
}

TEST_F(BluezBackEnd, AGattErrorKeepsBluezText) {
  start({"--known"});
  ASSERT_TRUE(
      standin_->set_fault("read:" + kBattery, "Failed:Operation failed with ATT error: 0x0e"));
  connect_mouse();
  auto r = run(mouse_->read(characteristic(sim::kBatteryLevel)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org.bluez.Error.Failed: Operation failed with ATT error: 0x0e");
}

// ---- notifications -----------------------------------------------------------------------------

TEST_F(BluezBackEnd, NotificationsThroughTheSocketInOrder) {
  start({"--known"});
  connect_mouse();
  ASSERT_TRUE(run(mouse_->subscribe(characteristic(sim::kAudioStream))));
  EXPECT_EQ(standin_->stat("acquire_notify"), 1u);
  auto s = stream();
  ASSERT_TRUE(standin_->hold_key(200, 500));
  // START, 200 AUDIO, END: nothing lost, nothing reordered.
  for (std::uint32_t i = 0; i < 202; ++i) {
    auto n = next(*s);
    ASSERT_TRUE(n) << i;
    ASSERT_EQ(n->uuid, sim::kAudioStream);
    ASSERT_GE(n->value.size(), 8u);
    const std::uint32_t seq = n->value[4] | n->value[5] << 8 | n->value[6] << 16 |
                              static_cast<std::uint32_t>(n->value[7]) << 24;
    if (i > 0 && i < 201) {
      EXPECT_EQ(seq, i - 1);
    }
  }
  EXPECT_EQ(standin_->stat("notify_fd"), 202u);
}

// Two subscriptions of one characteristic at once (the link and a firmware check, say) share
// one socket: the second waits for the first and finds it subscribed, and nothing stays open
// after the unsubscription.
TEST_F(BluezBackEnd, TwoSubscriptionsAtOnceShareOneSocket) {
  start({"--known"});
  connect_mouse();
  const auto audio = characteristic(sim::kAudioStream);
  auto first = rt_.spawn(mouse_->subscribe(audio));
  auto second = rt_.spawn(mouse_->subscribe(audio));
  auto a = first.join_blocking();
  auto b = second.join_blocking();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a) << a->error().message;
  EXPECT_TRUE(*b) << b->error().message;
  EXPECT_EQ(standin_->stat("acquire_notify"), 1u);
  EXPECT_EQ(standin_->stat("start_notify"), 0u);

  auto s = stream();
  ASSERT_EQ(standin_->notify(kAudio, {7}).value_or(""), "fd");
  auto n = next(*s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value, Bytes{7});

  ASSERT_TRUE(run(mouse_->unsubscribe(audio)));
  EXPECT_TRUE(eventually([&] { return standin_->stat("sock_closed") == 1; }));
  // Subscribing again after that acquires anew.
  ASSERT_TRUE(run(mouse_->subscribe(audio)));
  EXPECT_EQ(standin_->stat("acquire_notify"), 2u);
}

TEST_F(BluezBackEnd, SignalsWhenTheSocketIsRefused) {
  start({"--known"});
  ASSERT_TRUE(
      standin_->set_fault("acquire_notify:" + kBattery, "NotSupported:Operation is not supported"));
  connect_mouse();
  auto battery = characteristic(sim::kBatteryLevel);
  ASSERT_TRUE(run(mouse_->subscribe(battery)));
  EXPECT_EQ(standin_->stat("start_notify"), 1u);
  auto s = stream();
  // A read makes bluetoothd send the value as a signal too; it is not a notification.
  EXPECT_EQ(run(mouse_->read(battery)), Result<Bytes>(Bytes{87}));
  ASSERT_EQ(standin_->notify(kBattery, {55}).value_or(""), "signal");
  ASSERT_EQ(standin_->notify(kBattery, {54}).value_or(""), "signal");
  auto a = next(*s);
  auto b = next(*s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->value, Bytes{55});
  EXPECT_EQ(b->value, Bytes{54});
}

TEST_F(BluezBackEnd, TheStreamEndsWhenTheLinkGoes) {
  for (std::string cache : {"always", "no"}) {
    start({"--known", "--cache", cache});
    connect_mouse();
    ASSERT_TRUE(run(mouse_->subscribe(characteristic(sim::kAudioStream))));
    auto s = stream();
    ASSERT_TRUE(standin_->notify(kAudio, {1, 2, 3}));
    ASSERT_TRUE(standin_->drop_link(0));
    auto first = next(*s);  // what came before the loss is still handed out
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value, (Bytes{1, 2, 3}));
    EXPECT_FALSE(next(*s)) << cache;
    EXPECT_TRUE(eventually([&] { return !run(mouse_->is_connected()).value_or(true); }));
    // The next connection works on the same handles, with objects cached or made anew.
    ASSERT_TRUE(run(mouse_->connect()));
    ASSERT_TRUE(run(mouse_->discover_services()));
    ASSERT_TRUE(run(mouse_->subscribe(characteristic(sim::kAudioStream))));
    auto again = stream();
    ASSERT_TRUE(standin_->notify(kAudio, {4}));
    auto n = next(*again);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->value, Bytes{4});
    mouse_.reset();
    adapter_.reset();
    manager_.reset();
    standin_.reset();
  }
}

TEST_F(BluezBackEnd, TheStreamEndsWhenBluetoothdShutsTheSocket) {
  start({"--known"});
  connect_mouse();
  ASSERT_TRUE(run(mouse_->subscribe(characteristic(sim::kAudioStream))));
  auto s = stream();
  ASSERT_EQ(standin_->notify(kAudio, {1}).value_or(""), "fd");
  ASSERT_EQ(standin_->notify(kAudio, {2}).value_or(""), "fd");
  // The link stays up: the end of the socket alone ends the stream, after what it carried.
  ASSERT_TRUE(standin_->close_notify(kAudio));
  auto a = next(*s);
  auto b = next(*s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->value, Bytes{1});
  EXPECT_EQ(b->value, Bytes{2});
  EXPECT_FALSE(next(*s));
}

// The sink side of the stream: what a consumer handed the notifications gets, with when the
// stream ended.
struct Sunk {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Bytes> values;
  bool hold = false;  // the first call waits while this is set (a reader behind the bus)
  bool entered = false;
};

std::function<void(ble::Notification&&)> sink_into(std::shared_ptr<Sunk> sunk) {
  return [sunk](ble::Notification&& n) {
    std::unique_lock lk(sunk->m);
    sunk->entered = true;
    sunk->cv.notify_all();
    sunk->cv.wait(lk, [&] { return !sunk->hold; });
    sunk->values.push_back(std::move(n.value));
    sunk->cv.notify_all();
  };
}

Bytes numbered(std::uint32_t i) {
  return {1, 2, std::uint8_t(i), std::uint8_t(i >> 8)};
}

// Handed over, the notifications keep their order: those buffered before the hand-over first,
// then each as it is read; the stream's `next` brings only the end, after the last one.
TEST_F(BluezBackEnd, NotificationsHandedToASinkInOrderThenTheEnd) {
  start({"--known"});
  connect_mouse();
  ASSERT_TRUE(run(mouse_->subscribe(characteristic(sim::kAudioStream))));
  ASSERT_TRUE(run(mouse_->subscribe(characteristic(sim::kBatteryLevel))));
  auto s = stream();
  ASSERT_EQ(standin_->notify(kAudio, numbered(0)).value_or(""), "fd");
  ASSERT_EQ(standin_->notify(kBattery, {50}).value_or(""), "fd");
  ASSERT_TRUE(eventually([&] { return standin_->stat("notify_fd") == 2; }));
  auto sunk = std::make_shared<Sunk>();
  ASSERT_TRUE(s->deliver_to(sink_into(sunk)));
  std::vector<Bytes> played;
  for (std::uint32_t i = 1; i <= 100; ++i) played.push_back(numbered(i));
  ASSERT_TRUE(standin_->play(played, 0));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(sunk->m);
    return sunk->values.size() == 102;
  }));
  ASSERT_TRUE(standin_->drop_link(0));
  EXPECT_FALSE(next(*s));
  std::lock_guard lk(sunk->m);
  std::vector<Bytes> audio;
  for (auto& v : sunk->values)
    if (v.size() == 4) audio.push_back(v);
  ASSERT_EQ(audio.size(), 101u);
  for (std::uint32_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i], numbered(i)) << i;
  EXPECT_NE(std::find(sunk->values.begin(), sunk->values.end(), Bytes{50}), sunk->values.end());
  EXPECT_EQ(standin_->stat("notify_dropped"), 0u);
}

// bluetoothd's signal that the link is gone can come before the reader got through what the
// sockets still held: those notifications came first and are handed out before the end. Here
// the reader is held inside the first packet until the loss has been seen on the bus.
TEST_F(BluezBackEnd, WhatTheSocketsHeldAtTheLossComesBeforeTheEnd) {
  for (bool sink : {true, false}) {
    start({"--known"});
    connect_mouse();
    ASSERT_TRUE(run(mouse_->subscribe(characteristic(sim::kAudioStream))));
    auto s = stream();
    auto sunk = std::make_shared<Sunk>();
    sunk->hold = true;
    if (sink) {
      ASSERT_TRUE(s->deliver_to(sink_into(sunk)));
    } else {
      // Read through `next` once the hold is let go of.
      sunk->hold = false;
    }
    std::vector<Bytes> played;
    for (std::uint32_t i = 0; i < 50; ++i) played.push_back(numbered(i));
    ASSERT_TRUE(standin_->play(played, 0));
    if (sink) {
      std::unique_lock lk(sunk->m);
      ASSERT_TRUE(sunk->cv.wait_for(lk, 10s, [&] { return sunk->entered; }));
    }
    ASSERT_TRUE(standin_->drop_link(0));
    EXPECT_TRUE(eventually([&] { return !run(mouse_->is_connected()).value_or(true); }));
    {
      std::lock_guard lk(sunk->m);
      sunk->hold = false;
      sunk->cv.notify_all();
    }
    std::vector<Bytes> got;
    if (sink) {
      EXPECT_FALSE(next(*s)) << "sink";
      std::lock_guard lk(sunk->m);
      got = sunk->values;
    } else {
      while (auto n = next(*s)) got.push_back(n->value);
    }
    EXPECT_EQ(got, played) << (sink ? "sink" : "next");
    s.reset();
    mouse_.reset();
    adapter_.reset();
    manager_.reset();
    standin_.reset();
  }
}

// A stream let go of while packets come stops its sink: no call reaches it afterwards.
TEST_F(BluezBackEnd, ADroppedStreamNoLongerCallsItsSink) {
  start({"--known"});
  connect_mouse();
  ASSERT_TRUE(run(mouse_->subscribe(characteristic(sim::kAudioStream))));
  auto s = stream();
  auto calls = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(s->deliver_to([calls](ble::Notification&&) { calls->fetch_add(1); }));
  ASSERT_EQ(standin_->notify(kAudio, {1}).value_or(""), "fd");
  ASSERT_TRUE(eventually([&] { return calls->load() == 1; }));
  s.reset();
  const int seen = calls->load();
  // The next stream takes the notifications through `next` again.
  auto again = stream();
  ASSERT_EQ(standin_->notify(kAudio, {2}).value_or(""), "fd");
  auto n = next(*again);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value, Bytes{2});
  EXPECT_EQ(calls->load(), seen);
}

TEST_F(BluezBackEnd, UnsubscribingClosesTheSocketAndASecondSubscriptionGetsAnother) {
  start({"--known"});
  connect_mouse();
  auto audio = characteristic(sim::kAudioStream);
  ASSERT_TRUE(run(mouse_->subscribe(audio)));
  auto s = stream();
  ASSERT_TRUE(run(mouse_->unsubscribe(audio)));
  EXPECT_TRUE(eventually([&] { return standin_->stat("sock_closed") == 1; }));
  EXPECT_EQ(standin_->notify(kAudio, {1}).value_or(""), "dropped");
  ASSERT_TRUE(run(mouse_->subscribe(audio)));
  EXPECT_EQ(standin_->stat("acquire_notify"), 2u);
  ASSERT_EQ(standin_->notify(kAudio, {2}).value_or(""), "fd");
  // The stream of the connection goes on across the two subscriptions.
  auto n = next(*s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value, Bytes{2});
  mouse_.reset();
  adapter_.reset();
  EXPECT_TRUE(eventually([&] { return standin_->stat("sock_closed") == 2; }));
}

TEST_F(BluezBackEnd, TheStreamEndsWhenBluetoothdOrTheMouseGoes) {
  for (bool whole_daemon : {true, false}) {
    start({"--known"});
    connect_mouse();
    ASSERT_TRUE(run(mouse_->subscribe(characteristic(sim::kAudioStream))));
    auto s = stream();
    if (whole_daemon) {
      standin_->stop_bluetoothd();
    } else {
      ASSERT_TRUE(standin_->vanish_mouse());
    }
    EXPECT_FALSE(next(*s));
    // The socket may end before the bus says why.
    EXPECT_TRUE(eventually([&] { return !run(mouse_->is_connected()).value_or(true); }));
    if (whole_daemon) {
      EXPECT_FALSE(run(manager_->adapters()));
      // bluetoothd back: the same manager finds it again.
      ASSERT_TRUE(standin_->start_again({"--known"}));
      auto list = run(manager_->adapters());
      ASSERT_TRUE(list);
      EXPECT_EQ(list->size(), 1u);
    }
    mouse_.reset();
    adapter_.reset();
    manager_.reset();
    standin_.reset();
  }
}

// ---- what the bus says that it should not ------------------------------------------------------

TEST_F(BluezBackEnd, PropertiesOfTheWrongTypeCountAsAbsent) {
  // The services come a while after the link, so that the discovery below is already waiting
  // when the stand-in adds their objects and changes their properties.
  start({"--known", "--resolve-delay-ms", "200"});
  ASSERT_TRUE(standin_->override_with_string("org.bluez.Device1.UUIDs", "not a list"));
  ASSERT_TRUE(standin_->override_with_string("org.bluez.Device1.RSSI", "loud"));
  ASSERT_TRUE(standin_->override_with_string("org.bluez.Device1.ServicesResolved", "yes"));
  adapter_ = adapter();
  mouse_ = listing().front();
  auto p = run(mouse_->properties());
  ASSERT_TRUE(p && *p);
  EXPECT_TRUE((*p)->services.empty());
  EXPECT_FALSE((*p)->rssi);
  ASSERT_TRUE(run(mouse_->connect()));
  // ServicesResolved never reads true: the other changes that come with the services do not
  // end the wait; the link going does.
  auto discovery = rt_.spawn(mouse_->discover_services());
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(standin_->drop_link(0));
  auto r = discovery.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
