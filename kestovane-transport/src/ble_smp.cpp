/*
 * Reads a mouse's firmware image slots by exchanging request and reply frames over one Bluetooth
 * LE characteristic. open_smp_channel finds the peripheral, links to it, subscribes and opens the
 * notification stream; the SmpChannel it returns carries these handles to every later step.
 * smp_send_and_recv then writes a request and joins notifications until a frame with the same
 * sequence number is complete. Whoever gets an open channel has to pass it to close_smp_channel,
 * as read_ble_image_state does after its single exchange. active_slot_version works on the slot
 * list alone and needs no link.
 */
#include "kestovane_transport/ble_smp.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "kestovane_base/async_time.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_transport/ble.hpp"

namespace kestovane_transport {

// last_percent is shared so that its other holder can read the latest figure while the callback
// lives elsewhere. It is dereferenced on each report and so must not be null, whereas an empty
// forward is simply skipped.
OtaProgressCallback ota_progress_forwarder(std::shared_ptr<std::atomic<std::uint8_t>> last_percent,
                                           std::function<void(OtaProgress)> forward) {
  return
      [last_percent = std::move(last_percent), forward = std::move(forward)](OtaProgress progress) {
        // Stored before the next line, which moves the report away.
        last_percent->store(progress.percent);
        if (forward) forward(std::move(progress));
      };
}

}  // namespace kestovane_transport

namespace kestovane_transport::ble {

namespace asio = boost::asio;
namespace async = kestovane_base::async;
namespace smp = kestovane_protocol::smp;
using std::unexpected;

namespace {

std::optional<platform::Characteristic> find_smp_characteristic(
    const std::vector<platform::Characteristic>& all) {
  for (const auto& c : all)
    if (c.uuid == kSmpCharacteristicUuid) return c;
  return std::nullopt;
}

// Takes its own copy of the channel, whose handles are shared pointers, and leaves the link open
// for the caller to close. With one exchange per call, a fixed sequence number is enough.
asio::awaitable<std::expected<std::vector<ImageSlotInfo>, TransportError>> read_slots(
    SmpChannel channel) {
  constexpr std::uint8_t kSeq = 1;
  auto request = smp::build_image_list_req(kSeq);
  if (!request) co_return unexpected(TransportError::protocol(smp::to_string(request.error())));
  auto reply = co_await smp_send_and_recv(channel.peripheral, channel.characteristic,
                                          channel.stream, std::move(*request), kSeq);
  if (!reply) co_return unexpected(reply.error());
  auto state = smp::parse_image_state_rsp(reply->payload);
  if (!state) {
    co_return unexpected(
        TransportError::protocol("解析镜像槽列表失败: " + smp::to_string(state.error())));
  }
  // A reply can parse well and still be a refusal: a non-zero rc means that the image list must
  // not be used.
  if (state->rc != 0)
    co_return unexpected(
        TransportError::protocol(fmt::format("读取镜像槽状态失败 (rc={})", state->rc)));
  co_return std::move(state->images);
}

}  // namespace

// Early errors return at once. From the connect timeout onwards they are collected in failure
// instead, so that one place at the end undoes whatever was set up, and each later step is skipped
// once failure is set.
asio::awaitable<std::expected<SmpChannel, TransportError>> open_smp_channel(
    std::optional<std::string> preferred_address, std::uint32_t scan_window_secs) {
  auto adapter = co_await get_adapter();
  if (!adapter) co_return unexpected(adapter.error());
  auto found = co_await find_kestovane_peripheral(*adapter, preferred_address, scan_window_secs);
  if (!found) co_return unexpected(found.error());

  SmpChannel channel{.adapter = std::move(*adapter),
                     .peripheral = std::move(*found),
                     .characteristic = {},
                     .stream = {},
                     .subscribed = false};
  platform::Peripheral& mouse = *channel.peripheral;

  auto linked = co_await mouse.is_connected();
  if (!linked) co_return unexpected(TransportError::bluetooth(linked.error().message));
  std::optional<TransportError> failure;
  if (!*linked) {
    // A radio that never answers must not hold the firmware flow for ever.
    auto connected = co_await async::with_timeout(kSmpConnectTimeout, mouse.connect());
    // Two layers: an empty outer result is the timeout, while an error inside it is the connect
    // call's own failure.
    if (!connected) {
      failure = TransportError::bluetooth("连接设备失败: 连接超时");
    } else if (!*connected) {
      co_return unexpected(
          TransportError::bluetooth("连接设备失败: " + connected->error().message));
    }
  }

  if (!failure) {
    if (auto discovered = co_await mouse.discover_services(); !discovered) {
      failure = TransportError::bluetooth("发现 SMP 服务失败: " + discovered.error().message);
    }
  }
  if (!failure) {
    if (auto c = find_smp_characteristic(mouse.characteristics())) {
      channel.characteristic = *c;
    } else {
      failure = TransportError::protocol(std::string(kNoSmpText));
    }
  }
  if (!failure) {
    if (auto sub = co_await mouse.subscribe(channel.characteristic); !sub) {
      failure = TransportError::bluetooth("订阅 SMP 响应失败: " + sub.error().message);
    } else {
      // Tells close_smp_channel that there is a subscription to undo; when subscribe fails it
      // stays false and only the disconnect is done.
      channel.subscribed = true;
    }
  }
  if (!failure) {
    if (auto opened = co_await mouse.notifications(); !opened) {
      failure = TransportError::bluetooth(opened.error().message);
    } else {
      channel.stream = std::move(*opened);
    }
  }
  if (failure) {
    co_await close_smp_channel(std::move(channel));
    co_return unexpected(std::move(*failure));
  }
  co_return channel;
}

// Errors are dropped because callers already have the result they will report. Unsubscribing comes
// first, as it needs the link that the disconnect takes down.
asio::awaitable<void> close_smp_channel(SmpChannel channel) {
  if (!channel.peripheral) co_return;
  if (channel.subscribed) (void)co_await channel.peripheral->unsubscribe(channel.characteristic);
  (void)co_await channel.peripheral->disconnect();
}

// The channel must already be subscribed, or the reply has no way back. Each wait for a
// notification has its own limit, and the deadline bounds the whole exchange; since it is checked
// only before a wait, the exchange can overrun it by up to one kSmpNotificationWait.
asio::awaitable<std::expected<SmpFrame, TransportError>> smp_send_and_recv(
    std::shared_ptr<platform::Peripheral> peripheral, platform::Characteristic characteristic,
    std::shared_ptr<platform::NotificationStream> stream, SmpBytes request, std::uint8_t seq) {
  if (auto written = co_await peripheral->write(characteristic, std::move(request),
                                                platform::WriteType::WithoutResponse);
      !written) {
    co_return unexpected(TransportError::bluetooth("SMP 写入失败: " + written.error().message));
  }

  // Holds notification values only while a reply is incomplete. A frame whose header is
  // complete can be at most 8 + 65535 bytes long; once that many are here it parses, so the
  // buffer never grows beyond one frame.
  SmpBytes buffer;
  const auto deadline = async::Clock::now() + kSmpExchangeDeadline;
  for (;;) {
    if (async::Clock::now() >= deadline)
      co_return unexpected(TransportError::bluetooth(std::string(kSmpIncompleteText)));
    auto next = co_await async::with_timeout(kSmpNotificationWait, stream->next());
    if (!next) co_return unexpected(TransportError::bluetooth(std::string(kSmpTimeoutText)));
    if (!*next) co_return unexpected(TransportError::bluetooth(std::string(kSmpStreamEndedText)));
    platform::Notification& n = **next;
    // Skipped without touching the buffer, so a foreign notification between two pieces does not
    // break the frame.
    if (n.uuid != characteristic.uuid) continue;

    buffer.insert(buffer.end(), n.value.begin(), n.value.end());
    // Parsing is tried again after each piece. A 50-byte frame arriving as 20, 20 and 10 bytes
    // fails at 20 and 40 and succeeds at 50.
    auto frame = smp::parse_smp_frame(buffer);
    if (!frame) {
      // A buffer that starts with an impossible op can never become a frame: drop it, so one
      // bad notification does not spoil the reply behind it.
      if (frame.error().as<smp::SmpError::InvalidOp>()) buffer.clear();
      continue;
    }
    if (frame->seq == seq) co_return std::move(*frame);
    buffer.clear();  // the late reply to an earlier request
  }
}

asio::awaitable<std::expected<std::pair<std::string, std::vector<ImageSlotInfo>>, TransportError>>
read_ble_image_state(std::optional<std::string> preferred_address) {
  auto channel = co_await open_smp_channel(std::move(preferred_address), kSmpScanWindowSecs);
  if (!channel) co_return unexpected(channel.error());
  // Copied now, because the channel is moved into close_smp_channel below.
  std::string id = channel->peripheral->id();
  auto slots = co_await read_slots(*channel);
  // Closed before slots is examined, so the link is released after a failed read as well.
  co_await close_smp_channel(std::move(*channel));
  if (!slots) co_return unexpected(slots.error());
  co_return std::pair{std::move(id), std::move(*slots)};
}

// Prefers the slot marked active and falls back to slot 0. A blank version in the chosen slot
// gives nullopt without trying another slot; otherwise the text is returned untrimmed.
std::optional<std::string> active_slot_version(const std::vector<ImageSlotInfo>& slots) {
  auto it = std::find_if(slots.begin(), slots.end(), [](const auto& s) { return s.active; });
  if (it == slots.end())
    it = std::find_if(slots.begin(), slots.end(), [](const auto& s) { return s.slot == 0; });
  if (it == slots.end()) return std::nullopt;
  if (kestovane_base::text::trim_white_space(it->version).empty()) return std::nullopt;
  return it->version;
}

}  // namespace kestovane_transport::ble
