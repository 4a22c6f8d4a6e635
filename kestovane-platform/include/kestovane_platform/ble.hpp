// Bluetooth LE central: the small surface the link needs from the platform.
//
// Adapters list peripherals (known ones and, once a scan runs, newly seen ones); a peripheral
// is connected, its GATT services discovered, its characteristics read, written and
// subscribed; one notification stream per connected peripheral yields the values of every
// subscribed characteristic in arrival order.
//
// Every call is a coroutine on the caller's executor; arguments are taken by value, because a
// coroutine starts only when awaited. Platform failures come back as `Error`
// values carrying the platform's own text. Cancelling the awaiting coroutine (terminal
// cancellation through its slot, e.g. from a time-out or an aborted task) ends the call with
// boost::system::system_error(operation_aborted), as every Asio wait does; a cancelled call
// leaves no waiter behind.
//
// Handles are shared: the platform keeps a connection only while some handle of the
// peripheral is alive, so letting go of every handle releases the connection and its
// subscriptions (a link held by the operating system itself stays up); likewise a scan ends
// with the adapter handle that started it.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestovane_platform::ble {

// 128-bit UUID; text form 8-4-4-4-12 hexadecimal digits, written in lower case.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts either case; nullopt for anything that is not the 36-character form.
  static constexpr std::optional<Uuid> parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid u;
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (text[i] != '-') return std::nullopt;
        ++i;
        continue;
      }
      int hi = hex_digit(text[i]);
      int lo = hex_digit(text[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      u.bytes[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
      i += 2;
    }
    return u;
  }

  // For constants: refuses to compile with a malformed literal.
  static constexpr Uuid from_literal(std::string_view text) {
    auto u = parse(text);
    if (!u) throw std::invalid_argument("malformed UUID literal");
    return *u;
  }

  std::string to_string() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  static constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
};

// A failure reported by the platform, with its text.
struct Error {
  std::string message;
  // The peripheral refused for want of pairing (or a bond it no longer knows); only the
  // system's Bluetooth settings can mend that, and the text says so.
  bool needs_pairing = false;
  friend bool operator==(const Error&, const Error&) = default;
};

// What the user is told to do when the mouse must be paired first.
inline constexpr std::string_view kPairingHint = "请先在系统的蓝牙设置中配对 Kestovane Mouse";

template <class T>
using Result = std::expected<T, Error>;

// What an advertisement (or the platform's cache of it) says about a peripheral.
struct PeripheralProperties {
  std::string address;  // "AA:BB:CC:DD:EE:FF"
  std::optional<std::string> local_name;
  std::vector<Uuid> services;        // advertised service UUIDs
  std::optional<std::int16_t> rssi;  // dBm
  // The system holds a bond with it: the user paired it in the system's Bluetooth settings.
  // A device merely seen or cached is not bonded.
  bool bonded = false;
  friend bool operator==(const PeripheralProperties&, const PeripheralProperties&) = default;
};

// GATT characteristic property bits (the subset the link cares about).
enum CharacteristicProperty : std::uint8_t {
  kRead = 0x02,
  kWriteWithoutResponse = 0x04,
  kWrite = 0x08,
  kNotify = 0x10,
  kIndicate = 0x20,
};

struct Characteristic {
  Uuid uuid;
  Uuid service;                 // the service it was discovered in
  std::uint8_t properties = 0;  // CharacteristicProperty bits
  friend bool operator==(const Characteristic&, const Characteristic&) = default;
};

enum class WriteType { WithResponse, WithoutResponse };

struct Notification {
  Uuid uuid;  // characteristic that notified
  std::vector<std::uint8_t> value;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// The notifications of one connection. Values of subscribed characteristics are buffered from
// the moment of subscribing, so nothing between `subscribe` and the first `next` is lost.
class NotificationStream {
 public:
  virtual ~NotificationStream() = default;
  // The next notification in arrival order; nullopt once the connection has gone (after the
  // buffered ones were handed out).
  virtual boost::asio::awaitable<std::optional<Notification>> next() = 0;

  // Where the back end can, every further notification (those buffered first) is handed to
  // `sink` in arrival order, one call at a time, on whatever thread received it, instead of
  // waking a reader of `next` for each; `next` then brings only the end. The sink must not
  // block or call into this stream; an empty sink, or the stream's end of life, stops the
  // calls. False: not offered, keep calling `next`.
  virtual bool deliver_to(std::function<void(Notification&&)> sink) {
    (void)sink;
    return false;
  }
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;

  // Stable identifier in text form; on this platform the device address.
  virtual std::string id() const = 0;

  // nullopt: nothing known yet.
  virtual boost::asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() = 0;
  virtual boost::asio::awaitable<Result<bool>> is_connected() = 0;
  virtual boost::asio::awaitable<Result<void>> connect() = 0;
  virtual boost::asio::awaitable<Result<void>> disconnect() = 0;

  // Fills the table `characteristics` returns.
  virtual boost::asio::awaitable<Result<void>> discover_services() = 0;
  // Every characteristic of every discovered service (empty before discovery).
  virtual std::vector<Characteristic> characteristics() const = 0;

  virtual boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read(
      Characteristic characteristic) = 0;
  virtual boost::asio::awaitable<Result<void>> write(Characteristic characteristic,
                                                     std::vector<std::uint8_t> value,
                                                     WriteType type) = 0;
  virtual boost::asio::awaitable<Result<void>> subscribe(Characteristic characteristic) = 0;
  virtual boost::asio::awaitable<Result<void>> unsubscribe(Characteristic characteristic) = 0;

  // The stream of the current connection. Opening it again hands the buffer to the new stream
  // and ends the previous one.
  virtual boost::asio::awaitable<Result<std::unique_ptr<NotificationStream>>> notifications() = 0;

  // Negotiated ATT MTU of the current connection (23 before negotiation).
  virtual std::uint16_t mtu() const = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual std::string name() const = 0;
  // Every peripheral seen so far: known ones first, then those a scan found.
  virtual boost::asio::awaitable<Result<std::vector<std::shared_ptr<Peripheral>>>>
  peripherals() = 0;
  // An empty filter scans for everything.
  virtual boost::asio::awaitable<Result<void>> start_scan(std::vector<Uuid> service_filter) = 0;
  virtual boost::asio::awaitable<Result<void>> stop_scan() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // The adapters in the platform's order.
  virtual boost::asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
};

// The process's Bluetooth back end. With KESTOVANE_BLE=sim it is a simulated adapter with one
// virtual mouse (audio from the WAV named by KESTOVANE_BLE_SIM_WAV, or a built-in utterance).
// Otherwise it is BlueZ (ble_bluez.hpp) when bluetoothd is on the system bus (always with
// KESTOVANE_BLE=bluez), and without it the list of adapters is empty. Created on first use; `set_system_manager` replaces it (tests, the simulator).
std::shared_ptr<Manager> system_manager();
void set_system_manager(std::shared_ptr<Manager> manager);

}  // namespace kestovane_platform::ble
