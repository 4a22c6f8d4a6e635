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
#include "wlr-data-control-unstable-v1-client.h"

namespace kestovane_platform::wayland {

namespace {

constexpr std::string_view kRoute = "Wayland clipboard (data-control)";
using Clock = std::chrono::steady_clock;
constexpr auto kCallerSlack = std::chrono::seconds(5);

// The types our text is offered as: what Wayland and X11 programs ask for.
constexpr std::string_view kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                           "TEXT", "STRING"};

std::string failure(std::string_view what) {
  return std::string(kRoute) + ": " + std::string(what);
}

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

}  // namespace

struct DataControlClipboard::Server {
  std::optional<std::string> display_name;
  std::chrono::milliseconds reply_timeout;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;  // run on the serving thread
  bool stopping = false;
  bool lost = false;
  int wake_read = -1, wake_write = -1;
  // What our last set_text offered was read by a program; and whether it is still the selection.
  bool taken = false;
  bool ours_is_selection = false;

  // Owned by the serving thread.
  Connection connection;
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
  zwlr_data_control_offer_v1* selection = nullptr;  // another program's, nullptr when ours/none
  zwlr_data_control_source_v1* source = nullptr;    // ours while it is the selection
  std::vector<std::pair<std::string, std::string>> served;
  bool source_is_text = false;  // set by set_text (not by restore)

  ~Server() {
    if (source) zwlr_data_control_source_v1_destroy(source);
    for (auto& [offer, types] : offers) zwlr_data_control_offer_v1_destroy(offer);
    if (device) zwlr_data_control_device_v1_destroy(device);
    if (manager) zwlr_data_control_manager_v1_destroy(manager);
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }

  // --- events (serving thread) ---
  static void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
    static_cast<Server*>(data)->offers[offer].emplace_back(type);
  }
  static constexpr zwlr_data_control_offer_v1_listener kOfferListener{on_offer_type};

  static void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<Server*>(data);
    self->offers[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, self);
  }
  static void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<Server*>(data);
    if (self->selection && self->selection != offer) self->drop_offer(self->selection);
    // Our own source comes back as an offer too; while it is the selection, reads are
    // answered from what we serve, never from ourselves.
    self->selection = offer;
  }
  static void on_finished(void* data, zwlr_data_control_device_v1*) {
    auto* self = static_cast<Server*>(data);
    std::lock_guard lock(self->mutex);
    self->lost = true;
  }
  static void on_primary(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    if (offer) static_cast<Server*>(data)->drop_offer(offer);
  }
  static constexpr zwlr_data_control_device_v1_listener kDeviceListener{on_data_offer, on_selection,
                                                                        on_finished, on_primary};

  static void on_send(void* data, zwlr_data_control_source_v1*, const char* type, int fd) {
    auto* self = static_cast<Server*>(data);
    auto it = std::find_if(self->served.begin(), self->served.end(),
                           [&](const auto& item) { return item.first == type; });
    if (it != self->served.end()) {
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      write_all(fd, it->second);
    }
    ::close(fd);
    std::lock_guard lock(self->mutex);
    if (self->source_is_text) self->taken = true;
    self->changed.notify_all();
  }
  static void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<Server*>(data);
    if (self->source == source) {
      self->source = nullptr;
      std::lock_guard lock(self->mutex);
      self->ours_is_selection = false;
      self->changed.notify_all();
    }
    zwlr_data_control_source_v1_destroy(source);
  }
  static constexpr zwlr_data_control_source_v1_listener kSourceListener{on_send, on_cancelled};

  void drop_offer(zwlr_data_control_offer_v1* offer) {
    offers.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
  }

  // --- the serving thread ---
  std::expected<void, std::string> connect() {
    auto opened = connection.open(display_name, std::string(kRoute));
    if (!opened) return opened;
    if (!connection.version_of(zwlr_data_control_manager_v1_interface.name))
      return std::unexpected(failure("the compositor offers no data-control (zwlr_data_control_manager_v1)"));
    if (!connection.seat) return std::unexpected(failure("the compositor has no seat"));
    // Version 1: the regular clipboard only.
    manager = static_cast<zwlr_data_control_manager_v1*>(
        connection.bind(&zwlr_data_control_manager_v1_interface, 1));
    device = zwlr_data_control_manager_v1_get_data_device(manager, connection.seat);
    zwlr_data_control_device_v1_add_listener(device, &kDeviceListener, this);
    if (!connection.roundtrip()) return std::unexpected(failure("the compositor went away"));
    int pipe_fds[2];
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
        work.swap(queue);
      }
      for (auto& job : work) job();
      while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
      wl_display_flush(display);
      pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake_read, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        wl_display_read_events(display);
      } else {
        wl_display_cancel_read(display);
      }
      if (fds[1].revents & POLLIN) {
        char buffer[64];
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
    auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mutex);
      if (lost) return std::unexpected(failure("the compositor went away"));
      queue.push_back([this, promise, job = std::move(job)] {
        bool gone;
        {
          std::lock_guard lock(mutex);
          gone = lost;
        }
        promise->set_value(gone ? std::unexpected(failure("the compositor went away")) : job());
      });
    }
    char one = 1;
    [[maybe_unused]] auto n = ::write(wake_write, &one, 1);
    if (future.wait_for(reply_timeout + kCallerSlack) != std::future_status::ready)
      return std::unexpected(failure("no answer from the clipboard thread"));
    return future.get();
  }

  // Makes a source offering `items` the selection (serving thread).
  std::expected<void, std::string> offer(std::vector<std::pair<std::string, std::string>> items,
                                         bool is_text) {
    if (source) {
      zwlr_data_control_source_v1_destroy(source);
      source = nullptr;
    }
    served = std::move(items);
    {
      std::lock_guard lock(mutex);
      taken = false;
      source_is_text = is_text;
      ours_is_selection = !served.empty();
    }
    if (served.empty()) {
      zwlr_data_control_device_v1_set_selection(device, nullptr);
    } else {
      source = zwlr_data_control_manager_v1_create_data_source(manager);
      zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
      for (const auto& [type, bytes] : served) zwlr_data_control_source_v1_offer(source, type.c_str());
      zwlr_data_control_device_v1_set_selection(device, source);
    }
    // Returns once the compositor made it the selection (and told the earlier owner).
    if (!connection.roundtrip()) return std::unexpected(failure("the compositor went away"));
    return {};
  }

  // Reads one type of another program's selection (serving thread).
  std::expected<std::string, std::string> receive(zwlr_data_control_offer_v1* from,
                                                  const std::string& type) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(failure("no pipe"));
    zwlr_data_control_offer_v1_receive(from, type.c_str(), fds[1]);
    ::close(fds[1]);
    wl_display_flush(connection.display);
    std::string out;
    const auto deadline = Clock::now() + reply_timeout;
    char buffer[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ::close(fds[0]);
        return std::unexpected(failure("the clipboard's owner did not answer"));
      }
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    return out;
  }

  std::expected<clipboard::Snapshot, std::string> take_snapshot() {
    // Whatever changed the selection before this call is known after the round trip.
    if (!connection.roundtrip()) return std::unexpected(failure("the compositor went away"));
    clipboard::Snapshot snapshot;
    if (source) {
      snapshot.items = served;
      return snapshot;
    }
    if (!selection) return snapshot;
    zwlr_data_control_offer_v1* from = selection;
    std::vector<std::string> types = offers[from];
    for (const std::string& type : types) {
      auto bytes = receive(from, type);
      if (!bytes) return std::unexpected(bytes.error());
      snapshot.items.emplace_back(type, std::move(*bytes));
    }
    return snapshot;
  }
};

DataControlClipboard::DataControlClipboard(std::shared_ptr<Server> server) : server_(std::move(server)) {
  thread_ = std::thread([server = server_] { server->run(); });
}

DataControlClipboard::~DataControlClipboard() {
  {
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
    for (std::string_view type : kTextTypes) items.emplace_back(std::string(type), copy);
    auto offered = server_->offer(std::move(items), true);
    if (!offered) return std::unexpected(offered.error());
    return std::monostate{};
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::optional<std::string>, std::string> DataControlClipboard::get_text() {
  auto snapshot = this->snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  for (std::string_view type : kTextTypes) {
    for (const auto& [t, bytes] : snapshot->items) {
      if (t == type) return std::optional<std::string>(bytes);
    }
  }
  return std::optional<std::string>();
}

std::expected<clipboard::Snapshot, std::string> DataControlClipboard::snapshot() {
  return server_->call<clipboard::Snapshot>([this] { return server_->take_snapshot(); });
}

std::expected<void, std::string> DataControlClipboard::restore(const clipboard::Snapshot& snapshot) {
  auto items = snapshot.items;
  auto done = server_->call<std::monostate>([this, items] () -> std::expected<std::monostate, std::string> {
    auto offered = server_->offer(items, false);
    if (!offered) return std::unexpected(offered.error());
    return std::monostate{};
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::optional<bool> DataControlClipboard::wait_taken(std::chrono::milliseconds timeout) {
  std::unique_lock lock(server_->mutex);
  return server_->changed.wait_for(lock, timeout, [&] { return server_->taken || server_->lost; }) &&
         server_->taken;
}

bool DataControlClipboard::holds_ours() {
  std::lock_guard lock(server_->mutex);
  return server_->ours_is_selection && server_->source_is_text && !server_->lost;
}

}  // namespace kestovane_platform::wayland
