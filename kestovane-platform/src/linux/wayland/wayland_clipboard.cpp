/*
 * Puts text on the Wayland clipboard, copies and restores what was there, and tells when a program
 * has read our text, through either of two data-control protocols. Setting, copying and restoring
 * go through Server::call, which queues a job and blocks until the serving thread has run it or
 * the time is up. That one thread also handles the Wayland events, so the protocol objects need no
 * lock; the flags that callers read directly are shared under a mutex. To detect a paste, set_text
 * comes first, then expect_paste, then wait_taken; restore_if_ours can then bring back an earlier
 * snapshot.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <variant>

#include "kestovane_base/log.hpp"
#include "kestovane_platform/wayland/wayland_input.hpp"
#include "wayland_connection.hpp"
#include "ext-data-control-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace kestovane_platform::wayland {

namespace {

constexpr std::string_view kRoute = "Wayland clipboard (data-control)";
using Clock = std::chrono::steady_clock;
// How much longer a caller waits than one reply may take, so that the job's own, more exact error
// usually arrives first: with a reply time-out of 2 s the caller gives up after 7 s.
constexpr auto kCallerSlack = std::chrono::seconds(5);

// The types our text is offered as: what Wayland and X11 programs ask for.
constexpr std::string_view kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                           "TEXT", "STRING"};

// Puts the route's name before the reason: "no pipe" becomes "Wayland clipboard (data-control): no
// pipe".
std::string failure(std::string_view what) {
  return std::string(kRoute) + ": " + std::string(what);
}

// Writes go on from where the last one stopped: if a pipe takes 4 of 10 bytes, the next write
// offers the other 6. An interrupted write is repeated, any other failure gives false, and empty
// input gives true without a write.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The requests of one data-control protocol. The standard one and wlroots' have the same
// requests and events in the same order; only the names differ.
struct Ops {
  // KESTOVANE_DATA_CONTROL_OPS fills these fields by position. Several have the same type (the
  // four destroy functions, for example), so a field moved here but not in the macro would still
  // compile and call the wrong request.
  const wl_interface* manager_interface;
  void* (*get_device)(void* manager, wl_seat* seat);
  void* (*create_source)(void* manager);
  void (*offer_type)(void* source, const char* type);
  void (*set_selection)(void* device, void* source);
  void (*receive)(void* offer, const char* type, int fd);
  void (*destroy_source)(void* source);
  void (*destroy_offer)(void* offer);
  void (*destroy_device)(void* device);
  void (*destroy_manager)(void* manager);
  // Listeners with `data` for the device, a new offer and a new source.
  void (*listen_device)(void* device, void* data);
  // `data` must be the Server: the listeners cast it back with server_of.
  void (*listen_offer)(void* offer, void* data);
  void (*listen_source)(void* source, void* data);
};

// Declared ahead because Server::connect needs it, while the tables behind it need Server's
// handlers and so can only come after that struct.
const Ops& ops_for(DataControlClipboard::Protocol protocol);

constexpr std::string_view kNoDataControl =
    "the compositor offers no data-control (ext_data_control_manager_v1 or "
    "zwlr_data_control_manager_v1)";

}  // namespace

// The state shared by a DataControlClipboard and its thread. Both hold it through a shared_ptr, so
// it lives until the later of the two lets go.
struct DataControlClipboard::Server {
  std::optional<std::string> display_name;
  std::chrono::milliseconds reply_timeout;

  // Guards the queue and the flags that callers and the serving thread both use.
  std::mutex mutex;
  std::condition_variable changed;
  // Jobs in the order they were asked for; run takes the whole queue at once.
  std::deque<std::function<void()>> queue;  // run on the serving thread
  bool stopping = false;
  // Final: nothing sets it back to false. Once it is set, call refuses new jobs and holds_ours
  // answers false.
  bool lost = false;
  // The pipe that ends the serving thread's poll when a job is queued or the thread must stop. -1
  // means not made yet, which the destructor checks for.
  int wake_read = -1, wake_write = -1;
  // What our last set_text offered was read by a program; and whether it is still the selection.
  bool taken = false;
  // Set by offer when there is something to serve, cleared when the compositor cancels our source.
  bool ours_is_selection = false;
  // Set by `expect_paste`: only reads from then on count as the paste (`taken`).
  bool paste_expected = false;
  clipboard::SnapshotLimits limits;  // of the snapshot being read

  // Owned by the serving thread.
  Connection connection;
  DataControlClipboard::Protocol protocol = DataControlClipboard::Protocol::Ext;
  const Ops* ops = nullptr;
  void* manager = nullptr;
  void* device = nullptr;
  // Each live offer with the types announced for it so far. An offer stays here until drop_offer
  // or the destructor destroys it, so the current selection is in here too.
  std::map<void*, std::vector<std::string>> offers;
  // The offer that stands for our own source is stored here as well, which is why take_snapshot
  // looks at `source` first.
  void* selection = nullptr;  // another program's offer, nullptr when ours/none
  void* source = nullptr;     // ours while it is the selection
  // Pairs of type and bytes, which on_send answers from. They must stay in place while our source
  // can be read.
  std::vector<std::pair<std::string, std::string>> served;
  // Written under the mutex, since holds_ours reads it on the caller's thread.
  bool source_is_text = false;  // set by set_text (not by restore)

  // Also runs after a connect that failed halfway, hence the checks; `ops` is set before any of
  // these objects can exist. The connection is a member and is destroyed only after this body, so
  // the objects go while it is still there.
  ~Server() {
    if (source) ops->destroy_source(source);
    for (auto& [offer, types] : offers) ops->destroy_offer(offer);
    if (device) ops->destroy_device(device);
    if (manager) ops->destroy_manager(manager);
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }

  // --- events (serving thread) ---
  void on_offer_type(void* offer, const char* type) { offers[offer].emplace_back(type); }
  // The compositor announces an offer first, then its types, then whether it is the selection. The
  // listener must therefore be attached within this event, or the types that follow would be
  // missed.
  void on_data_offer(void* offer) {
    // Makes an empty entry, so that an offer without any type is still destroyed at the end.
    offers[offer];
    ops->listen_offer(offer, this);
  }
  // A null offer means the clipboard is empty. The earlier offer is of no more use once another
  // takes its place, so it is destroyed here.
  void on_selection(void* offer) {
    if (selection && selection != offer) drop_offer(selection);
    // Our own source comes back as an offer too; while it is the selection, reads are
    // answered from what we serve, never from ourselves.
    selection = offer;
  }
  void on_finished() {
    std::lock_guard lock(mutex);
    lost = true;
  }
  // The primary selection (the middle-click one) is not served; its offers are dropped at once so
  // that they do not pile up in `offers`.
  void on_primary(void* offer) {
    if (offer) drop_offer(offer);
  }
  // A program wants our bytes. The descriptor is ours to close, also when the type is unknown: the
  // reader then sees the end of the data instead of waiting.
  void on_send(const char* type, int fd) {
    auto it = std::find_if(served.begin(), served.end(),
                           [&](const auto& item) { return item.first == type; });
    if (it != served.end()) {
      // The reader may have made its pipe non-blocking. write_all gives up on a full pipe, so a
      // text larger than the pipe's buffer would be cut short without this.
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      write_all(fd, it->second);
    }
    ::close(fd);
    // Only after the bytes are written and the descriptor is closed, so that whoever wait_taken
    // wakes does not replace the clipboard in the middle of the read.
    std::lock_guard lock(mutex);
    if (source_is_text && paste_expected) taken = true;
    changed.notify_all();
  }
  void on_cancelled(void* cancelled) {
    // `source` is cleared before the object is destroyed, or the destructor would destroy it a
    // second time. A cancelled source that is no longer the current one leaves the flags alone.
    if (source == cancelled) {
      source = nullptr;
      std::lock_guard lock(mutex);
      ours_is_selection = false;
      changed.notify_all();
    }
    ops->destroy_source(cancelled);
  }

  void drop_offer(void* offer) {
    offers.erase(offer);
    ops->destroy_offer(offer);
  }

  // --- the serving thread ---
  std::expected<void, std::string> connect() {
    // Runs on the thread that calls open, before the serving thread exists, so nothing here needs
    // the lock.
    auto opened = connection.open(display_name, std::string(kRoute));
    if (!opened) return opened;
    std::vector<std::string> offered;
    for (const auto& global : connection.globals) offered.push_back(global.interface);
    auto chosen = choose_data_control(offered);
    if (!chosen) return std::unexpected(failure(kNoDataControl));
    protocol = *chosen;
    ops = &ops_for(protocol);
    if (!connection.seat) return std::unexpected(failure("the compositor has no seat"));
    // Version 1: the regular clipboard only.
    manager = connection.bind(ops->manager_interface, 1);
    device = ops->get_device(manager, connection.seat);
    // The listener comes before the round trip: the compositor sends the present selection as soon
    // as the device exists, and the round trip brings it in, so the first snapshot already knows
    // it.
    ops->listen_device(device, this);
    if (!connection.roundtrip()) return std::unexpected(failure("the compositor went away"));
    int pipe_fds[2];
    // Non-blocking at both ends: run can empty the pipe without getting stuck, and a caller never
    // waits on a full one.
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(failure("no pipe"));
    wake_read = pipe_fds[0];
    wake_write = pipe_fds[1];
    return {};
  }

  void run() {
    wl_display* display = connection.display;
    for (;;) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        // Jobs are taken out under the lock but run without it, since they lock it themselves and
        // callers must be able to queue more meanwhile.
        work.swap(queue);
      }
      for (auto& job : work) job();
      while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
      // Sends the requests the jobs made; without it they could sit in the buffer while the thread
      // sleeps in poll.
      wl_display_flush(display);
      pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake_read, POLLIN, 0}};
      // No time-out is needed: a byte written after the queue was taken stays in the pipe, so poll
      // returns at once and the new job is not missed.
      int ready = ::poll(fds, 2, -1);
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        wl_display_read_events(display);
      } else {
        // A successful wl_display_prepare_read must be followed by a read or a cancel, also when
        // only the wake pipe woke us.
        wl_display_cancel_read(display);
      }
      if (fds[1].revents & POLLIN) {
        char buffer[64];
        // Empties the pipe until it would block. Several wake-ups may fall together into one pass,
        // as the next pass takes all queued jobs.
        while (::read(wake_read, buffer, sizeof buffer) > 0) {
        }
      }
      if (wl_display_dispatch_pending(display) < 0 || (fds[0].revents & (POLLERR | POLLHUP))) {
        std::lock_guard lock(mutex);
        lost = true;
        changed.notify_all();
        // Callers fail from now on; the thread waits to be stopped.
        for (auto& job : queue) job();
        queue.clear();
        return;
      }
    }
  }

  template <class T>
  std::expected<T, std::string> call(std::function<std::expected<T, std::string>()> job) {
    // Shared because std::function needs a copyable job and a promise is not, and because a job
    // can still run after its caller timed out and must then find the promise alive.
    auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mutex);
      if (lost) return std::unexpected(failure("the compositor went away"));
      // A caller that gives up does not withdraw its job, so jobs must hold copies of their data
      // and no references to the caller's stack. Calling this from the serving thread would wait
      // for itself.
      queue.push_back([this, promise, job = std::move(job)] {
        // The connection may have been lost while the job stood in the queue, so it is checked
        // again just before the job runs.
        bool gone;
        {
          std::lock_guard lock(mutex);
          gone = lost;
        }
        promise->set_value(gone ? std::unexpected(failure("the compositor went away")) : job());
      });
    }
    char one = 1;
    // A failed write on a full pipe does no harm: the bytes already in it wake the thread.
    [[maybe_unused]] auto n = ::write(wake_write, &one, 1);
    if (future.wait_for(reply_timeout + kCallerSlack) != std::future_status::ready)
      return std::unexpected(failure("no answer from the clipboard thread"));
    return future.get();
  }

  // Makes a source offering `items` the selection (serving thread).
  std::expected<void, std::string> offer(std::vector<std::pair<std::string, std::string>> items,
                                         bool is_text) {
    if (source) {
      ops->destroy_source(source);
      source = nullptr;
    }
    // Stored before the new source exists, because a program may ask for the bytes as early as the
    // round trip below.
    served = std::move(items);
    {
      std::lock_guard lock(mutex);
      // Reads of an earlier text must not count for this one, so both paste flags start afresh.
      taken = false;
      paste_expected = false;
      source_is_text = is_text;
      ours_is_selection = !served.empty();
    }
    if (served.empty()) {
      // No items, as from the snapshot of an empty clipboard: the clipboard is cleared instead of
      // owned.
      ops->set_selection(device, nullptr);
    } else {
      source = ops->create_source(manager);
      ops->listen_source(source, this);
      // All types have to be offered before set_selection; the protocol treats a type added later
      // as an error.
      for (const auto& [type, bytes] : served) ops->offer_type(source, type.c_str());
      ops->set_selection(device, source);
    }
    // Returns once the compositor made it the selection (and told the earlier owner).
    if (!connection.roundtrip()) return std::unexpected(failure("the compositor went away"));
    return {};
  }

  // Reads one type of another program's selection (serving thread), within the reply
  // time-out and the snapshot's budget.
  std::expected<std::string, std::string> receive(void* from, const std::string& type,
                                                  const clipboard::SnapshotBudget& budget) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(failure("no pipe"));
    ops->receive(from, type.c_str(), fds[1]);
    ::close(fds[1]);
    // Our end for writing is closed above, or the read would never see the end of the data. The
    // flush is needed because this job does not return to run's loop before it waits for the
    // answer.
    wl_display_flush(connection.display);
    std::string out;
    // Whichever comes first: with a reply time-out of 2 s and 0.5 s left in the budget, this type
    // gets 0.5 s.
    const auto deadline = std::min(Clock::now() + reply_timeout, budget.deadline());
    const std::size_t most = budget.bytes_left();
    char buffer[65536];
    for (;;) {
      // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not a time-out already reached.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ::close(fds[0]);
        // Tells the two limits apart: the whole snapshot ran out of time, or just this owner was
        // silent for too long.
        if (Clock::now() >= budget.deadline()) return std::unexpected(budget.too_slow());
        return std::unexpected(failure("the clipboard's owner did not answer"));
      }
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      // Checked after each piece, so `out` passes the limit by at most one buffer (64 KiB) before
      // the reading stops.
      if (out.size() > most) {
        // A writer that never ends ends here.
        ::close(fds[0]);
        return std::unexpected(budget.too_large(type));
      }
    }
    ::close(fds[0]);
    return out;
  }

  std::expected<clipboard::Snapshot, std::string> take_snapshot() {
    // Taken before the round trip, so that the time spent there counts too.
    const auto started = Clock::now();
    // Whatever changed the selection before this call is known after the round trip.
    if (!connection.roundtrip()) return std::unexpected(failure("the compositor went away"));
    clipboard::Snapshot snapshot;
    // Our own items are copied directly. Asking for them through the compositor would need on_send
    // on this very thread, which would be busy waiting for the answer.
    if (source) {
      snapshot.items = served;
      return snapshot;
    }
    if (!selection) return snapshot;
    // Stays valid through the loop below: receive flushes but dispatches no events, so
    // on_selection cannot drop the offer meanwhile.
    void* from = selection;
    std::vector<std::string> types;
    for (const std::string& type : offers[from]) {
      // A type announced twice is read once; the first position counts.
      if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    }
    const std::vector<std::string> offered = types;
    types = clipboard::text_types_first(std::move(types));
    clipboard::SnapshotBudget budget(limits, types.size(), started);
    if (auto many = budget.too_many_types()) return std::unexpected(*many);
    for (const std::string& type : types) {
      auto bytes = receive(from, type, budget);
      // One type that fails ends the whole snapshot: the caller gets an error and not a part of
      // the clipboard.
      if (!bytes) return std::unexpected(bytes.error());
      if (auto over = budget.add(type, bytes->size())) return std::unexpected(*over);
      snapshot.items.emplace_back(type, std::move(*bytes));
    }
    // Text types were read first; this puts the items back in the order their owner offered them.
    clipboard::in_offered_order(snapshot, offered);
    return snapshot;
  }

  // Puts `items` back only while our text is still the selection: the check and the new
  // selection in one step of the serving thread (a round trip first, so that a copy the user
  // made before this call is known).
  std::expected<bool, std::string> restore_if_ours(
      std::vector<std::pair<std::string, std::string>> items) {
    if (!connection.roundtrip()) return std::unexpected(failure("the compositor went away"));
    {
      // The lock ends with this block, since offer takes the same mutex. False means the clipboard
      // was left as it is.
      std::lock_guard lock(mutex);
      if (!ours_is_selection || !source_is_text || !source) return false;
    }
    auto offered = offer(std::move(items), false);
    if (!offered) return std::unexpected(offered.error());
    return true;
  }
};

namespace {

using Server = DataControlClipboard::Server;
// Valid only for the `this` that Server passes to the listen functions.
Server* server_of(void* data) { return static_cast<Server*>(data); }

// The table of one protocol from its generated functions (`prefix` names them).
#define KESTOVANE_DATA_CONTROL_OPS(prefix)                                                         \
  Ops {                                                                                            \
    &prefix##_manager_v1_interface,                                                                \
        [](void* manager, wl_seat* seat) -> void* {                                                \
          return prefix##_manager_v1_get_data_device(static_cast<prefix##_manager_v1*>(manager),   \
                                                     seat);                                        \
        },                                                                                         \
        [](void* manager) -> void* {                                                               \
          return prefix##_manager_v1_create_data_source(static_cast<prefix##_manager_v1*>(manager)); \
        },                                                                                         \
        [](void* source, const char* type) {                                                       \
          prefix##_source_v1_offer(static_cast<prefix##_source_v1*>(source), type);                \
        },                                                                                         \
        [](void* device, void* source) {                                                           \
          prefix##_device_v1_set_selection(static_cast<prefix##_device_v1*>(device),               \
                                           static_cast<prefix##_source_v1*>(source));              \
        },                                                                                         \
        [](void* offer, const char* type, int fd) {                                                \
          prefix##_offer_v1_receive(static_cast<prefix##_offer_v1*>(offer), type, fd);             \
        },                                                                                         \
        [](void* source) { prefix##_source_v1_destroy(static_cast<prefix##_source_v1*>(source)); }, \
        [](void* offer) { prefix##_offer_v1_destroy(static_cast<prefix##_offer_v1*>(offer)); },     \
        [](void* device) { prefix##_device_v1_destroy(static_cast<prefix##_device_v1*>(device)); }, \
        [](void* manager) {                                                                        \
          prefix##_manager_v1_destroy(static_cast<prefix##_manager_v1*>(manager));                 \
        },                                                                                         \
        [](void* device, void* data) {                                                             \
          static constexpr prefix##_device_v1_listener listener{                                   \
              [](void* d, prefix##_device_v1*, prefix##_offer_v1* o) { server_of(d)->on_data_offer(o); }, \
              [](void* d, prefix##_device_v1*, prefix##_offer_v1* o) { server_of(d)->on_selection(o); },  \
              [](void* d, prefix##_device_v1*) { server_of(d)->on_finished(); },                   \
              [](void* d, prefix##_device_v1*, prefix##_offer_v1* o) { server_of(d)->on_primary(o); }};   \
          prefix##_device_v1_add_listener(static_cast<prefix##_device_v1*>(device), &listener, data); \
        },                                                                                         \
        [](void* offer, void* data) {                                                              \
          static constexpr prefix##_offer_v1_listener listener{                                    \
              [](void* d, prefix##_offer_v1* o, const char* type) { server_of(d)->on_offer_type(o, type); }}; \
          prefix##_offer_v1_add_listener(static_cast<prefix##_offer_v1*>(offer), &listener, data); \
        },                                                                                         \
        [](void* source, void* data) {                                                             \
          static constexpr prefix##_source_v1_listener listener{                                   \
              [](void* d, prefix##_source_v1*, const char* type, int fd) { server_of(d)->on_send(type, fd); }, \
              [](void* d, prefix##_source_v1* s) { server_of(d)->on_cancelled(s); }};              \
          prefix##_source_v1_add_listener(static_cast<prefix##_source_v1*>(source), &listener, data); \
        },                                                                                         \
  }

const Ops kExtOps = KESTOVANE_DATA_CONTROL_OPS(ext_data_control);
const Ops kWlrOps = KESTOVANE_DATA_CONTROL_OPS(zwlr_data_control);
#undef KESTOVANE_DATA_CONTROL_OPS

const Ops& ops_for(DataControlClipboard::Protocol protocol) {
  return protocol == DataControlClipboard::Protocol::Ext ? kExtOps : kWlrOps;
}

}  // namespace

// The standard protocol wins when the compositor offers both; nullopt when it offers neither.
std::optional<DataControlClipboard::Protocol> choose_data_control(
    const std::vector<std::string>& interfaces) {
  auto offered = [&](std::string_view name) {
    return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
  };
  if (offered(ext_data_control_manager_v1_interface.name)) return DataControlClipboard::Protocol::Ext;
  if (offered(zwlr_data_control_manager_v1_interface.name)) return DataControlClipboard::Protocol::Wlr;
  return std::nullopt;
}

DataControlClipboard::Protocol DataControlClipboard::protocol() const {
  // Needs no lock: connect sets it before the thread starts and nothing changes it afterwards.
  return server_->protocol;
}

DataControlClipboard::DataControlClipboard(std::shared_ptr<Server> server) : server_(std::move(server)) {
  thread_ = std::thread([server = server_] { server->run(); });
}

DataControlClipboard::~DataControlClipboard() {
  {
    // Set under the lock before the wake-up byte is written, so the thread sees it on its next
    // pass. A job already under way is finished first, which the join waits for; jobs can
    // therefore use `this`.
    std::lock_guard lock(server_->mutex);
    server_->stopping = true;
  }
  char one = 1;
  [[maybe_unused]] auto n = ::write(server_->wake_write, &one, 1);
  if (thread_.joinable()) thread_.join();
}

std::expected<std::shared_ptr<DataControlClipboard>, std::string> DataControlClipboard::open(
    std::optional<std::string> display, std::chrono::milliseconds reply_timeout) {
  auto server = std::make_shared<Server>();
  server->display_name = std::move(display);
  server->reply_timeout = reply_timeout;
  if (auto connected = server->connect(); !connected) return std::unexpected(connected.error());
  return std::shared_ptr<DataControlClipboard>(new DataControlClipboard(std::move(server)));
}

std::expected<void, std::string> DataControlClipboard::set_text(std::string_view text) {
  std::string copy(text);
  auto done = server_->call<std::monostate>([this, copy] () -> std::expected<std::monostate, std::string> {
    std::vector<std::pair<std::string, std::string>> items;
    // The same bytes under each of the five types. An empty text still gives five items, so the
    // clipboard is then owned with empty text and not cleared.
    for (std::string_view type : kTextTypes) items.emplace_back(std::string(type), copy);
    auto offered = server_->offer(std::move(items), true);
    if (!offered) return std::unexpected(offered.error());
    return std::monostate{};
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::optional<std::string>, std::string> DataControlClipboard::get_text() {
  // Goes through a full snapshot, so a limit exceeded by some other type, an image for example, is
  // an error here as well.
  auto snapshot = this->snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  // Our order of preference decides, not the owner's: with "STRING" before "text/plain" in the
  // snapshot, "text/plain" is returned. No text type gives nullopt, whereas an empty text gives an
  // empty string.
  for (std::string_view type : kTextTypes) {
    for (const auto& [t, bytes] : snapshot->items) {
      if (t == type) return std::optional<std::string>(bytes);
    }
  }
  return std::optional<std::string>();
}

std::expected<clipboard::Snapshot, std::string> DataControlClipboard::snapshot() {
  const clipboard::SnapshotLimits limits = snapshot_limits();
  return server_->call<clipboard::Snapshot>([this, limits] {
    // The limits are read on the caller's thread and travel with the job, so this field is touched
    // by the serving thread alone.
    server_->limits = limits;
    return server_->take_snapshot();
  });
}

std::expected<bool, std::string> DataControlClipboard::restore_if_ours(
    const clipboard::Snapshot& snapshot) {
  auto items = snapshot.items;
  return server_->call<bool>([this, items] { return server_->restore_if_ours(items); });
}

void DataControlClipboard::expect_paste() {
  // A round trip on the serving thread first: reads the compositor passed on before now (a
  // clipboard manager's, at once) are handled before the paste is expected.
  (void)server_->call<std::monostate>([this]() -> std::expected<std::monostate, std::string> {
    // If this fails, the flags stay as they were and the caller is not told.
    if (!server_->connection.roundtrip())
      return std::unexpected(failure("the compositor went away"));
    std::lock_guard lock(server_->mutex);
    server_->taken = false;
    server_->paste_expected = true;
    return std::monostate{};
  });
}

std::expected<void, std::string> DataControlClipboard::restore(const clipboard::Snapshot& snapshot) {
  auto items = snapshot.items;
  auto done = server_->call<std::monostate>([this, items] () -> std::expected<std::monostate, std::string> {
    // Offered as not being text, so holds_ours is false afterwards and reads of these items never
    // count as the paste.
    auto offered = server_->offer(items, false);
    if (!offered) return std::unexpected(offered.error());
    return std::monostate{};
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::optional<bool> DataControlClipboard::wait_taken(std::chrono::milliseconds timeout) {
  std::unique_lock lock(server_->mutex);
  // Returns at once if the text was already read. Losing the compositor also ends the wait, and
  // then gives false unless the read came first.
  return server_->changed.wait_for(lock, timeout, [&] { return server_->taken || server_->lost; }) &&
         server_->taken;
}

bool DataControlClipboard::holds_ours() {
  std::lock_guard lock(server_->mutex);
  // Answers from the flags without asking the compositor, so a copy made a moment ago may not show
  // yet; restore_if_ours makes a round trip first.
  return server_->ours_is_selection && server_->source_is_text && !server_->lost;
}

}  // namespace kestovane_platform::wayland
