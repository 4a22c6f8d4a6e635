// The simulated boot loader on its own: fragments, the reset and the boot outcomes.

#include "kestovane_platform/ble_sim_smp.hpp"

#include <gtest/gtest.h>

#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/digest.hpp"

namespace {

namespace asio = boost::asio;
namespace async = kestovane_base::async;
namespace ble = kestovane_platform::ble;
namespace sim = kestovane_platform::ble::sim;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Eight header bytes and one byte of payload. Bytes 2 and 3 hold the payload length, high byte
// first, here 1; byte 6 is the sequence number that the reply must repeat.
const Bytes kImageList{0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0xA0};
const Bytes kReset{0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x05, 0xA0};

class SimSmpTest : public ::testing::Test {
 protected:
  // Connects, subscribes to SMP, writes `request` and collects the notifications that follow
  // at once.
  std::vector<Bytes> exchange(sim::SimMouse& mouse, Bytes request) {
    return async::block_on(rt_, [&]() -> asio::awaitable<std::vector<Bytes>> {
      auto adapters = co_await bt_.manager()->adapters();
      auto list = co_await adapters->front()->peripherals();
      std::shared_ptr<ble::Peripheral> p;
      for (auto& candidate : *list)
        if (candidate->id() == mouse.address()) p = candidate;
      // A second exchange on the same mouse reuses its link. A failed query counts as not
      // connected.
      if (!(co_await p->is_connected()).value_or(false)) (void)co_await p->connect();
      (void)co_await p->discover_services();
      ble::Characteristic smp{};
      for (const auto& c : p->characteristics())
        if (c.uuid == sim::kSmpCharacteristic) smp = c;
      (void)co_await p->subscribe(smp);
      // Opened before the write, so that a reply sent at once is not missed.
      auto stream = std::move(*co_await p->notifications());
      (void)co_await p->write(smp, request, ble::WriteType::WithoutResponse);
      std::vector<Bytes> got;
      for (;;) {
        // The number of reply pieces is not known beforehand, so the first millisecond without a
        // notification ends the collection, as does the end of the stream.
        auto n = co_await async::with_timeout(1ms, stream->next());
        if (!n || !*n) break;
        got.push_back((*n)->value);
      }
      co_return got;
    });
  }

  async::Runtime rt_;
  sim::SimBluetooth bt_;
};

TEST_F(SimSmpTest, RepliesAreCutToTheMtuLessThree) {
  sim::MouseConfig cfg;
  // Less three this leaves 20 bytes for each notification.
  cfg.mtu = 23;
  auto mouse = bt_.add_mouse(cfg);
  auto server = sim::SimSmpServer::attach(*mouse);
  const auto pieces = exchange(*mouse, kImageList);
  // With at least three pieces, two or more full ones are checked for size; the last may be
  // shorter.
  ASSERT_GT(pieces.size(), 2u);
  Bytes whole;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(pieces[i].size(), 20u);
    }
    whole.insert(whole.end(), pieces[i].begin(), pieces[i].end());
  }
  // A read response of group 1 with the request's seq, and as long as its header says.
  EXPECT_EQ(whole[0], 1);
  EXPECT_EQ(whole[6], 1);
  // The length excludes the 8 header bytes: a length of 65 would mean 73 bytes in all, cut into
  // 20, 20, 20 and 13.
  EXPECT_EQ(whole.size(), 8u + ((whole[2] << 8) | whole[3]));
  // One request is logged, however many pieces its reply took.
  EXPECT_EQ(server->requests(), (std::vector<std::string>{"1/0 0 1"}));
}

TEST_F(SimSmpTest, ResetDropsTheLinkAndTheMouseReturnsAfterItsBootTime) {
  async::TestClock clock;
  auto mouse = bt_.add_mouse();
  sim::SmpServerConfig cfg;
  cfg.boot_time = 6s;
  auto server = sim::SimSmpServer::attach(*mouse, cfg);
  (void)exchange(*mouse, kReset);
  EXPECT_FALSE(mouse->connected());
  EXPECT_EQ(server->resets(), 1u);
  EXPECT_TRUE(server->booting());
  // While the mouse boots, a connect fault makes it unreachable; the fault must be gone once
  // booting ends.
  EXPECT_EQ(mouse->config().faults.connect, "The device is unreachable");
  // Moves the test clock on in steps of 100 ms; the limit of 10 s leaves room for the 6 s boot.
  ASSERT_TRUE(clock.advance_until([&] { return !server->booting(); }, 100ms, 10s));
  EXPECT_FALSE(mouse->config().faults.connect);
  // Nothing was pending: the same image runs.
  EXPECT_EQ(server->slots().size(), 1u);
  EXPECT_TRUE(server->slots()[0].active && server->slots()[0].confirmed);
}

TEST(SimMcubootImage, HashCoversHeaderImageAndProtectedTlv) {
  const Bytes image = sim::make_mcuboot_image(100);
  // 100 image bytes become 180. The hash covers the first 140, so 40 bytes of header and protected
  // TLV are included and the last 40 stay outside it.
  ASSERT_EQ(image.size(), 180u);
  EXPECT_EQ(sim::mcuboot_image_hash(image),
            kestovane_base::digest::sha256(std::span(image).first(140)));
  // One byte short of the hashed range gives an empty result, not a hash of what is there.
  EXPECT_TRUE(sim::mcuboot_image_hash(Bytes(image.begin(), image.begin() + 139)).empty());
  EXPECT_TRUE(sim::mcuboot_image_hash(Bytes(64, 0)).empty());
}

}  // namespace
