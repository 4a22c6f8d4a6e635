/*
 * Finds the mouse over Bluetooth LE, opens one link to it and turns what it sends into
 * TransportEvents until something ends the link. run_ble_session picks an adapter and a
 * peripheral, connects, checks the audio format, subscribes, and announces Connected only once
 * these steps have succeeded. It then races four coroutines: the stop flag, a periodic battery and
 * link check, the notification pump and the touchpad request server. They share the peripheral and
 * the event sender, and the first to finish decides the result. Failures travel back as
 * TransportError values, with needs_pairing set where pairing would help.
 */
#include "kestovane_transport/ble.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "kestovane_base/async_time.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_protocol/audio.hpp"
#include "kestovane_protocol/status.hpp"
#include "kestovane_transport/link.hpp"

namespace kestovane_transport::ble {

namespace asio = boost::asio;
namespace async = kestovane_base::async;
using kestovane_protocol::status::MouseStatus;

namespace {

using SessionEnd = std::expected<void, TransportError>;

// A preference made only of white space counts as none, the same rule matches_candidate applies,
// so the two agree on whether the user chose a device.
bool has_preference(const std::optional<std::string>& preferred) {
  return preferred && !kestovane_base::text::trim_white_space(*preferred).empty();
}

// The first peripheral of a listing that is the mouse and may be used; those without
// properties are skipped. Without a preferred address an unbonded candidate is passed over,
// and the first such one is kept in `unbonded` for the error.
asio::awaitable<std::optional<Peripheral>> first_match(const std::vector<Peripheral>& listing,
                                                       const std::optional<std::string>& preferred,
                                                       std::optional<std::string>& unbonded) {
  // An explicit choice lifts the bonding requirement below: the named device is returned even if
  // unbonded, and any pairing trouble then surfaces while connecting or reading.
  const bool chosen = has_preference(preferred);
  for (const auto& p : listing) {
    auto props = co_await p->properties();
    // Two layers are tested: the query itself may fail, or it may succeed with no properties.
    if (!props || !*props) continue;
    const platform::PeripheralProperties& pr = **props;
    bool advertises =
        std::find(pr.services.begin(), pr.services.end(), kMouseServiceUuid) != pr.services.end();
    std::optional<std::string_view> name;
    if (pr.local_name) name = *pr.local_name;
    std::optional<std::string_view> pref;
    if (preferred) pref = *preferred;
    if (!matches_candidate(pref, p->id(), pr.address, name, advertises)) continue;
    if (chosen || pr.bonded) co_return p;
    // Set only while empty, so repeated scan polls that pass the same variable keep the first
    // candidate seen.
    if (!unbonded) unbonded = p->id();
  }
  co_return std::nullopt;
}

// A failure of the platform, with whether pairing would mend it.
TransportError caused_by(TransportError e, const platform::Error& cause) {
  e.needs_pairing = cause.needs_pairing;
  return e;
}

std::optional<platform::Characteristic> find_characteristic(
    const std::vector<platform::Characteristic>& all, const platform::Uuid& uuid) {
  for (const auto& c : all)
    if (c.uuid == uuid) return c;
  return std::nullopt;
}

// Only the first byte of the value is used, and an empty value sends nothing. Callers without a
// signal reading pass 0 as rssi.
void send_battery(EventSender& events, std::span<const std::uint8_t> value, std::int16_t rssi) {
  if (value.empty()) return;
  events.send(
      TransportEvent{TransportEvent::Status{MouseStatus::from_battery_byte(value[0], rssi)}});
}

// ---- the wait loop's four activities; the first to finish ends the session ----------------

asio::awaitable<SessionEnd> watch_stop(StopReceiver& stop) {
  for (;;) {
    // An owner that went away can never raise the flag any more: treat it as a stop rather
    // than waking up on a dead flag forever.
    const bool owned = co_await stop.changed();
    // A change that leaves the flag false just waits again. Stopping is a success value, which
    // sets it apart from a lost link.
    if (!owned || stop.get()) co_return SessionEnd{};
  }
}

asio::awaitable<SessionEnd> tick(platform::Peripheral& peripheral,
                                 const std::optional<platform::Characteristic>& battery,
                                 EventSender& events) {
  auto due = async::Clock::now();  // the first tick comes at once
  for (;;) {
    co_await async::sleep_until(due);
    // The next deadline is counted from the previous one, not from the end of the work. With
    // period P and a tick due at T, the following one is due at T+P even if the battery read took
    // part of that time.
    due += kTickPeriod;
    if (battery) {
      // A failed battery read is ignored; the link check below alone decides whether the session
      // goes on.
      auto value = co_await peripheral.read(*battery);
      if (value) send_battery(events, *value, 0);
    }
    auto linked = co_await peripheral.is_connected();
    if (!linked || !*linked) co_return std::unexpected(TransportError::bluetooth("BLE 连接已断开"));
  }
}

// Moves the bytes out of an audio notification, so the caller must not use its value afterwards.
// Notifications from other characteristics than audio and battery are dropped.
void route(EventSender& events, platform::Notification& n, bool in_place) {
  if (n.uuid == kAudioStreamUuid) {
    TransportEvent audio{TransportEvent::Audio{std::move(n.value)}};
    if (in_place) {
      events.send_in_place(std::move(audio));
    } else {
      events.send(std::move(audio));
    }
  } else if (n.uuid == kBatteryLevelUuid) {
    send_battery(events, n.value, 0);
  }
}

asio::awaitable<SessionEnd> pump(platform::NotificationStream& stream, EventSender& events) {
  // Where the back end offers it, each notification goes into the events' queue from the
  // thread that received it: this coroutine is not woken per packet, only at the end, and an
  // audio packet may be taken by the consumer's in-place step on that thread.
  (void)stream.deliver_to(
      [events](platform::Notification&& n) mutable { route(events, n, true); });
  // Nothing is forwarded once the wait loop is over, however it ended.
  struct TakeBack {
    platform::NotificationStream& stream;
    // Being a destructor, this also runs when the coroutine is cancelled while waiting in next(),
    // where no statement after the loop would be reached.
    ~TakeBack() { (void)stream.deliver_to({}); }
  } take_back{stream};
  for (;;) {
    // Needed with the hand-over too: an empty result is how the end of the stream is noticed.
    auto n = co_await stream.next();
    if (!n) co_return std::unexpected(TransportError::bluetooth("BLE 通知流已关闭"));
    route(events, *n, false);  // a back end without the hand-over
  }
}

// Gives the request server the same result type as the other three activities, so their outcomes
// can sit in one array.
asio::awaitable<SessionEnd> serve(TouchpadReceiver requests, TouchpadOperation perform) {
  co_await serve_touchpad_requests(std::move(requests), std::move(perform));
  co_return SessionEnd{};  // every sender is gone: nobody can ask anything of this session
}

}  // namespace

// ---- discovery ------------------------------------------------------------------------------

bool matches_candidate(std::optional<std::string_view> preferred_address,
                       std::string_view identifier, std::string_view address,
                       std::optional<std::string_view> local_name, bool advertises_service) {
  // A preference that isn't blank decides alone: a device advertising the mouse service is still
  // refused if neither its identifier nor its address matches. For example, " aa:bb:cc:dd:ee:ff "
  // matches "AA:BB:CC:DD:EE:FF", since white space is trimmed and case ignored.
  if (preferred_address) {
    std::string_view wanted = kestovane_base::text::trim_white_space(*preferred_address);
    if (!wanted.empty())
      return kestovane_base::text::equals_ignore_ascii_case(wanted, identifier) ||
             kestovane_base::text::equals_ignore_ascii_case(wanted, address);
  }
  if (advertises_service) return true;
  // The name may contain the mouse's name anywhere, but here case matters.
  return local_name && local_name->find(kMouseName) != std::string_view::npos;
}

asio::awaitable<std::expected<Adapter, TransportError>> get_adapter() {
  auto manager = platform::system_manager();
  auto adapters = co_await manager->adapters();
  if (!adapters) {
    co_return std::unexpected(TransportError::bluetooth(std::string(kAdapterListFailedPrefix) +
                                                        adapters.error().message));
  }
  if (adapters->empty())
    co_return std::unexpected(TransportError::bluetooth(std::string(kNoAdapterText)));
  // With several adapters the first one listed is used.
  co_return std::move(adapters->front());
}

asio::awaitable<std::expected<Peripheral, TransportError>> find_kestovane_peripheral(
    Adapter adapter, std::optional<std::string> preferred_address, std::uint32_t scan_window_secs) {
  std::optional<std::string> unbonded;
  // Devices the platform already knows are tried first, which avoids a scan. If this listing
  // fails, the scan is still attempted.
  if (auto known = co_await adapter->peripherals()) {
    if (auto found = co_await first_match(*known, preferred_address, unbonded))
      co_return std::move(*found);
  }

  (void)co_await adapter->start_scan({});
  const auto deadline = async::Clock::now() + std::chrono::seconds(scan_window_secs);
  std::optional<Peripheral> found;
  // The deadline is checked between polls only, so the search can overrun the window by a listing
  // and one pause. A window of 0 seconds polls nothing.
  while (async::Clock::now() < deadline) {
    if (auto listing = co_await adapter->peripherals())
      found = co_await first_match(*listing, preferred_address, unbonded);
    if (found) break;
    co_await async::sleep_for(kScanPollInterval);
  }
  (void)co_await adapter->stop_scan();

  // Reached with a candidate only when no preference was given, since a chosen device is accepted
  // unbonded. Setting needs_pairing lets this be told apart from a mouse that wasn't seen.
  if (!found && unbonded) {
    auto e = TransportError::device_not_found(unbonded_candidate_text(*unbonded));
    e.needs_pairing = true;
    co_return std::unexpected(std::move(e));
  }
  if (!found)
    co_return std::unexpected(TransportError::device_not_found(std::string(kNotFoundText)));
  co_return std::move(*found);
}

std::string unbonded_candidate_text(std::string_view address) {
  return fmt::format("发现未配对的 Kestovane Mouse（{}），未自动连接（{}）", address,
                     platform::kPairingHint);
}

// Two hex digits per byte: the bytes 1 and 160 give "[01, a0]", and no bytes give "[]".
std::string format_byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:02x}", bytes[i]);
  }
  out += "]";
  return out;
}

// ---- the session ---------------------------------------------------------------------------

asio::awaitable<std::expected<void, TransportError>> run_ble_session(
    std::optional<std::string> preferred_address, EventSender events, StopReceiver stop) {
  using std::unexpected;

  auto adapter = co_await get_adapter();
  if (!adapter) co_return unexpected(adapter.error());
  auto found =
      co_await find_kestovane_peripheral(*adapter, preferred_address, kSessionScanWindowSecs);
  if (!found) co_return unexpected(found.error());
  Peripheral peripheral = std::move(*found);

  auto props = co_await peripheral->properties();
  if (!props) co_return unexpected(TransportError::bluetooth(props.error().message));
  const std::optional<platform::PeripheralProperties>& advert = *props;

  ConnectedDeviceInfo device;
  device.name = advert && advert->local_name ? *advert->local_name : std::string(kMouseName);
  device.address = peripheral->id();
  device.transport = ActiveTransport::Ble;
  // Goes only with the first battery reading; later ones are sent with 0.
  const std::int16_t first_rssi = advert && advert->rssi ? *advert->rssi : 0;

  auto linked = co_await peripheral->is_connected();
  if (!linked) co_return unexpected(TransportError::bluetooth(linked.error().message));
  if (!*linked) {
    // The outer result is empty on timeout, the inner one holds the platform's error. Only the
    // inner error can say that pairing is needed.
    auto connected = co_await async::with_timeout(kConnectTimeout, peripheral->connect());
    if (!connected) co_return unexpected(TransportError::bluetooth("BLE 连接超时"));
    if (!*connected)
      co_return unexpected(caused_by(
          TransportError::bluetooth("BLE 连接失败: " + connected->error().message),
          connected->error()));
  }

  if (auto discovered = co_await peripheral->discover_services(); !discovered)
    co_return unexpected(caused_by(
        TransportError::bluetooth("GATT 服务发现失败: " + discovered.error().message),
        discovered.error()));

  // Read after discovery, which has to succeed first. The audio format and stream characteristics
  // are required; battery and touchpad are optional.
  const auto all = peripheral->characteristics();
  const auto format_char = find_characteristic(all, kAudioFormatUuid);
  if (!format_char) co_return unexpected(TransportError::protocol("未找到音频格式特征值 7a6f0003"));
  const auto stream_char = find_characteristic(all, kAudioStreamUuid);
  if (!stream_char) co_return unexpected(TransportError::protocol("未找到音频流特征值 7a6f0002"));
  const auto battery_char = find_characteristic(all, kBatteryLevelUuid);

  auto format = co_await peripheral->read(*format_char);
  if (!format) {
    co_return unexpected(caused_by(TransportError::bluetooth(
                                       "读取音频格式失败（请确认已配对加密）: " +
                                       format.error().message),
                                   format.error()));
  }
  const auto& accepted = kestovane_protocol::audio::kAcceptedFormatDescriptor;
  // Length and content must both match, so a longer descriptor that merely starts with the
  // accepted bytes is refused.
  if (!std::equal(format->begin(), format->end(), accepted.begin(), accepted.end()))
    co_return unexpected(
        TransportError::protocol("设备音频格式不匹配: " + format_byte_list(*format)));

  if (auto sub = co_await peripheral->subscribe(*stream_char); !sub)
    co_return unexpected(caused_by(
        TransportError::bluetooth("订阅音频通知失败: " + sub.error().message), sub.error()));

  // Nothing here can fail the session: without battery readings the audio still works.
  if (battery_char) {
    if (auto value = co_await peripheral->read(*battery_char))
      send_battery(events, *value, first_rssi);
    (void)co_await peripheral->subscribe(*battery_char);
  }

  const auto touchpad_char = find_characteristic(all, kTouchpadGainUuid);
  auto [touchpad_tx, touchpad_rx] = touchpad_channel();

  device.supports_touchpad_gain = touchpad_char.has_value();
  // The only touchpad sender leaves with this event. Once the receiver of the event and its copies
  // let go of it, the queue closes, serve finishes and the session ends. Keeping a copy here would
  // prevent that.
  events.send(TransportEvent{TransportEvent::Connected{std::move(device), std::move(touchpad_tx)}});
  events.send(TransportEvent{TransportEvent::Log{"success", std::string(kReadyMessage)}});

  auto opened = co_await peripheral->notifications();
  if (!opened)
    co_return unexpected(TransportError::bluetooth("建立通知流失败: " + opened.error().message));
  std::unique_ptr<platform::NotificationStream> stream = std::move(*opened);

  TouchpadOperation perform = [peripheral, touchpad_char](bool write, std::uint8_t step)
      -> asio::awaitable<std::expected<std::vector<std::uint8_t>, TransportError>> {
    // A missing characteristic becomes the reply to that request, while the session carries on.
    if (!touchpad_char) co_return unexpected(TransportError::protocol("固件未提供触控板设置"));
    if (write) {
      std::vector<std::uint8_t> value{step};
      auto written = co_await peripheral->write(*touchpad_char, std::move(value),
                                                platform::WriteType::WithResponse);
      if (!written) co_return unexpected(TransportError::bluetooth(written.error().message));
    }
    // Done after a write as well, so the reply carries what the mouse now holds and the server can
    // compare it with the step requested.
    auto read = co_await peripheral->read(*touchpad_char);
    if (!read) co_return unexpected(TransportError::bluetooth(read.error().message));
    co_return std::move(*read);
  };

  // The four activities run side by side on this task's strand; whichever finishes first
  // decides how the session ends, and the others are cancelled (and waited for) with it.
  auto ex = co_await asio::this_coro::executor;
  // The first three coroutines borrow stop, the peripheral, events and the stream from this frame.
  // That holds because the wait completes only after all four have ended, not merely when the
  // first has.
  auto [order, e0, r0, e1, r1, e2, r2, e3, r3] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, watch_stop(stop), asio::deferred),
          asio::co_spawn(ex, tick(*peripheral, battery_char, events), asio::deferred),
          asio::co_spawn(ex, pump(*stream, events), asio::deferred),
          asio::co_spawn(ex, serve(std::move(touchpad_rx), std::move(perform)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::array<std::exception_ptr, 4> failures{e0, e1, e2, e3};
  // Index i in both arrays is the i-th coroutine above, and order[0] is the index that finished
  // first: 1 means tick. The exception must be checked first, because a coroutine that threw
  // leaves a default SessionEnd, which reads as success.
  std::array<SessionEnd, 4> ends{std::move(r0), std::move(r1), std::move(r2), std::move(r3)};
  // The first one to finish tells; if it finished by an exception (our own cancellation
  // included), that goes on up unchanged.
  if (failures[order[0]]) std::rethrow_exception(failures[order[0]]);
  SessionEnd end = std::move(ends[order[0]]);

  // Only an orderly end, by stop or by the last touchpad sender going away, unsubscribes. The
  // error ends mean a lost link or a closed stream. The outcome is ignored, as the session is over
  // either way.
  if (end) (void)co_await peripheral->unsubscribe(*stream_char);
  co_return end;
}

}  // namespace kestovane_transport::ble
