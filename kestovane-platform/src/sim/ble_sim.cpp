// The simulated adapter and its virtual mouse.
//
// All state lives behind one mutex per object; no lock is held across a co_await. Waits (a
// hanging connect, a slow touchpad, paced audio) use the toolkit's Clock so that tests run
// them on a TestClock.

#include "kestovane_platform/ble_sim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "kestovane_base/async_channel.hpp"
#include "kestovane_base/async_runtime.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_platform/ble_sim_control.hpp"
#include "kestovane_platform/ble_sim_smp.hpp"

namespace kestovane_platform::ble::sim {

namespace async = kestovane_base::async;
namespace asio = boost::asio;
using async::Clock;

namespace {

constexpr std::string_view kLogTarget = "kestovane_platform::ble";

// Two lower-case digits per byte without separators: {0x01, 0xab} gives `01ab`. An empty span
// gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Error not_connected() {
  return Error{"The object has been closed: device is not connected"};
}
Error not_found() {
  return Error{"characteristic not found on this device"};
}

// Notifications of one connection, buffered from the first subscription on.
struct Inbox {
  // Held through a shared_ptr by the mouse's state and by each stream, so a stream can still drain
  // it after the state has let go of it.
  explicit Inbox(async::Receiver<Notification> r) : rx(std::move(r)) {}
  async::Receiver<Notification> rx;
};

}  // namespace

// ---- the mouse's state ---------------------------------------------------------------------

struct SimMouse::State : std::enable_shared_from_this<SimMouse::State> {
  // Members are initialised in the order they are declared: `address` is copied before `c` is
  // moved into `cfg`, and `gain` then reads the filled `cfg`. Reordering the fields would break
  // this.
  explicit State(MouseConfig c) : address(c.address), cfg(std::move(c)), gain(cfg.touchpad.gain) {}

  // The device's identity, read without the lock: it never changes.
  const std::string address;
  // Guards the members below. Methods ending in `_locked` expect the caller to hold it; the mutex
  // is not recursive, so calling notify() or release_handle() with it held would deadlock.
  mutable std::mutex m;
  MouseConfig cfg;
  std::uint8_t gain;

  // The link opened through connect(). A link held by the operating system is
  // `cfg.system_connected`, and either one makes the mouse reachable.
  bool app_connected = false;
  bool discovered = false;
  bool seen = false;  // an AfterScan mouse once a scan found it
  std::set<Uuid> subs;
  std::optional<async::Sender<Notification>> inbox_tx;
  std::shared_ptr<Inbox> inbox;
  async::AbortHandle autoplay;

  // Counts the live SimPeripheral objects; reaching zero ends the connection.
  std::size_t handles = 0;
  std::size_t connect_requests = 0;
  // Counts successful property answers, so that a scripted failure can begin after a given number
  // of them.
  std::size_t property_answers = 0;
  std::vector<std::string> calls;
  // Holds accepted writes in order of arrival, while `calls` also records the refused ones.
  std::map<Uuid, std::vector<Packet>> writes;
  std::map<Uuid, std::function<void(SimMouse&, std::span<const std::uint8_t>)>> write_handlers;

  bool linked_locked() const { return app_connected || cfg.system_connected; }

  void log_call_locked(std::string line) { calls.push_back(std::move(line)); }

  // The connection's buffer exists from the first moment the link is up.
  void ensure_inbox_locked() {
    // Keeps an existing buffer, so a second connect() or a later subscribe() loses no notification
    // that is already queued.
    if (inbox) return;
    auto [tx, rx] = async::unbounded_channel<Notification>();
    inbox_tx.emplace(std::move(tx));
    inbox = std::make_shared<Inbox>(std::move(rx));
  }

  // Ends what belongs to the current connection: its stream ends once drained, its
  // subscriptions go. Returns the automatic utterance for the caller to stop once the lock
  // is released.
  [[nodiscard]] async::AbortHandle end_connection_locked() {
    // Dropping the sender is what ends the stream. Readers keep their own reference to the inbox,
    // so values already queued can still be read.
    inbox_tx.reset();
    inbox.reset();
    subs.clear();
    discovered = false;
    return std::exchange(autoplay, {});
  }

  void release_handle() {
    async::AbortHandle playing;
    {
      std::lock_guard lk(m);
      // With two handles, dropping the first takes the count from 2 to 1 and changes nothing else;
      // dropping the second reaches 0 and closes the link.
      if (--handles != 0) return;
      // Nobody holds the device any more: the platform closes our link. A link the operating
      // system holds itself stays, but our subscriptions and stream go with our handles.
      if (app_connected || cfg.system_connected) playing = end_connection_locked();
      app_connected = false;
    }
    playing.abort();
  }

  // Built from the configuration on each call, so a change made through configure() counts at
  // once, even for a client that has already discovered the services.
  std::vector<Characteristic> table_locked() const {
    std::vector<Characteristic> out;
    const std::uint8_t notify_read = kRead | kNotify;
    if (cfg.has_audio_stream) out.push_back({kAudioStream, kMouseService, kNotify});
    if (cfg.has_audio_format) out.push_back({kAudioFormat, kMouseService, kRead});
    if (cfg.touchpad.present) out.push_back({kTouchpadGain, kMouseService, kRead | kWrite});
    if (cfg.battery) out.push_back({kBatteryLevel, kBatteryService, notify_read});
    if (cfg.has_smp) {
      out.push_back({kSmpCharacteristic, kSmpService, kWriteWithoutResponse | kNotify});
    }
    return out;
  }

  std::optional<Characteristic> find_locked(const Uuid& uuid) const {
    for (const auto& c : table_locked())
      if (c.uuid == uuid) return c;
    return std::nullopt;
  }

  bool notify(const Uuid& uuid, std::vector<std::uint8_t> value) {
    std::lock_guard lk(m);
    // A false result means that nothing was queued: the link is down, the characteristic is not
    // subscribed, or there is no buffer. Sending under the lock keeps the connection from ending
    // between this check and the send.
    if (!linked_locked() || !subs.contains(uuid) || !inbox_tx) return false;
    return inbox_tx->send(Notification{uuid, std::move(value)});
  }
};

const std::string& SimMouse::address() const {
  return s_->address;
}

void SimMouse::configure(const std::function<void(MouseConfig&)>& change) {
  std::lock_guard lk(s_->m);
  // Runs with the lock held, so `change` must not call back into this mouse. A new `touchpad.gain`
  // does not alter the current gain, which was copied when the mouse was made.
  change(s_->cfg);
  s_->cfg.address = s_->address;  // the identity of a device does not change
}

MouseConfig SimMouse::config() const {
  std::lock_guard lk(s_->m);
  return s_->cfg;
}

bool SimMouse::notify(const Uuid& characteristic, std::vector<std::uint8_t> value) {
  return s_->notify(characteristic, std::move(value));
}

// Uses `this` across its waits, so the mouse object must outlive the coroutine. The result counts
// the packets queued; one that is refused is skipped and the rest still go out.
boost::asio::awaitable<std::size_t> SimMouse::play(std::vector<Packet> packets, Duration interval) {
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Waits between packets but not before the first: three packets at 10 ms take 20 ms.
    if (i > 0 && interval > Duration::zero()) co_await async::sleep_for(interval);
    if (s_->notify(kAudioStream, std::move(packets[i]))) ++delivered;
  }
  co_return delivered;
}

void SimMouse::drop_link() {
  async::AbortHandle playing;
  {
    std::lock_guard lk(s_->m);
    s_->log_call_locked("link lost");
    playing = s_->end_connection_locked();
    s_->app_connected = false;
    // Clears the system's link in the configuration too, otherwise the mouse would still count as
    // connected. Existing handles stay valid and can connect again.
    s_->cfg.system_connected = false;
  }
  playing.abort();
}

void SimMouse::on_write(const Uuid& characteristic,
                        std::function<void(SimMouse&, std::span<const std::uint8_t>)> handler) {
  std::lock_guard lk(s_->m);
  // Keeps one handler per characteristic; a later call replaces the earlier one.
  s_->write_handlers[characteristic] = std::move(handler);
}

bool SimMouse::connected() const {
  std::lock_guard lk(s_->m);
  return s_->linked_locked();
}

bool SimMouse::subscribed(const Uuid& characteristic) const {
  std::lock_guard lk(s_->m);
  return s_->subs.contains(characteristic);
}

std::size_t SimMouse::connect_requests() const {
  std::lock_guard lk(s_->m);
  return s_->connect_requests;
}

std::size_t SimMouse::live_handles() const {
  std::lock_guard lk(s_->m);
  return s_->handles;
}

std::uint8_t SimMouse::touchpad_gain() const {
  std::lock_guard lk(s_->m);
  return s_->gain;
}

std::vector<Packet> SimMouse::writes(const Uuid& characteristic) const {
  std::lock_guard lk(s_->m);
  // Uses find, as operator[] is not available on a const map. A characteristic without writes
  // gives an empty list.
  auto it = s_->writes.find(characteristic);
  return it == s_->writes.end() ? std::vector<Packet>{} : it->second;
}

std::vector<std::string> SimMouse::calls() const {
  std::lock_guard lk(s_->m);
  return s_->calls;
}

std::size_t SimMouse::count_calls(std::string_view prefix) const {
  std::lock_guard lk(s_->m);
  // Matches from the start of the line, so the prefix `connect` counts connect calls but not
  // `disconnect`, and `read` counts reads of every characteristic.
  return static_cast<std::size_t>(
      std::count_if(s_->calls.begin(), s_->calls.end(),
                    [&](const std::string& c) { return c.starts_with(prefix); }));
}

namespace {

// ---- automatic utterance -------------------------------------------------------------------

asio::awaitable<void> autoplay_task(std::weak_ptr<SimMouse::State> weak, AutoPlay plan) {
  // Named, not a temporary of the co_await expression: GCC 12 destroys such closures twice.
  auto build = [plan]() -> std::expected<std::vector<Packet>, std::string> {
    // A WAV path in the plan takes precedence; otherwise the built-in speech is encoded. Both ways
    // use the plan's script.
    if (plan.wav) return utterance_from_wav(*plan.wav, plan.script);
    auto frames = encode_lc3(builtin_utterance_pcm());
    if (!frames) return std::unexpected(frames.error());
    return build_utterance(*frames, plan.script);
  };
  // Encoding goes through spawn_blocking so that it does not hold up the executor that runs the
  // Bluetooth calls.
  auto packets = co_await async::spawn_blocking(std::move(build));
  if (!packets) {
    kestovane_base::log::warn(kLogTarget, "simulated mouse cannot play its utterance: {}",
                              packets.error());
    co_return;
  }
  co_await async::sleep_for(plan.delay);
  // Until here the task holds the mouse weakly, so neither the encoding nor the delay keeps a
  // discarded mouse alive.
  auto st = weak.lock();
  if (!st) co_return;
  SimMouse mouse(st);
  st.reset();  // hold the mouse only through `mouse` while playing
  std::size_t n = co_await mouse.play(std::move(*packets), plan.frame_interval);
  kestovane_base::log::debug(kLogTarget, "simulated mouse played {} packets", n);
}

// ---- peripheral handle ---------------------------------------------------------------------

class SimStream final : public NotificationStream {
 public:
  explicit SimStream(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  asio::awaitable<std::optional<Notification>> next() override {
    co_return co_await inbox_->rx.recv();
  }

 private:
  std::shared_ptr<Inbox> inbox_;
};

class SimPeripheral final : public Peripheral {
 public:
  explicit SimPeripheral(std::shared_ptr<SimMouse::State> st) : st_(std::move(st)) {
    std::lock_guard lk(st_->m);
    // Takes the device's lock, so a handle must not be created, nor its last reference dropped,
    // while that lock is held.
    ++st_->handles;
  }
  ~SimPeripheral() override { st_->release_handle(); }
  SimPeripheral(const SimPeripheral&) = delete;
  SimPeripheral& operator=(const SimPeripheral&) = delete;

  std::string id() const override { return st_->address; }

  asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
    std::lock_guard lk(st_->m);
    const auto& c = st_->cfg;
    // With `properties_good_calls` at 2, the first two calls succeed and the third returns the
    // scripted error. Failed calls do not raise the counter.
    if (c.faults.properties && st_->property_answers >= c.faults.properties_good_calls)
      co_return std::unexpected(Error{*c.faults.properties});
    ++st_->property_answers;
    // Success without a value: the device is known but its properties have not arrived. This still
    // counts as a good answer.
    if (c.faults.properties_pending) co_return std::optional<PeripheralProperties>{};
    PeripheralProperties p;
    p.address = c.address;
    p.local_name = c.local_name;
    if (c.advertises_service) p.services.push_back(kMouseService);
    p.rssi = c.rssi;
    p.bonded = c.bonded;
    co_return std::optional<PeripheralProperties>(std::move(p));
  }

  asio::awaitable<Result<bool>> is_connected() override {
    std::lock_guard lk(st_->m);
    if (st_->cfg.faults.is_connected)
      co_return std::unexpected(Error{*st_->cfg.faults.is_connected});
    // `reports_disconnected` changes this answer alone; the other calls still go by the real link
    // state.
    co_return st_->linked_locked() && !st_->cfg.faults.reports_disconnected;
  }

  asio::awaitable<Result<void>> connect() override {
    bool hang = false;
    {
      std::lock_guard lk(st_->m);
      // Counted and logged before the scripted failure, so refused and hanging attempts show up
      // too.
      ++st_->connect_requests;
      st_->log_call_locked("connect");
      if (st_->cfg.faults.connect) co_return std::unexpected(Error{*st_->cfg.faults.connect});
      // Copied out, so that the endless wait below runs without the lock.
      hang = st_->cfg.faults.connect_hangs;
    }
    if (hang) {
      // The radio never answers; only the caller's deadline or cancellation ends this.
      for (;;) co_await async::sleep_for(std::chrono::hours(24));
    }
    std::lock_guard lk(st_->m);
    st_->app_connected = true;
    st_->ensure_inbox_locked();
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> disconnect() override {
    async::AbortHandle playing;
    {
      std::lock_guard lk(st_->m);
      st_->log_call_locked("disconnect");
      // A link that only the system holds keeps its stream and subscriptions. If connect() was
      // used, both end here even though the system's link stays up. Calling this without a link
      // still succeeds.
      if (st_->app_connected) playing = st_->end_connection_locked();
      st_->app_connected = false;
    }
    playing.abort();
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> discover_services() override {
    std::lock_guard lk(st_->m);
    st_->log_call_locked("discover_services");
    // The link is checked before the scripted failure, so a disconnected mouse reports the missing
    // link.
    if (!st_->linked_locked()) co_return std::unexpected(not_connected());
    if (st_->cfg.faults.discovery) co_return std::unexpected(Error{*st_->cfg.faults.discovery});
    st_->discovered = true;
    co_return Result<void>{};
  }

  std::vector<Characteristic> characteristics() const override {
    std::lock_guard lk(st_->m);
    // Empty until discover_services() has succeeded on the current connection; ending the
    // connection clears the flag again.
    if (!st_->discovered) return {};
    return st_->table_locked();
  }

  asio::awaitable<Result<std::vector<std::uint8_t>>> read(Characteristic ch) override {
    Duration delay{};
    {
      std::lock_guard lk(st_->m);
      st_->log_call_locked("read " + ch.uuid.to_string());
      // A refused read returns at once; the touchpad's delay applies to calls that pass these
      // checks.
      if (auto e = check_locked(ch, st_->cfg.faults.read)) co_return std::unexpected(*e);
      if (ch.uuid == kTouchpadGain) delay = st_->cfg.touchpad.delay;
    }
    if (delay > Duration::zero()) co_await async::sleep_for(delay);
    std::lock_guard lk(st_->m);
    // The lock was free during the delay, so the link may have gone in the meantime.
    if (!st_->linked_locked()) co_return std::unexpected(not_connected());
    const auto& c = st_->cfg;
    if (ch.uuid == kAudioFormat) co_return c.audio_format;
    // The battery may have been taken away since the check above.
    if (ch.uuid == kBatteryLevel) {
      if (!c.battery) co_return std::unexpected(not_found());
      co_return *c.battery;
    }
    if (ch.uuid == kTouchpadGain) {
      // A scripted answer replaces the real gain, which lets a test return a value of any length.
      if (c.touchpad.read_answer) co_return *c.touchpad.read_answer;
      co_return std::vector<std::uint8_t>{st_->gain};
    }
    // Reached for characteristics that are present but not readable, such as the audio stream.
    co_return std::unexpected(Error{"The attribute cannot be read"});
  }

  asio::awaitable<Result<void>> write(Characteristic ch, std::vector<std::uint8_t> bytes,
                                      WriteType type) override {
    Duration delay{};
    std::function<void(SimMouse&, std::span<const std::uint8_t>)> handler;
    {
      std::lock_guard lk(st_->m);
      // Logged before the checks, so refused writes appear as well. Bytes {0x01, 0xab} end the
      // line with `01ab with_response` or `01ab without_response`.
      st_->log_call_locked(
          fmt::format("write {} {} {}", ch.uuid.to_string(), hex(bytes),
                      type == WriteType::WithResponse ? "with_response" : "without_response"));
      if (auto e = check_locked(ch, st_->cfg.faults.write)) co_return std::unexpected(*e);
      // Cannot be empty: check_locked() has just found the characteristic under the same lock.
      auto found = st_->find_locked(ch.uuid);
      // The property must match the kind of write: the touchpad gain takes writes with response
      // only, the SMP characteristic writes without response only.
      const std::uint8_t needed = type == WriteType::WithResponse ? kWrite : kWriteWithoutResponse;
      if ((found->properties & needed) == 0)
        co_return std::unexpected(Error{"The attribute cannot be written"});
      if (ch.uuid == kTouchpadGain) delay = st_->cfg.touchpad.delay;
      auto it = st_->write_handlers.find(ch.uuid);
      // Copied so that it can run after the lock is released. A handler replaced during the delay
      // below still serves this write.
      if (it != st_->write_handlers.end()) handler = it->second;
    }
    if (delay > Duration::zero()) co_await async::sleep_for(delay);
    {
      std::lock_guard lk(st_->m);
      if (!st_->linked_locked()) co_return std::unexpected(not_connected());
      if (ch.uuid == kTouchpadGain) {
        // The gain is exactly one byte. An empty or longer value is refused before it is recorded,
        // and the old gain stays.
        if (bytes.size() != 1) co_return std::unexpected(Error{"The value length is invalid"});
        st_->gain = bytes[0];
      }
      st_->writes[ch.uuid].push_back(bytes);
    }
    if (handler) {
      // Runs without the lock, so the handler may call the mouse's own methods, for instance
      // notify() to send a reply. The write is already recorded by then.
      SimMouse mouse(st_);
      handler(mouse, bytes);
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> subscribe(Characteristic ch) override {
    std::optional<AutoPlay> plan;
    {
      std::lock_guard lk(st_->m);
      st_->log_call_locked("subscribe " + ch.uuid.to_string());
      if (auto e = check_locked(ch, st_->cfg.faults.subscribe)) co_return std::unexpected(*e);
      auto found = st_->find_locked(ch.uuid);
      if ((found->properties & (kNotify | kIndicate)) == 0)
        co_return std::unexpected(Error{"The attribute does not support notifications"});
      st_->ensure_inbox_locked();
      // Subscribing again while subscribed does not restart the utterance; after an unsubscribe it
      // counts as fresh and plays again.
      bool fresh = st_->subs.insert(ch.uuid).second;
      if (fresh && ch.uuid == kAudioStream && st_->cfg.autoplay) plan = st_->cfg.autoplay;
    }
    if (plan) {
      auto ex = co_await asio::this_coro::executor;
      // Spawned outside the lock, on the caller's executor. The task receives a weak pointer, so
      // it does not keep the mouse alive while it waits.
      auto handle = async::spawn(ex, autoplay_task(st_, std::move(*plan))).abort_handle();
      async::AbortHandle previous;
      {
        std::lock_guard lk(st_->m);
        // An utterance left over from an earlier subscription is taken out here and aborted below,
        // so that two do not play into one stream.
        previous = std::exchange(st_->autoplay, handle);
      }
      previous.abort();
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> unsubscribe(Characteristic ch) override {
    std::lock_guard lk(st_->m);
    st_->log_call_locked("unsubscribe " + ch.uuid.to_string());
    if (auto e = check_locked(ch, st_->cfg.faults.unsubscribe)) co_return std::unexpected(*e);
    // The buffer and a running utterance stay; packets for this characteristic are refused until
    // it is subscribed again.
    st_->subs.erase(ch.uuid);
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::unique_ptr<NotificationStream>>> notifications() override {
    std::lock_guard lk(st_->m);
    st_->log_call_locked("notifications");
    if (st_->cfg.faults.notifications)
      co_return std::unexpected(Error{*st_->cfg.faults.notifications});
    if (!st_->linked_locked()) co_return std::unexpected(not_connected());
    // Streams of one connection share this inbox, so a notification taken by one is gone for the
    // others. Those queued before the stream was opened are still delivered.
    st_->ensure_inbox_locked();
    co_return std::unique_ptr<NotificationStream>(std::make_unique<SimStream>(st_->inbox));
  }

  std::uint16_t mtu() const override {
    std::lock_guard lk(st_->m);
    // Without a link this gives 23, the default ATT MTU of Bluetooth LE.
    return st_->linked_locked() ? st_->cfg.mtu : std::uint16_t{23};
  }

 private:
  // Common checks of a GATT call: link up, characteristic present, scripted failure.
  std::optional<Error> check_locked(const Characteristic& ch,
                                    const std::map<Uuid, std::string>& faults) const {
    // The order decides which error is seen: a missing link first, then a characteristic that is
    // absent or not yet discovered, and a scripted failure last.
    if (!st_->linked_locked()) return not_connected();
    if (!st_->discovered || !st_->find_locked(ch.uuid)) return not_found();
    if (auto it = faults.find(ch.uuid); it != faults.end()) return Error{it->second};
    return std::nullopt;
  }

  std::shared_ptr<SimMouse::State> st_;
};

}  // namespace

// ---- adapter and manager ---------------------------------------------------------------------

struct SimBluetooth::State {
  // Lock order: this mutex first, then a device's, as in peripherals(). Taking them the other way
  // round could deadlock.
  mutable std::mutex m;
  // Keeps each mouse's state alive even after the SimMouse returned by add_mouse() is gone.
  std::vector<std::shared_ptr<SimMouse::State>> devices;
  std::size_t adapter_count = 1;
  // Each scripted error below repeats on every call until it is set to an empty optional.
  std::optional<std::string> adapter_list_error;
  std::optional<std::string> listing_error;
  std::optional<std::string> start_scan_error;
  std::optional<std::string> stop_scan_error;
  bool scanning = false;
  Clock::time_point scan_started{};
  std::optional<std::vector<Uuid>> last_filter;
  std::size_t scan_starts = 0;
  std::size_t scan_stops = 0;
  std::size_t listings = 0;
};

namespace {

class SimAdapter final : public Adapter {
 public:
  SimAdapter(std::shared_ptr<SimBluetooth::State> st, std::size_t index)
      : st_(std::move(st)), index_(index) {}
  ~SimAdapter() override {
    // A search abandoned halfway must not leave the radio scanning.
    std::lock_guard lk(st_->m);
    // Only the adapter object that started a scan ends it; others share the same state and leave
    // it alone. After a failed stop_scan() the flag is still set, so the scan ends here.
    if (started_scan_ && st_->scanning) st_->scanning = false;
  }
  SimAdapter(const SimAdapter&) = delete;
  SimAdapter& operator=(const SimAdapter&) = delete;

  std::string name() const override { return fmt::format("sim{}", index_); }

  asio::awaitable<Result<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override {
    std::vector<std::shared_ptr<SimMouse::State>> visible;
    {
      std::lock_guard lk(st_->m);
      ++st_->listings;
      if (st_->listing_error) co_return std::unexpected(Error{*st_->listing_error});
      // The mice belong to the first adapter; further adapters list nothing.
      if (index_ == 0) {
        const auto now = Clock::now();
        for (const auto& d : st_->devices) {
          std::lock_guard dl(d->m);
          // Discovery is worked out at listing time. With `seen_after` at 3 s and a scan started
          // at 10 s, a listing at 12 s misses the mouse and one at 13 s finds it. A scan that
          // stops before any listing finds nothing.
          if (d->cfg.visibility == Visibility::AfterScan && !d->seen && st_->scanning &&
              now >= st_->scan_started + d->cfg.seen_after && passes_filter(*d)) {
            // Stays set, so the mouse remains listed after the scan has stopped.
            d->seen = true;
          }
          if (d->cfg.visibility == Visibility::Known || d->seen) visible.push_back(d);
        }
      }
    }
    // Handles are made outside the adapter's lock (they take the device's lock).
    std::vector<std::shared_ptr<Peripheral>> out;
    out.reserve(visible.size());
    for (auto& d : visible) out.push_back(std::make_shared<SimPeripheral>(d));
    co_return out;
  }

  asio::awaitable<Result<void>> start_scan(std::vector<Uuid> service_filter) override {
    std::lock_guard lk(st_->m);
    if (st_->start_scan_error) co_return std::unexpected(Error{*st_->start_scan_error});
    // Counts successful starts only, whereas stop_scan() also counts refused stops.
    ++st_->scan_starts;
    st_->scanning = true;
    started_scan_ = true;
    // Starting again restarts the clock, so a mouse not yet seen needs its full `seen_after` once
    // more.
    st_->scan_started = Clock::now();
    st_->last_filter = std::move(service_filter);
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> stop_scan() override {
    std::lock_guard lk(st_->m);
    ++st_->scan_stops;
    if (st_->stop_scan_error) co_return std::unexpected(Error{*st_->stop_scan_error});
    st_->scanning = false;
    started_scan_ = false;
    co_return Result<void>{};
  }

 private:
  // Called with both locks held.
  bool passes_filter(const SimMouse::State& d) const {
    // An empty filter lets every mouse through, even one that does not advertise its service.
    if (!st_->last_filter || st_->last_filter->empty()) return true;
    if (!d.cfg.advertises_service) return false;
    // Looks for the mouse service alone: a filter naming just the battery service finds nothing.
    return std::find(st_->last_filter->begin(), st_->last_filter->end(), kMouseService) !=
           st_->last_filter->end();
  }

  std::shared_ptr<SimBluetooth::State> st_;
  std::size_t index_;
  bool started_scan_ = false;
};

class SimManager final : public Manager {
 public:
  explicit SimManager(std::shared_ptr<SimBluetooth::State> st) : st_(std::move(st)) {}

  asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    std::size_t count = 0;
    {
      std::lock_guard lk(st_->m);
      if (st_->adapter_list_error) co_return std::unexpected(Error{*st_->adapter_list_error});
      count = st_->adapter_count;
    }
    std::vector<std::shared_ptr<Adapter>> out;
    // Each call makes new adapter objects over the shared state, so a scan started through one is
    // visible to the others. A count of zero gives an empty list, not an error.
    for (std::size_t i = 0; i < count; ++i) out.push_back(std::make_shared<SimAdapter>(st_, i));
    co_return out;
  }

 private:
  std::shared_ptr<SimBluetooth::State> st_;
};

}  // namespace

SimBluetooth::SimBluetooth() : s_(std::make_shared<State>()) {}

std::shared_ptr<Manager> SimBluetooth::manager() const {
  return std::make_shared<SimManager>(s_);
}

std::shared_ptr<SimMouse> SimBluetooth::add_mouse(MouseConfig config) {
  auto st = std::make_shared<SimMouse::State>(std::move(config));
  {
    std::lock_guard lk(s_->m);
    // The simulator and the returned mouse share one state, so changes made through the mouse show
    // in listings and in existing handles.
    s_->devices.push_back(st);
  }
  return std::make_shared<SimMouse>(std::move(st));
}

void SimBluetooth::set_adapter_count(std::size_t count) {
  std::lock_guard lk(s_->m);
  s_->adapter_count = count;
}
void SimBluetooth::fail_adapter_list(std::optional<std::string> error) {
  std::lock_guard lk(s_->m);
  s_->adapter_list_error = std::move(error);
}
void SimBluetooth::fail_listing(std::optional<std::string> error) {
  std::lock_guard lk(s_->m);
  s_->listing_error = std::move(error);
}
void SimBluetooth::fail_start_scan(std::optional<std::string> error) {
  std::lock_guard lk(s_->m);
  s_->start_scan_error = std::move(error);
}
void SimBluetooth::fail_stop_scan(std::optional<std::string> error) {
  std::lock_guard lk(s_->m);
  s_->stop_scan_error = std::move(error);
}
bool SimBluetooth::scanning() const {
  std::lock_guard lk(s_->m);
  return s_->scanning;
}
std::size_t SimBluetooth::scan_starts() const {
  std::lock_guard lk(s_->m);
  return s_->scan_starts;
}
std::size_t SimBluetooth::scan_stops() const {
  std::lock_guard lk(s_->m);
  return s_->scan_stops;
}
std::size_t SimBluetooth::listings() const {
  std::lock_guard lk(s_->m);
  return s_->listings;
}
std::optional<std::vector<Uuid>> SimBluetooth::last_scan_filter() const {
  std::lock_guard lk(s_->m);
  // Empty until a scan has started; a scan without a filter gives an empty list instead.
  return s_->last_filter;
}

std::shared_ptr<Manager> make_manager_from_env() {
  // The control of the last back end made; a new one replaces it (tests make several).
  static std::mutex control_mutex;
  static std::unique_ptr<SimControl> control;

  SimBluetooth bt;
  MouseConfig cfg;
  const char* control_path = std::getenv("KESTOVANE_BLE_SIM_CONTROL");
  // A variable that is set but empty counts as not set.
  const bool controlled = control_path != nullptr && *control_path != '\0';
  // A test that drives the mouse decides itself when it speaks.
  if (!controlled) {
    // Without a WAV path the plan stays without one, and the built-in utterance plays on the first
    // audio subscription.
    AutoPlay plan;
    if (const char* wav = std::getenv("KESTOVANE_BLE_SIM_WAV"); wav != nullptr && *wav != '\0')
      plan.wav = std::filesystem::path(wav);
    cfg.autoplay = std::move(plan);
  }
  auto mouse = bt.add_mouse(std::move(cfg));
  // Its firmware offers the management service, so firmware uploads run against it too.
  SimSmpServer::attach(*mouse);
  {
    std::lock_guard lk(control_mutex);
    // The old control is destroyed before the new one starts to listen, so the two never exist
    // side by side. This also happens when the new back end is not controlled.
    control.reset();
    if (controlled) {
      // A failure is logged and the manager is returned all the same; the mouse then works but can
      // neither be driven from outside nor speak by itself.
      auto made = SimControl::listen(mouse, control_path);
      if (made) {
        control = std::move(*made);
      } else {
        kestovane_base::log::error(kLogTarget, "simulated mouse control unavailable: {}",
                                   made.error());
      }
    }
  }
  // The manager keeps the simulator's state alive.
  return bt.manager();
}

}  // namespace kestovane_platform::ble::sim
