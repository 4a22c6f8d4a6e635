/*
 * Checks how the mouse is recognised, searched for and chosen, using a simulated Bluetooth back
 * end. The pure matching and formatting functions are tested directly from values. The
 * DiscoveryTest cases set up simulated devices and faults, run the search as a task and let test
 * time pass until it ends. They then compare the address found or the error text, and the
 * simulator's counters show whether scanning was started, stopped or avoided.
 */
#include "kestovane_transport/ble.hpp"

#include "link_test_support.hpp"

namespace kestovane_transport::testing {
namespace {

// ---- matching ----------------------------------------------------------------------------

TEST(MatchesCandidate, Table) {
  // The rows cover two modes. With a non-blank preferred address only the identifier and address
  // texts count, and a matching service or name cannot rescue a different address. Without one,
  // either the advertised service or the name is enough.
  struct Case {
    const char* name;
    std::optional<std::string_view> preferred;
    std::string_view identifier;
    std::string_view address;
    std::optional<std::string_view> local_name;
    bool service;
    bool expected;
  };
  // Most rows use this for both identifier and address; the rows that tell the two apart give them
  // different texts.
  const std::string_view id = "AA:BB:CC:DD:EE:FF";
  const Case cases[] = {
      {"lower case with blanks", " aa:bb:cc:dd:ee:ff ", id, id, std::nullopt, false, true},
      {"Unicode white space (U+3000, U+00A0, tab)", "\u3000\u00a0\taa:bb:CC:dd:ee:ff\u3000", id, id,
       std::nullopt, false, true},
      {"address text when the identifier differs", "11:22:33:44:55:66", "{device-1}",
       "11:22:33:44:55:66", std::nullopt, false, true},
      {"identifier text when the address differs", "{Device-1}", "{device-1}", "11:22:33:44:55:66",
       std::nullopt, false, true},
      {"other address despite service and name", "11:22:33:44:55:66", id, id, "Kestovane Mouse",
       true, false},
      {"prefix of the address", "AA:BB:CC:DD:EE:F", id, id, std::nullopt, false, false},
      {"only ASCII letters fold", "\uff21A:BB:CC:DD:EE:FF", id, id, std::nullopt, false, false},
      {"empty preference falls back to the service", "", id, id, std::nullopt, true, true},
      {"blank preference falls back to the name", " \t\u3000", id, id, "Kestovane Mouse", false,
       true},
      {"name with more after it", std::nullopt, id, id, "Kestovane Mouse Pro", false, true},
      {"name anywhere inside", std::nullopt, id, id, "My Kestovane Mouse", false, true},
      {"lower-case name alone", std::nullopt, id, id, "kestovane mouse", false, false},
      {"lower-case name with the service", std::nullopt, id, id, "kestovane mouse", true, true},
      {"service without a name", std::nullopt, id, id, std::nullopt, true, true},
      {"neither", std::nullopt, id, id, "Headphones", false, false},
  };
  for (const auto& c : cases) {
    // The row's name is attached to the failure message, as the bare true/false values would not
    // tell which row broke.
    EXPECT_EQ(ble::matches_candidate(c.preferred, c.identifier, c.address, c.local_name, c.service),
              c.expected)
        << c.name;
  }
}

// Each byte takes two digits, so 0x01 becomes 01 and 0x3E becomes 3e. An empty list still prints
// its brackets.
TEST(FormatByteList, LowerCaseHexSeparatedByCommaAndBlank) {
  EXPECT_EQ(ble::format_byte_list(Bytes{0x01, 0x01, 0x80, 0x3E, 0x10, 0x27, 0x28, 0x00}),
            "[01, 01, 80, 3e, 10, 27, 28, 00]");
  EXPECT_EQ(ble::format_byte_list(Bytes{}), "[]");
}

// ---- adapter and search -------------------------------------------------------------------

class DiscoveryTest : public LinkTest {
 protected:
  std::expected<ble::Adapter, TransportError> adapter() {
    return async::block_on(rt_, ble::get_adapter());
  }

  // The task captures copies of the adapter handle and the address, so it does not depend on this
  // function's locals after it returns. The window is in seconds.
  async::JoinHandle<std::expected<ble::Peripheral, TransportError>> search(
      std::optional<std::string> preferred, std::uint32_t window = 12) {
    auto a = adapter();
    EXPECT_TRUE(a);
    return rt_.spawn([a = *a, preferred, window]() {
      return ble::find_kestovane_peripheral(a, preferred, window);
    });
  }
};

// One simulator goes through three states in turn, and each setting stays until it is changed: no
// adapter, a failing list, then two adapters.
TEST_F(DiscoveryTest, AdapterErrors) {
  bt_.set_adapter_count(0);
  auto none = adapter();
  ASSERT_FALSE(none);
  EXPECT_EQ(to_string(none.error()), "bluetooth error: 未检测到可用蓝牙适配器");

  // The adapter count is still 0 here, so this also shows that a failed listing is reported as
  // such and not as a missing adapter.
  bt_.fail_adapter_list("radio is off");
  auto failed = adapter();
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "bluetooth error: 读取蓝牙适配器列表失败: radio is off");
  EXPECT_EQ(bt_.scan_starts(), 0u);  // no search without an adapter

  // Clears the fault set above; otherwise the two adapters would never be listed.
  bt_.fail_adapter_list(std::nullopt);
  bt_.set_adapter_count(2);
  auto first = adapter();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->name(), "sim0");
}

// The headset is added first and has neither the name nor the service, so taking simply the first
// known device would fail the test.
TEST_F(DiscoveryTest, KnownMouseIsFoundAtOnceWithoutScanning) {
  sim::MouseConfig headset;
  headset.address = "11:11:11:11:11:11";
  headset.local_name = "Headset";
  headset.advertises_service = false;
  bt_.add_mouse(headset);
  auto mouse = bt_.add_mouse();
  auto task = search(std::nullopt);
  // The clock stands still: a search that waited at all would never finish here.
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  auto found = task.join_blocking();
  // The outer result says that the task was not aborted, the inner one that the search succeeded.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found)->id(), mouse->address());
  EXPECT_EQ(bt_.scan_starts(), 0u);
}

TEST_F(DiscoveryTest, SearchKeepsATemporaryAdapterAlive) {
  auto mouse = bt_.add_mouse();
  // The adapter handle is a temporary: gone once the search is made, before it first runs.
  auto search = ble::find_kestovane_peripheral(*adapter(), std::nullopt, 12);
  // An asio awaitable does not start until it is awaited, which happens here. A search that kept
  // only a reference to its adapter argument would find it already destroyed.
  auto found = async::block_on(rt_, std::move(search));
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->id(), mouse->address());
}

TEST_F(DiscoveryTest, Table) {
  struct Case {
    const char* name;
    std::vector<sim::MouseConfig> devices;
    std::optional<std::string> preferred;
    std::optional<std::string> expected;  // address found; nullopt: DeviceNotFound
  };
  // Builds a device that is known from the start unless told otherwise.
  auto dev = [](std::string address, std::optional<std::string> name, bool service,
                sim::Visibility vis = sim::Visibility::Known) {
    sim::MouseConfig c;
    c.address = std::move(address);
    c.local_name = std::move(name);
    c.advertises_service = service;
    c.visibility = vis;
    // Matters for the devices that appear only after a scan: 3 s lies well inside the 12 s window
    // that search uses by default.
    c.seen_after = 3s;
    return c;
  };
  // This device and the next carry both the right name and the service, so they would match if
  // their properties could be read. One read stays pending and the other fails; the search has to
  // get past both to reach the good device listed after them.
  auto pending = dev("22:22:22:22:22:22", "Kestovane Mouse", true);
  pending.faults.properties_pending = true;
  auto broken = dev("33:33:33:33:33:33", "Kestovane Mouse", true);
  broken.faults.properties = "property read failed";
  const auto kScanned = sim::Visibility::AfterScan;

  const std::vector<Case> cases = {
      {"scanned mouse, seen after 3 s",
       {dev("C0:FF:EE:00:00:01", std::nullopt, true, kScanned)},
       std::nullopt,
       "C0:FF:EE:00:00:01"},
      {"configured address, lower case with blanks",
       {dev("C0:FF:EE:00:00:01", "Kestovane Mouse", true),
        dev("C0:FF:EE:00:00:AB", std::nullopt, false)},
       " c0:ff:ee:00:00:ab ",
       "C0:FF:EE:00:00:AB"},
      {"configured address, the mouse's service under another address is refused",
       {dev("C0:FF:EE:00:00:01", "Kestovane Mouse", true)},
       "C0:FF:EE:00:00:02",
       std::nullopt},
      {"blank configured address is no preference",
       {dev("11:11:11:11:11:11", "Other", false), dev("C0:FF:EE:00:00:01", std::nullopt, true)},
       "\u3000 ",
       "C0:FF:EE:00:00:01"},
      {"name without service",
       {dev("C0:FF:EE:00:00:03", "Kestovane Mouse 2", false, kScanned)},
       std::nullopt,
       "C0:FF:EE:00:00:03"},
      {"lower-case name without service",
       {dev("C0:FF:EE:00:00:04", "kestovane mouse", false)},
       std::nullopt,
       std::nullopt},
      {"peripherals without properties are skipped",
       {pending, broken, dev("C0:FF:EE:00:00:05", std::nullopt, true)},
       std::nullopt,
       "C0:FF:EE:00:00:05"},
      {"nothing there", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row its own simulator, so devices and scan counts from an earlier row do not leak
    // into this one.
    fresh_bluetooth();
    for (const auto& d : c.devices) bt_.add_mouse(d);
    const auto started = async::Clock::now();
    auto task = search(c.preferred);
    auto found = finish(task, 50ms);
    if (c.expected) {
      ASSERT_TRUE(found);
      EXPECT_EQ((*found)->id(), *c.expected);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(to_string(found.error()),
                "device not found: 未发现 Kestovane Mouse（请确认已开机并在系统蓝牙配对；macOS "
                "若已被系统 HID 占用，可重启鼠标重新广播）");
      // The whole window, up to the first poll at or past its end.
      EXPECT_EQ(async::Clock::now() - started, 35 * ble::kScanPollInterval);
    }
    // A device that is already known can be found without any scan, so these checks apply only
    // where one was started. The filter has to be empty because a filter on the service would hide
    // the mouse that shows only its name.
    if (bt_.scan_starts() > 0) {
      EXPECT_EQ(bt_.last_scan_filter(),
                std::vector<kestovane_platform::ble::Uuid>{});  // unfiltered
      EXPECT_EQ(bt_.scan_stops(), 1u);
      EXPECT_FALSE(bt_.scanning());
    }
  }
}

// Anything nearby can call itself the mouse; without an address the user chose only a device
// the system is bonded with is taken, and a look-alike found instead is named in the error.
TEST_F(DiscoveryTest, OnlyABondedMouseIsTakenUnlessTheUserChoseTheAddress) {
  struct Case {
    const char* name;
    std::vector<sim::MouseConfig> devices;
    std::optional<std::string> preferred;
    std::optional<std::string> expected;  // address found; nullopt: the pairing error
  };
  // Varies only the address, the bond and the visibility. Everything else keeps the simulator's
  // defaults, which pass for a genuine mouse, so the bond alone decides in the rows without a
  // chosen address.
  auto dev = [](std::string address, bool bonded, sim::Visibility vis = sim::Visibility::Known) {
    sim::MouseConfig c;
    c.address = std::move(address);
    c.bonded = bonded;
    c.visibility = vis;
    c.seen_after = 1s;
    return c;
  };
  const auto kScanned = sim::Visibility::AfterScan;
  const std::vector<Case> cases = {
      {"cached look-alike", {dev("C0:FF:EE:00:00:01", false)}, std::nullopt, std::nullopt},
      {"scanned look-alike", {dev("C0:FF:EE:00:00:01", false, kScanned)}, std::nullopt,
       std::nullopt},
      {"blank address is no choice", {dev("C0:FF:EE:00:00:01", false)}, " \u3000", std::nullopt},
      {"the bonded mouse behind a look-alike",
       {dev("C0:FF:EE:00:00:01", false), dev("C0:FF:EE:00:00:02", true, kScanned)},
       std::nullopt,
       "C0:FF:EE:00:00:02"},
      {"the address the user chose", {dev("C0:FF:EE:00:00:01", false)}, "c0:ff:ee:00:00:01",
       "C0:FF:EE:00:00:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_bluetooth();
    std::vector<std::shared_ptr<sim::SimMouse>> mice;
    // The handles are kept so that connection requests can be counted for each device afterwards.
    for (const auto& d : c.devices) mice.push_back(bt_.add_mouse(d));
    const auto started = async::Clock::now();
    auto task = search(c.preferred);
    auto found = finish(task, 50ms);
    if (c.expected) {
      ASSERT_TRUE(found) << to_string(found.error());
      EXPECT_EQ((*found)->id(), *c.expected);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(to_string(found.error()),
                "device not found: 发现未配对的 Kestovane Mouse（C0:FF:EE:00:00:01），未自动连接（"
                "请先在系统的蓝牙设置中配对 Kestovane Mouse）");
      EXPECT_TRUE(found.error().needs_pairing);
      // The refusal is reported only after the full window, because a bonded mouse may still turn
      // up, as in the row where it appears behind a look-alike.
      EXPECT_EQ(async::Clock::now() - started, 35 * ble::kScanPollInterval);
    }
    // Holds for the found devices too: the search only hands back a peripheral, and connecting is
    // left to its caller.
    for (const auto& m : mice) EXPECT_EQ(m->connect_requests(), 0u);
  }
}

// The bond is looked at again on each poll, so a device refused once is not ruled out for the rest
// of the search.
TEST_F(DiscoveryTest, AMousePairedDuringTheSearchIsTakenAtTheNextPoll) {
  sim::MouseConfig look;
  look.bonded = false;
  auto mouse = bt_.add_mouse(look);
  const auto started = async::Clock::now();
  auto task = search(std::nullopt);
  // Known devices are looked at before scanning starts, so a running scan shows that the unbonded
  // mouse has already been passed over.
  ASSERT_TRUE(clock_.advance_until([&] { return bt_.scanning(); }));
  mouse->configure([](sim::MouseConfig& c) { c.bonded = true; });
  auto found = finish(task, 50ms);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->id(), mouse->address());
  EXPECT_LE(async::Clock::now() - started, ble::kScanPollInterval);
}

// All three faults stay on for the whole search, which must still end as an ordinary
// DeviceNotFound.
TEST_F(DiscoveryTest, FailingListingsAndScanControlAreNotErrors) {
  bt_.fail_listing("listing failed");
  bt_.fail_start_scan("cannot start");
  bt_.fail_stop_scan("cannot stop");
  // A window of 2 s is enough, since the test only needs several polls.
  auto task = search(std::nullopt, 2);
  auto found = finish(task, 50ms);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, TransportError::Kind::DeviceNotFound);
  EXPECT_GT(bt_.listings(), 2u);  // it kept polling
  // The stop is requested even though the start failed.
  EXPECT_EQ(bt_.scan_stops(), 1u);
}

// Aborting destroys the search in the middle of a wait, so stopping the scan must not depend on
// the search running to its end.
TEST_F(DiscoveryTest, AbandonedSearchStopsScanning) {
  auto task = search(std::nullopt);
  ASSERT_TRUE(eventually([&] { return bt_.scanning(); }));
  task.abort();
  auto r = task.join_blocking();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  // Checked without waiting: the scan has to be off by the time the join returns.
  EXPECT_FALSE(bt_.scanning());
}

}  // namespace
}  // namespace kestovane_transport::testing
