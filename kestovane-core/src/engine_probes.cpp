// System probes (model status, input permissions) and the quiet local model check.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "kestovane_base/log.hpp"
#include "kestovane_core/engine.hpp"

namespace kestovane_core::engine {

namespace {

constexpr std::string_view kTarget = "kestovane_core::engine";

struct Probed {
  kestovane_asr::ModelStatus model_status;
  kestovane_input::PermissionStatus permissions;
};

kestovane_asr::ModelStatus failed_probe_status() {
  return kestovane_asr::ModelStatus{
      .installed = false,
      .model_dir = "",
      .runtime_available = false,
      .runtime_hint = "检测任务异常",
  };
}

boost::asio::awaitable<void> refresh_probes_task(KestovaneEngine self) {
  auto copy_asr = [](const EngineInner& state) { return state.config.asr; };
  kestovane_asr::AsrConfig asr = co_await self.read(std::move(copy_asr));

  auto check_permissions = self.services().check_permissions;
  auto probe = [runner = self.asr(), asr, check_permissions] {
    return Probed{runner->model_status(asr), check_permissions()};
  };
  std::optional<Probed> probed;
  try {
    probed = co_await async::spawn_blocking(std::move(probe));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  // A probe that failed outright still leaves the pages an answer; only the permission
  // query is asked again, here, since it is the cheap one.
  if (!probed) probed = Probed{failed_probe_status(), check_permissions()};

  auto store = [asr = std::move(asr), probed = std::move(*probed)](EngineInner& state) mutable {
    // Settings changed while the probe ran describe another model; the next refresh
    // answers for them.
    if (state.config.asr == asr) state.model_status = std::move(probed.model_status);
    state.permissions = std::move(probed.permissions);
    state.probes_refreshed_at = Clock::now();
  };
  co_await self.write(std::move(store));
}

boost::asio::awaitable<void> verify_local_model_task(KestovaneEngine self,
                                                     kestovane_asr::AsrConfig asr) {
  auto runner = self.asr();
  auto warmed = co_await runner->warmup(std::move(asr));
  if (!warmed)
    kestovane_base::log::warn(kTarget, "SenseVoice warmup: {}", warmed.error().to_string());
  co_await self.refresh_system_probes();
  co_await self.emit_snapshot();
}

boost::asio::awaitable<void> check_local_model_task(KestovaneEngine self) {
  auto wanted = [](const EngineInner& state) -> std::optional<kestovane_asr::AsrConfig> {
    if (!wants_model_check(state.config)) return std::nullopt;
    return state.config.asr;
  };
  std::optional<kestovane_asr::AsrConfig> asr = co_await self.read(std::move(wanted));
  if (asr) co_await verify_local_model_task(std::move(self), std::move(*asr));
}

}  // namespace

bool wants_model_check(const config::AppConfig& cfg) {
  return !cfg.wechat_dictation && cfg.asr.provider == kestovane_asr::AsrProvider::LocalSenseVoice;
}

void KestovaneEngine::check_local_model() const {
  (void)async::spawn(executor_, check_local_model_task(*this));
}

boost::asio::awaitable<void> KestovaneEngine::refresh_system_probes() const {
  return refresh_probes_task(*this);
}

void KestovaneEngine::verify_local_model(kestovane_asr::AsrConfig asr) const {
  if (asr.provider != kestovane_asr::AsrProvider::LocalSenseVoice) return;
  // Detached: the check outlives the commit that asked for it.
  (void)async::spawn(executor_, verify_local_model_task(*this, std::move(asr)));
}

}  // namespace kestovane_core::engine
