/*
 * Pins down what users of the transport library can observe: the exact text of its errors, the
 * JSON form of a connected device, and the limits of the touchpad request queue. Errors and device
 * info are plain values compared with literal strings, so a change of wording or key order fails
 * here. The queue test plays both requester and session: a request travels through the bounded
 * channel together with its own one-shot reply sender, and destroying the receiving end closes
 * both paths.
 */
#include "kestovane_transport/lib.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kestovane_transport;

TEST(TransportError, TextForms) {
  // Prefixes differ in language and colon by kind, and the detail is appended unchanged. An empty
  // detail therefore still leaves "bluetooth error: " with its trailing blank.
  const std::vector<std::pair<TransportError, std::string>> cases = {
      {TransportError::bluetooth("BLE 连接超时"), "bluetooth error: BLE 连接超时"},
      {TransportError::device_not_found("x"), "device not found: x"},
      {TransportError::firmware_pending("X"), "固件待确认：X"},
      {TransportError::firmware_rolled_back("X"), "固件已回退：X"},
      {TransportError::protocol("固件未提供触控板设置"), "protocol mismatch: 固件未提供触控板设置"},
      {TransportError::bluetooth(""), "bluetooth error: "},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
  // U+FF1A, not an ASCII colon, and no blank after it.
  EXPECT_EQ(to_string(TransportError::firmware_pending("v2")),
            "\xE5\x9B\xBA\xE4\xBB\xB6\xE5\xBE\x85"
            "\xE7\xA1\xAE\xE8\xAE\xA4\xEF\xBC\x9Av2");
}

TEST(ConnectedDeviceInfo, JsonKeyOrder) {
  // ordered_json keeps insertion order, so comparing the dumped string checks the order of the
  // keys as well as their values.
  const nlohmann::ordered_json j = ConnectedDeviceInfo{.name = "Kestovane Mouse",
                                                       .address = "AA:BB:CC:DD:EE:FF",
                                                       .transport = ActiveTransport::Ble,
                                                       .supports_touchpad_gain = true};
  EXPECT_EQ(j.dump(),
            R"({"name":"Kestovane Mouse","address":"AA:BB:CC:DD:EE:FF","transport":"ble",)"
            R"("supports_touchpad_gain":true})");
  // Empty strings and a false flag are still written out; no key is dropped for a default-like
  // value.
  const nlohmann::ordered_json none = ConnectedDeviceInfo{.name = "",
                                                          .address = "",
                                                          .transport = ActiveTransport::None,
                                                          .supports_touchpad_gain = false};
  EXPECT_EQ(none.dump(),
            R"({"name":"","address":"","transport":"none","supports_touchpad_gain":false})");
}

TEST(TouchpadQueue, HoldsFourAndClosesWithTheSession) {
  auto [tx, rx] = touchpad_channel();
  std::vector<kestovane_base::async::OneshotReceiver<TouchpadReply>> replies;
  for (int i = 0; i < 5; ++i) {
    auto [reply_tx, reply_rx] = kestovane_base::async::oneshot<TouchpadReply>();
    // The reply receivers outlive the loop because the first two are read further down.
    replies.push_back(std::move(reply_rx));
    auto sent = tx.try_send(TouchpadRequest{std::move(reply_tx), true, 3});
    if (i < 4) {
      EXPECT_TRUE(sent.has_value()) << i;
    } else {
      EXPECT_EQ(sent.error(), kestovane_base::async::TrySendError::Full);
    }
  }

  // The session answers the first; the requester reads the gain.
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->write);
  EXPECT_EQ(first->value, 3);
  EXPECT_TRUE(first->reply.send(TouchpadReply{3}));
  auto reply = replies[0].try_recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, TouchpadReply{3});

  // When the session ends, its queue goes with it: queued requests are never answered and
  // the old sender sees a closed queue.
  { auto gone = std::move(rx); }
  // The second request was still queued, so its reply sender was destroyed along with the queue,
  // which the requester sees as Closed instead of Empty.
  EXPECT_EQ(replies[1].try_recv().error(), kestovane_base::async::TryRecvError::Closed);
  auto [reply_tx, reply_rx] = kestovane_base::async::oneshot<TouchpadReply>();
  // Only three requests were left after the first was taken, so there was room for a fourth: the
  // refusal comes from the closed queue, not from a full one.
  EXPECT_EQ(tx.try_send(TouchpadRequest{std::move(reply_tx), false, 0}).error(),
            kestovane_base::async::TrySendError::Closed);
}

}  // namespace
