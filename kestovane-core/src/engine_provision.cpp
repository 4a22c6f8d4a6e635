// Local model provisioning: everything the local recognizer needs, in one run the user starts
// from the pages, with its progress on the event broadcast.
//
// Every step it waits for ends on its own: the download gives up on a stalled server, each
// installer command and the wheel transfer have their limits, a warm-up its ready time-out.
// The run is also abandoned cleanly when its task is aborted: the provisioning lock is a
// guard, so it never stays held.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "kestovane_core/engine.hpp"
#include "kestovane_core/model_progress.hpp"

namespace kestovane_core::engine {

namespace {

void progress(const KestovaneEngine& engine, std::uint8_t percent, std::string detail) {
  engine.send_event(CoreEvent{CoreEvent::ModelProgress{percent, std::move(detail)}});
}

// The setting named an interpreter that could not run the recognizer, and the managed runtime
// now can: without a named interpreter the recognizer finds the managed one first. A value the
// user changed meanwhile is theirs and stays.
boost::asio::awaitable<std::expected<void, std::string>> forget_worker_python(
    KestovaneEngine engine, std::filesystem::path starting) {
  auto guard = co_await engine.lock_config();
  auto copy = [](const EngineInner& s) { return s.config; };
  config::AppConfig current = co_await engine.read(std::move(copy));
  if (current.asr.worker_python != starting) co_return std::expected<void, std::string>{};
  current.asr.worker_python.reset();
  auto committed = co_await engine.commit_config(std::move(current));
  if (!committed) co_return std::unexpected(std::move(committed).error());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> provision(KestovaneEngine engine) {
  auto held = engine.try_lock_model_download();
  if (!held) co_return std::unexpected(std::string("离线模型正在下载中，请勿重复触发"));

  auto copy = [](const EngineInner& s) { return s.config.asr; };
  kestovane_asr::AsrConfig asr = co_await engine.read(std::move(copy));
  const std::optional<std::filesystem::path> starting = asr.worker_python;

  // The services and the callback stay alive in this frame for the whole of each await.
  const EngineServices& services = engine.services();
  auto download = services.download_model;
  auto install = services.install_runtime;
  kestovane_asr::ModelProgress report = model_progress_callback(
      [engine](std::uint8_t percent, std::string detail) {
        progress(engine, percent, std::move(detail));
      });
  std::filesystem::path model_dir = asr.model_dir;
  auto downloaded = co_await download(std::move(model_dir), std::move(report));
  if (!downloaded) co_return std::unexpected(downloaded.error().to_string());

  progress(engine, 77, "正在验证本地模型与推理环境…");
  auto runner = engine.asr();
  auto warmed = co_await runner->warmup(asr);
  if (!warmed) {
    progress(engine, 80, "正在安装独立 Python、NumPy 与 SenseVoice 运行时…");
    auto installed = co_await install();
    if (!installed) co_return std::unexpected(installed.error().to_string());
    asr.worker_python = std::move(*installed);

    progress(engine, 96, "正在加载模型并等待推理进程就绪…");
    auto rewarmed = co_await runner->warmup(asr);
    co_await engine.refresh_system_probes();
    if (!rewarmed) co_return std::unexpected(rewarmed.error().to_string());

    if (starting) {
      auto forgotten = co_await forget_worker_python(engine, *starting);
      if (!forgotten) co_return std::unexpected(std::move(forgotten).error());
    }
  }

  co_await engine.refresh_system_probes();
  progress(engine, 100, "离线推理环境已加载模型，可断网使用");
  co_await engine.emit_snapshot();
  co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> KestovaneEngine::download_local_model()
    const {
  return provision(*this);
}

}  // namespace kestovane_core::engine
