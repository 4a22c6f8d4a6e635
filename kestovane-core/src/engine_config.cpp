// Settings changes: the patch from the pages and the commit that saves a record and applies
// what changed to the running engine.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "kestovane_base/files.hpp"
#include "kestovane_core/engine.hpp"
#include "run_to_its_end.hpp"

namespace kestovane_core::engine {

namespace {

enum class DebugChange { None, On, Off };

struct Differences {
  bool reconnect = false;
  std::optional<kestovane_asr::AsrConfig> model_check;
  DebugChange debug = DebugChange::None;
};

// Fields the local recognizer process is started with; the others are read per request.
bool local_recognizer_changed(const kestovane_asr::AsrConfig& a,
                              const kestovane_asr::AsrConfig& b) {
  return a.provider != b.provider || a.worker_python != b.worker_python ||
         a.model_dir != b.model_dir || a.threads != b.threads;
}

// The folder and the file touch the disk (the save flushes it), so they run on the pool.
boost::asio::awaitable<std::expected<void, std::string>> save_on_pool(config::AppConfig next) {
  auto save = [next = std::move(next)]() -> std::expected<void, std::string> {
    // A folder that cannot be made is reported by the recorder at the next recording.
    (void)kestovane_base::files::create_private_directories(next.recordings_dir);
    return next.save();
  };
  try {
    auto saved = co_await async::spawn_blocking(std::move(save));
    co_return saved;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

// Lets a monitor go on the pool: stopping one may wait for its reader thread.
boost::asio::awaitable<void> release_on_pool(std::shared_ptr<void> handle) {
  if (!handle) co_return;
  auto release = [handle = std::move(handle)]() mutable { handle.reset(); };
  try {
    co_await async::spawn_blocking(std::move(release));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
}

boost::asio::awaitable<void> apply_debug_change(KestovaneEngine self, DebugChange change) {
  if (change == DebugChange::None) co_return;
  HidMonitorSlot& slot = self.hid_monitor();
  std::shared_ptr<void> released;
  if (change == DebugChange::Off) {
    auto guard = co_await slot.lock.lock();
    released = std::exchange(slot.handle, nullptr);
  } else {
    auto started = std::make_shared<kestovane_input::HidMonitorHandle>(
        kestovane_input::HidMonitorHandle::start(self.mouse_input_sender()));
    auto guard = co_await slot.lock.lock();
    released = std::exchange(slot.handle, std::move(started));
  }
  co_await release_on_pool(std::move(released));
}

// Saving the file and taking the record over are one step: the save runs on the pool to its
// end whatever becomes of the task waiting for it, so the state follows it even then.
boost::asio::awaitable<std::expected<Differences, std::string>> save_and_adopt(
    KestovaneEngine self, config::AppConfig next) {
  auto saved = co_await save_on_pool(next);
  if (!saved) co_return std::unexpected(std::move(saved).error());

  auto apply = [next = std::move(next)](EngineInner& state) mutable {
    const config::AppConfig& current = state.config;
    Differences d;
    d.reconnect = next.ble_address != current.ble_address && state.transport_task.has_value();
    if (!next.wechat_dictation &&
        (local_recognizer_changed(next.asr, current.asr) || current.wechat_dictation)) {
      d.model_check = next.asr;
    }
    if (next.debug_mode != current.debug_mode) {
      d.debug = next.debug_mode ? DebugChange::On : DebugChange::Off;
    }
    state.config = std::move(next);
    state.push_log("info", "客户端配置已保存");
    return d;
  };
  Differences d = co_await self.write(std::move(apply));
  co_return d;
}

boost::asio::awaitable<std::expected<AppSnapshot, std::string>> commit_task(
    KestovaneEngine self, config::AppConfig next) {
  auto adopted = co_await run_to_its_end(self.executor(), save_and_adopt(self, std::move(next)));
  if (!adopted) co_return std::unexpected(std::move(adopted).error());
  Differences d = std::move(*adopted);

  co_await apply_debug_change(self, d.debug);
  if (d.model_check) self.verify_local_model(std::move(*d.model_check));
  co_await self.refresh_system_probes();
  if (d.reconnect) {
    co_await self.disconnect();
    co_await self.connect();
  } else {
    co_await self.emit_snapshot();
  }
  AppSnapshot snap = co_await self.snapshot();
  co_return snap;
}

boost::asio::awaitable<std::expected<AppSnapshot, std::string>> patch_task(
    KestovaneEngine self, kestovane_base::json::Json patch) {
  auto guard = co_await self.lock_config();
  auto merge = [patch = std::move(patch)](
                   const EngineInner& state) -> std::expected<config::AppConfig, std::string> {
    auto merged = state.config.patched(patch);
    // The pages only ever see the key masked; sending the mask back means "keep it".
    if (merged) merged->keep_stored_api_key(state.config);
    return merged;
  };
  auto merged = co_await self.read(std::move(merge));
  if (!merged) co_return std::unexpected(std::move(merged).error());
  auto committed = co_await self.commit_config(std::move(*merged));
  co_return committed;
}

}  // namespace

boost::asio::awaitable<std::expected<AppSnapshot, std::string>> KestovaneEngine::patch_config(
    kestovane_base::json::Json patch) const {
  return patch_task(*this, std::move(patch));
}

boost::asio::awaitable<std::expected<AppSnapshot, std::string>> KestovaneEngine::commit_config(
    config::AppConfig next) const {
  return commit_task(*this, std::move(next));
}

}  // namespace kestovane_core::engine
