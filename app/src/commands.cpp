// The page command table, and the device, settings, HUD and macro commands. Each task handler
// finds the engine in AppState, runs one body, and turns its result into the reply JSON or
// the failure text the page's promise rejects with.
#include "kestovane_client_lib/commands.hpp"

#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>

#include "kestovane_client_lib/app_state.hpp"
#include "kestovane_client_lib/setup.hpp"
#include "kestovane_client_lib/windows.hpp"
#include "kestovane_core/engine_firmware.hpp"
#include "kestovane_core/macros.hpp"
#include "kestovane_input/ime.hpp"
#include "kestovane_input/lib.hpp"

namespace kestovane_client_lib {

namespace async = kestovane_base::async;
namespace ke = kestovane_core::engine;
using ke::EngineInner;
using kestovane_desktop::Args;
using kestovane_desktop::CommandResult;
using kestovane_desktop::CommandTable;
using kestovane_desktop::Invocation;
using kestovane_desktop::Json;
using kestovane_desktop::JsonObject;

// ---- bodies -----------------------------------------------------------------------------------

boost::asio::awaitable<AppSnapshot> fresh_snapshot(KestovaneEngine engine) {
  // The age is measured inside a read of the engine state. A refresh, when one is due, is awaited
  // before the snapshot is taken, so slow probes delay this reply.
  auto age = co_await engine.read(
      [](const EngineInner& s) { return async::Clock::now() - s.probes_refreshed_at; });
  // The pages poll; the probes run on the blocking pool at most once per 1.5 s.
  if (age > kProbeMaxAge) co_await engine.refresh_system_probes();
  co_return co_await engine.snapshot();
}

// Asks the connected mouse for its touchpad gain, or sets it when gain holds a value from 1 to 8;
// 0 and 9 are refused before the engine is consulted. The request goes into the device's queue
// together with a oneshot channel, and the value that comes back on it is the result.
boost::asio::awaitable<std::expected<std::uint8_t, std::string>> touchpad_gain(
    KestovaneEngine engine, std::string address, std::optional<std::uint8_t> gain) {
  using kestovane_transport::TouchpadReply;
  using kestovane_transport::TouchpadSender;
  if (gain && (*gain == 0 || *gain > 8)) co_return std::unexpected(std::string(kGainRangeText));
  // Capturing lambdas are named, never temporaries of a co_await: GCC 12 destroys those
  // wrongly.
  auto take_sender = [address](const EngineInner& s) -> std::expected<TouchpadSender, std::string> {
    // The address the page shows must be the connected mouse's, letter case included.
    if (!s.device || s.device->address != address || s.audio_paused)
      return std::unexpected(std::string(kConnectFirstText));
    // The tests run from the general to the particular, so the text names the first obstacle: no
    // matching device or paused audio, then firmware without the feature, then no request queue.
    if (!s.device->supports_touchpad_gain) return std::unexpected(std::string(kUpdateFirmwareText));
    if (!s.touchpad_tx) return std::unexpected(std::string(kMouseGoneText));
    // A copy of the sender leaves the read, so waiting for the mouse below does not hold the
    // engine state.
    return *s.touchpad_tx;
  };
  auto sender = co_await engine.read(std::move(take_sender));
  if (!sender) co_return std::unexpected(std::move(sender).error());
  auto [reply_tx, reply_rx] = async::oneshot<TouchpadReply>();
  // The flag tells a change from a query: a gain of 3 is sent as true and 3, no gain as false and
  // 0, where the 0 is only filler.
  auto queued = sender->try_send(kestovane_transport::TouchpadRequest{
      std::move(reply_tx), gain.has_value(), gain.value_or(0)});
  // try_send does not wait, so a queue that cannot take the request is reported at once and not as
  // a timeout.
  if (!queued) co_return std::unexpected(async::to_string(queued.error()));
  auto answer = co_await async::with_timeout(kTouchpadReplyLimit, reply_rx.recv());
  // Three layers are peeled off here: an answer without a value is the time limit, an empty inner
  // value means the other end went away without replying, and the TouchpadReply itself holds
  // either a gain or an error text.
  if (!answer) co_return std::unexpected(std::string(kTouchpadTimeoutText));
  if (!*answer) co_return std::unexpected(std::string(kMouseGoneText));
  TouchpadReply reply = std::move(**answer);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return *reply;
}

boost::asio::awaitable<std::expected<AppSnapshot, std::string>> update_config(
    KestovaneEngine engine, kestovane_core::config::AppConfig next) {
  // The same lock as patch_config: the stored key read here is the one the commit replaces.
  auto guard = co_await engine.lock_config();
  auto current = co_await engine.read([](const EngineInner& s) { return s.config; });
  // next comes from the page and replaces the whole stored configuration. This step must come
  // before the commit, which would otherwise store the key field just as the page sent it.
  next.keep_stored_api_key(current);
  auto committed = co_await engine.commit_config(std::move(next));
  co_return committed;
}

namespace {

// A failure of the blocking task as its text; cancellation of the command stays cancellation.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_blocking_pool(F f) {
  // The result is nested: the outer expected says whether the job ran without throwing, the value
  // inside is what the job returned. For the callers below that is an expected too, so they have
  // to handle both.
  try {
    co_return co_await async::spawn_blocking(std::move(f));
  } catch (const boost::system::system_error&) {
    // A system_error is passed on whatever its code, since cancellation arrives as one. This
    // handler has to stand before the one for std::exception, which would match it as well.
    throw;
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

boost::asio::awaitable<std::expected<kestovane_input::ImeStatus, std::string>> enable_native_ime(
    KestovaneEngine engine) {
  auto ran = co_await on_blocking_pool(
      [] { return kestovane_input::ime::platform::register_and_enable_ime(); });
  // An exception from the job is handled first, then the registration's own error. On either, the
  // command ends with no log entry and no snapshot sent to the pages.
  if (!ran) co_return std::unexpected(std::move(ran).error());
  if (!*ran) co_return std::unexpected(std::move(*ran).error());
  // Queried only once the registration has succeeded; taken earlier, the reply could show the
  // status from before it.
  kestovane_input::ImeStatus status = engine.ime_status();
  auto log = [detail = (*ran)->detail](EngineInner& s) {
    s.push_log("success", std::string(kImeUpdatedPrefix) + detail);
  };
  // The entry is written before the snapshot goes out, so that the pages can see it in that
  // snapshot.
  co_await engine.write(std::move(log));
  co_await engine.emit_snapshot();
  co_return status;
}

boost::asio::awaitable<std::expected<kestovane_input::PermissionStatus, std::string>>
request_input_access(KestovaneEngine engine) {
  auto ran = co_await on_blocking_pool(engine.services().request_input_access);
  // Done after a failure as well as after a success, so the snapshot sent at the end rests on
  // probes made after the request.
  co_await engine.refresh_system_probes();
  std::expected<kestovane_input::PermissionStatus, std::string> out;
  if (!ran) {
    out = std::unexpected(std::move(ran).error());
  } else if (!*ran) {
    out = std::unexpected(std::move(*ran).error());
  } else {
    // The reply holds the permissions found in the engine state after the refresh; the value the
    // request itself returned is not used.
    out = co_await engine.read([](const EngineInner& s) { return s.permissions; });
  }
  // Unlike enable_native_ime, this logs a failure too, as a warning with the reason, and sends the
  // snapshot in both cases. The text is built here, while out is still at hand, and the closure
  // owns it.
  auto log = [granted = out.has_value(),
              text = out ? std::string(kInputAccessGrantedText)
                         : std::string(kInputAccessFailedPrefix) + out.error()](EngineInner& s) {
    s.push_log(granted ? "success" : "warn", text);
  };
  co_await engine.write(std::move(log));
  co_await engine.emit_snapshot();
  co_return out;
}

boost::asio::awaitable<std::expected<void, std::string>> copy_text(KestovaneEngine engine,
                                                                   std::string text) {
  // The job owns the text and the desktop value, which is fetched here, before the pool takes
  // over. A clipboard error is turned into display text inside the job.
  auto job = [text = std::move(text),
              desktop = engine.services().desktop()]() -> std::expected<void, std::string> {
    auto copied = kestovane_input::copy_to_clipboard(text, desktop);
    if (!copied) return std::unexpected(copied.error().display());
    return {};
  };
  auto ran = co_await on_blocking_pool(std::move(job));
  if (!ran) co_return std::unexpected(std::move(ran).error());
  // Reaching this line only means that the job ran; the clipboard's own failure, if there was one,
  // is in the inner value.
  co_return *ran;
}

// Hides the HUD in two steps: first the engine state, then the window, through a job posted to the
// application. The results of posting and hiding are dropped, because by then the state and its
// event already say that the HUD is hidden.
boost::asio::awaitable<void> dismiss_hud(KestovaneEngine engine, kestovane_desktop::AppHandle app) {
  // The state and its announcement in one section: a task ended right after it still leaves
  // the pages (and, through the forwarder, the HUD window) in line with the state.
  auto hide = [engine](EngineInner& s) {
    // A hide scheduled for an earlier state compares generations and now does nothing.
    s.hud_generation += 1;
    s.hud.visible = false;
    s.hud.phase = ke::HudPhase::Idle;
    // The event carries the HUD state as changed just above, so it has to come after those
    // assignments.
    engine.send_event(ke::CoreEvent{ke::CoreEvent::Hud{s.hud}});
  };
  co_await engine.write(std::move(hide));
  (void)app->post([](kestovane_desktop::App& a) {
    // The window may not exist, and then there is nothing to hide.
    if (kestovane_desktop::Window* w = a.window(kHudWindow)) (void)w->hide();
  });
}

// Clearing and the note about it happen in one write, so no reader of the state finds the log
// empty in between. The other pages learn of it from the emitted snapshot, the calling page from
// the returned one.
boost::asio::awaitable<AppSnapshot> clear_logs(KestovaneEngine engine) {
  co_await engine.write([](EngineInner& s) {
    s.logs.clear();
    s.push_log("info", std::string(kLogsClearedText));
  });
  co_await engine.emit_snapshot();
  co_return co_await engine.snapshot();
}

// ---- the table --------------------------------------------------------------------------------

namespace {

CommandResult not_ready() {
  return std::unexpected(std::string(kNotReadyText));
}

// Turning a snapshot into JSON can itself fail, and that error text then becomes the reply.
CommandResult snapshot_reply(const AppSnapshot& snapshot) {
  auto json = snapshot.to_json();
  if (!json) return std::unexpected(std::move(json).error());
  return std::move(*json);
}

// Turns a body's result into a reply. AppSnapshot is tested first because its to_json returns a
// result that may hold an error, whereas the next branch passes on what to_json gives. A type
// without that member, such as a string, must be convertible to Json.
template <class T>
CommandResult reply_of(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r).error());
  if constexpr (std::is_same_v<T, AppSnapshot>) {
    return snapshot_reply(*r);
  } else if constexpr (requires(const T& t) { t.to_json(); }) {
    return r->to_json();
  } else {
    return Json(*r);
  }
}

// Kept apart from the template because a void result has no value to convert. Success is a
// default-constructed Json.
CommandResult reply_of(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return Json();
}

// Empty as long as the application holds no AppState. Otherwise the caller gets its own engine
// handle, independent of the local state variable.
std::optional<KestovaneEngine> engine_of(const Invocation& inv) {
  auto state = inv.app->state<AppState>();
  if (!state) return std::nullopt;
  return state->engine;
}

// Registers a task handler that first finds the engine: f(engine, invocation, args...).
template <class... T, class F>
void engine_task(CommandTable& table, const async::Executor& executor, std::string name,
                 Args<T...> args, F f) {
  // The engine is looked up on each call and not at registration, so the table can be built before
  // AppState exists. A command that comes too early is answered with kNotReadyText and f is not
  // run. The page's arguments follow the invocation in the order of args.
  table.task(std::move(name), executor, args,
             [f](Invocation inv, T... values) -> boost::asio::awaitable<CommandResult> {
               auto found = engine_of(inv);
               if (!found) co_return not_ready();
               co_return co_await f(*found, std::move(inv), std::move(values)...);
             });
}

}  // namespace

// Builds the table that maps the page's command names to handlers, which run on the runtime's
// executor except where table.now is used. The names in braces pair by position with the types in
// Args and with the handler's last parameters, so the three must be changed together. Command and
// argument names are the contract with the page.
CommandTable make_command_table(async::Runtime& runtime) {
  async::Executor executor = runtime.executor();
  CommandTable table;

  // 0
  engine_task(table, executor, "get_snapshot", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                co_return snapshot_reply(co_await fresh_snapshot(engine));
              });
  // 1
  table.task("wechat_audio_output", executor, Args<>{},
             [](Invocation) -> boost::asio::awaitable<CommandResult> {
               // Registered without engine_task, so this handler does not look for AppState and is
               // not turned away with kNotReadyText.
               co_return co_await wechat_audio_output_command();
             });
  // 2: answered at once on the thread that received it.
  table.now("open_wechat_driver_page", Args<>{},
            [](Invocation inv) { return open_wechat_driver_page_command(*inv.app); });
  // 3
  engine_task(table, executor, "get_hud_view", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                // HUD state and theme are taken in one read and so belong to the same moment. The
                // page receives an array of two, with the HUD first.
                auto view = co_await engine.read([](const EngineInner& s) {
                  return Json::array(
                      {s.hud.to_json(), kestovane_core::config::to_json(s.config.theme_mode)});
                });
                co_return view;
              });
  // 4
  engine_task(table, executor, "list_recordings", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                auto items = co_await list_recordings(engine);
                if (!items) co_return std::unexpected(std::move(items).error());
                // Begun explicitly as an array, so that having no recordings gives an empty list
                // and not a null.
                Json list = Json::array();
                for (const auto& item : *items) list.push_back(item.to_json());
                co_return list;
              });
  // 5
  engine_task(table, executor, "connect_device", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                // The reply only marks that connect has finished; it carries no outcome.
                co_await engine.connect();
                co_return Json();
              });
  // 6
  engine_task(table, executor, "touchpad_gain",
              Args<std::string, std::optional<std::uint8_t>>{{"address", "gain"}},
              [](KestovaneEngine engine, [[maybe_unused]] Invocation inv, std::string address,
                 std::optional<std::uint8_t> gain) -> boost::asio::awaitable<CommandResult> {
                // An absent gain makes this a query. In both cases the page gets a plain number
                // back.
                auto step = co_await touchpad_gain(engine, std::move(address), gain);
                if (!step) co_return std::unexpected(std::move(step).error());
                co_return Json(*step);
              });
  // 7
  engine_task(table, executor, "disconnect_device", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                co_await engine.disconnect();
                co_return Json();
              });
  // 8
  engine_task(
      table, executor, "update_config", Args<kestovane_core::config::AppConfig>{{"config"}},
      [](KestovaneEngine engine, [[maybe_unused]] Invocation inv,
         kestovane_core::config::AppConfig config) -> boost::asio::awaitable<CommandResult> {
        co_return reply_of(co_await update_config(engine, std::move(config)));
      });
  // 9
  engine_task(table, executor, "patch_config", Args<JsonObject>{{"patch"}},
              [](KestovaneEngine engine, [[maybe_unused]] Invocation inv,
                 JsonObject patch) -> boost::asio::awaitable<CommandResult> {
                co_return reply_of(co_await engine.patch_config(std::move(patch.value)));
              });
  // 10
  engine_task(
      table, executor, "retranscribe_recording", Args<std::string, bool>{{"name", "autoPaste"}},
      [](KestovaneEngine engine, [[maybe_unused]] Invocation inv, std::string name,
         bool auto_paste) -> boost::asio::awaitable<CommandResult> {
        co_return reply_of(co_await retranscribe_recording(engine, std::move(name), auto_paste));
      });
  // 11
  engine_task(table, executor, "delete_recording", Args<std::string>{{"name"}},
              [](KestovaneEngine engine, [[maybe_unused]] Invocation inv,
                 std::string name) -> boost::asio::awaitable<CommandResult> {
                co_return reply_of(co_await delete_recording(engine, std::move(name)));
              });
  // 12
  engine_task(table, executor, "copy_text", Args<std::string>{{"text"}},
              [](KestovaneEngine engine, [[maybe_unused]] Invocation inv,
                 std::string text) -> boost::asio::awaitable<CommandResult> {
                co_return reply_of(co_await copy_text(engine, std::move(text)));
              });
  // 13
  engine_task(table, executor, "open_recordings_dir", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                co_return reply_of(co_await open_recordings_dir(engine, inv.app));
              });
  // 14, 15: this platform has no such settings pages.
  for (const char* name : {"open_accessibility_settings", "open_input_monitoring_settings"}) {
    // Both names are still registered and succeed with an empty reply, so a page that calls them
    // sees no failure.
    table.task(name, executor, Args<>{},
               [](Invocation) -> boost::asio::awaitable<CommandResult> { co_return Json(); });
  }
  // 16
  engine_task(table, executor, "download_local_model", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                co_return reply_of(co_await engine.download_local_model());
              });
  // 17
  engine_task(table, executor, "start_ble_ota", Args<std::string>{{"firmwarePath"}},
              [](KestovaneEngine engine, [[maybe_unused]] Invocation inv,
                 std::string path) -> boost::asio::awaitable<CommandResult> {
                // The error here is a transport type and not a string, so reply_of does not fit
                // and the text is made by hand.
                auto slots = co_await ke::start_ble_ota(engine, std::filesystem::path(path));
                if (!slots)
                  co_return std::unexpected(kestovane_transport::to_string(slots.error()));
                co_return Json(*slots);
              });
  // 18
  engine_task(table, executor, "enable_native_ime", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                auto status = co_await enable_native_ime(engine);
                if (!status) co_return std::unexpected(std::move(status).error());
                // ImeStatus is converted by a free function, while reply_of looks only for a
                // to_json member, so the conversion is written out here.
                co_return kestovane_input::to_json(*status);
              });
  // 19
  engine_task(table, executor, "dismiss_hud", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                // The application handle goes along because the window is reached through the
                // application, not through the engine.
                co_await dismiss_hud(engine, inv.app);
                co_return Json();
              });
  // 20
  engine_task(table, executor, "execute_voice_macro", Args<std::string>{{"macroId"}},
              [](KestovaneEngine engine, [[maybe_unused]] Invocation inv,
                 std::string id) -> boost::asio::awaitable<CommandResult> {
                co_return reply_of(co_await engine.execute_macro_by_id(std::move(id)));
              });
  // 21
  engine_task(
      table, executor, "test_voice_macro_utterance",
      Args<std::string, bool>{{"utterance", "execute"}},
      [](KestovaneEngine engine, [[maybe_unused]] Invocation inv, std::string utterance,
         bool execute) -> boost::asio::awaitable<CommandResult> {
        co_return reply_of(co_await engine.test_macro_utterance(std::move(utterance), execute));
      });
  // 22
  engine_task(table, executor, "reset_default_macros", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                co_return reply_of(co_await engine.reset_default_macros());
              });
  // 23
  engine_task(table, executor, "clear_logs", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                // clear_logs returns a plain snapshot with no error of its own, while reply_of
                // takes an expected. Only the conversion to JSON can still fail here.
                co_return snapshot_reply(co_await clear_logs(engine));
              });
  // 24
  engine_task(table, executor, "read_device_firmware_versions", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                auto versions = co_await ke::read_device_firmware_versions(engine);
                // The versions come as a plain value, so there is no error branch to write.
                co_return versions.to_json();
              });
  // 25
  engine_task(table, executor, "check_firmware_update", Args<std::string>{{"product"}},
              [](KestovaneEngine engine, [[maybe_unused]] Invocation inv,
                 std::string product) -> boost::asio::awaitable<CommandResult> {
                co_return reply_of(co_await ke::check_firmware_update(engine, std::move(product)));
              });
  // 26
  engine_task(
      table, executor, "start_cloud_firmware_update", Args<std::string>{{"product"}},
      [](KestovaneEngine engine, [[maybe_unused]] Invocation inv,
         std::string product) -> boost::asio::awaitable<CommandResult> {
        co_return reply_of(co_await ke::start_cloud_firmware_update(engine, std::move(product)));
      });
  // 27
  engine_task(table, executor, "check_app_update", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                // The function already gives a complete command result, which is passed on
                // unchanged.
                co_return co_await check_app_update_command(inv.app, engine);
              });
  // 28
  engine_task(table, executor, "install_app_update", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                co_return co_await install_app_update_command(inv.app, engine);
              });
  // 29
  engine_task(table, executor, "install_wechat_audio_driver", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                co_return co_await install_wechat_audio_driver_command(engine);
              });
  // 30
  engine_task(table, executor, "request_input_access", Args<>{},
              [](KestovaneEngine engine,
                 [[maybe_unused]] Invocation inv) -> boost::asio::awaitable<CommandResult> {
                auto status = co_await request_input_access(engine);
                if (!status) co_return std::unexpected(std::move(status).error());
                co_return kestovane_input::to_json(*status);
              });

  return table;
}

}  // namespace kestovane_client_lib
