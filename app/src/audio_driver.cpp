/*
 * Gives the input method a virtual audio cable by loading two modules into the PulseAudio server,
 * and can open the cable vendor's page. An install first searches for an existing cable, then runs
 * the installer on the blocking pool and searches again. SoundServer wraps one client connection
 * whose callbacks arrive on the library's own thread; they and the caller share state under the
 * main loop's lock and meet through its signal. The modules belong to the server, so they stay
 * loaded after the connection closes.
 */
#include "kestovane_client_lib/audio_driver.hpp"

#include <pulse/pulseaudio.h>

#include <boost/asio/error.hpp>
#include <exception>
#include <utility>

#include "kestovane_base/async.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_core/wechat.hpp"

namespace kestovane_client_lib {

namespace async = kestovane_base::async;
namespace wechat = kestovane_core::wechat;

std::expected<void, std::string> open_wechat_driver_page(const OpenUrl& open_url) {
  if (!open_url) return std::unexpected(std::string("no URL opener"));
  return open_url(std::string(CABLE_VENDOR_SITE) + std::string(CABLE_PAGE_PATH));
}

namespace audio_driver {

// Held for the whole of install_wechat_audio_driver, so two installs cannot both find no cable and
// load the modules twice.
async::AsyncMutex INSTALL_LOCK;

namespace {

constexpr std::string_view kLogTarget = "kestovane_client_lib::audio_driver";

// One connection to the sound server on a threaded main loop, for a few module requests.
class SoundServer {
 public:
  SoundServer() = default;
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  ~SoundServer() {
    // A null loop means nothing was created. Otherwise the thread is stopped first, so no callback
    // runs while the context is taken down, and the loop is freed last because the context uses
    // its API. The lock must not be held here, or stopping would deadlock.
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  std::expected<void, std::string> open(const std::optional<std::string>& server) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(std::string("pa_threaded_mainloop_new() failed"));
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Kestovane cable installer");
    if (!ctx_) return std::unexpected(std::string("pa_context_new() failed"));
    pa_context_set_state_callback(ctx_, &SoundServer::signal_loop, loop_);
    // A null server name lets the library choose its default server, and NOAUTOSPAWN makes an
    // absent server an error instead of starting one.
    if (pa_context_connect(ctx_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
      return std::unexpected(error());
    if (pa_threaded_mainloop_start(loop_) < 0)
      return std::unexpected(std::string("pa_threaded_mainloop_start() failed"));
    // The loop thread is running from here on, so the context may be touched only under the lock.
    // The wait releases the lock while it sleeps; the state is read again after each wake, since a
    // signal says only that something changed.
    pa_threaded_mainloop_lock(loop_);
    std::expected<void, std::string> result;
    for (;;) {
      auto st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        result = std::unexpected(error());
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return result;
  }

  // Loads a module; its index, or the server's reason.
  std::expected<std::uint32_t, std::string> load(const char* name, const std::string& args) {
    // Lives in this stack frame and is written by the callback on the loop thread, so load must
    // not return while that callback can still fire.
    struct Reply {
      pa_threaded_mainloop* loop;
      std::uint32_t index = PA_INVALID_INDEX;
      bool done = false;
    } reply{loop_};
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = pa_context_load_module(
        ctx_, name, args.c_str(),
        [](pa_context*, std::uint32_t index, void* user) {
          auto* r = static_cast<Reply*>(user);
          r->index = index;
          r->done = true;
          pa_threaded_mainloop_signal(r->loop, 0);
        },
        &reply);
    std::expected<std::uint32_t, std::string> result = std::unexpected(std::string());
    if (!op) {
      result = std::unexpected(error());
    } else {
      // A lost connection ends the wait as well: signal_loop wakes it although no reply will come.
      while (!reply.done && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)))
        pa_threaded_mainloop_wait(loop_);
      // Cancelling detaches the callback from reply before the frame goes away; on a finished
      // operation it changes nothing. The unref gives back the reference the request returned.
      pa_operation_cancel(op);
      pa_operation_unref(op);
      // A refused load also arrives as a reply, with PA_INVALID_INDEX, so done alone does not mean
      // success.
      if (reply.done && reply.index != PA_INVALID_INDEX)
        result = reply.index;
      else
        result = std::unexpected(std::string(name) + ": " + error());
    }
    pa_threaded_mainloop_unlock(loop_);
    return result;
  }

  // Best effort: the callback ignores the success flag and nothing is returned, as run_installer
  // already has an error to report when it calls this.
  void unload(std::uint32_t index) {
    struct Reply {
      pa_threaded_mainloop* loop;
      bool done = false;
    } reply{loop_};
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = pa_context_unload_module(
        ctx_, index,
        [](pa_context*, int, void* user) {
          auto* r = static_cast<Reply*>(user);
          r->done = true;
          pa_threaded_mainloop_signal(r->loop, 0);
        },
        &reply);
    if (op) {
      while (!reply.done && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)))
        pa_threaded_mainloop_wait(loop_);
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop_);
  }

 private:
  static void signal_loop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
  std::string error() const { return pa_strerror(pa_context_errno(ctx_)); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// A device property list as module arguments take it; the names hold no quotes.
std::string description(std::string_view name) {
  // For the name A B this yields 'device.description="A B"'. The outer quotes keep the list one
  // module argument, the inner ones keep the space inside the value.
  return "'device.description=\"" + std::string(name) + "\"'";
}

boost::asio::awaitable<std::expected<std::string, std::string>> search(
    std::shared_ptr<kestovane_platform::audio_output::AudioHost> host) {
  // The closure shares ownership of the host, which therefore stays alive while the pool thread
  // uses it. A null host selects the overload that takes none.
  auto job = [host]() -> std::expected<std::string, std::string> {
    return host ? wechat::wechat_audio_output(*host) : wechat::wechat_audio_output();
  };
  // system_error derives from std::exception and has to be caught first; in the other order a
  // cancellation would turn into an ordinary error text.
  try {
    co_return co_await async::spawn_blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the command was cancelled
    co_return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<void, std::string> run_installer(const std::optional<std::string>& server) {
  SoundServer sound;
  if (auto ok = sound.open(server); !ok) return ok;
  auto sink =
      sound.load("module-null-sink", "sink_name=" + std::string(CABLE_SINK_ID) +
                                         " sink_properties=" + description(CABLE_PLAYBACK_NAME));
  if (!sink) return std::unexpected(std::move(sink).error());
  // The recording side takes the null sink's monitor, which carries whatever is played into that
  // sink. The sink must be loaded first because master refers to it by name.
  auto source = sound.load("module-remap-source",
                           "source_name=" + std::string(CABLE_SOURCE_ID) +
                               " master=" + std::string(CABLE_SINK_ID) +
                               ".monitor source_properties=" + description(CABLE_RECORDING_NAME));
  if (!source) {
    // Half a cable would be found by the search but give the input method nothing to hear.
    sound.unload(*sink);
    return std::unexpected(std::move(source).error());
  }
  return {};
}

boost::asio::awaitable<std::expected<std::string, std::string>> wechat_audio_output(
    DriverServices services) {
  co_return co_await search(std::move(services.host));
}

boost::asio::awaitable<std::expected<std::string, std::string>> install_wechat_audio_driver(
    DriverServices services) {
  auto permit = INSTALL_LOCK.try_lock();
  if (!permit) co_return std::unexpected(std::string(INSTALL_RUNNING_TEXT));

  if (auto found = co_await search(services.host)) co_return std::string(READY_PREFIX) + *found;

  auto installer =
      services.installer
          ? services.installer
          : std::function<std::expected<void, std::string>(const std::optional<std::string>&)>(
                run_installer);
  auto job = [installer, server = services.sound_server] { return installer(server); };
  std::expected<void, std::string> installed;
  try {
    installed = co_await async::spawn_blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    installed = std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    installed = std::unexpected(std::string(e.what()));
  }
  // The page gets a fixed text; the reason itself goes only to the log.
  if (!installed) {
    kestovane_base::log::warn(kLogTarget, "virtual cable installation failed: {}",
                              installed.error());
    co_return std::unexpected(std::string(INSTALL_INCOMPLETE_TEXT));
  }

  if (auto found = co_await search(services.host)) co_return std::string(READY_PREFIX) + *found;
  // An installer that succeeded without the search finding a cable still gives a success value,
  // carrying the hint instead of a device name.
  co_return std::string(RESTART_HINT_TEXT);
}

}  // namespace audio_driver

}  // namespace kestovane_client_lib
