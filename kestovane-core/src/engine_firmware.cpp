/*
 * Checks, downloads and flashes mouse firmware over a Bluetooth link that is shared with audio.
 * Reading the version and uploading an image both go through PausedLink, which keeps the
 * connection lock from pause to resume. start_cloud_firmware_update chains the whole path: probe,
 * service query, download, second query, flash, check of the resulting slots, report. Locks are
 * taken in the order firmware update, OTA, connection; the first two are only tried, so a
 * competing request is refused with a busy text instead of waiting.
 */
#include "kestovane_core/engine_firmware.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>


namespace kestovane_core::engine {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace phase = update::phase;
using kestovane_transport::OtaProgress;
using update::FirmwareUpdateInfo;

// ---- the link, paused and given back ------------------------------------------------------

asio::awaitable<void> resume_in_background(KestovaneEngine engine, async::AsyncMutex::Guard held,
                                           bool reconnect) {
  co_await engine.resume_audio(reconnect);
  // Unlocked only after the resume has finished, so that a pause waiting for the lock does not
  // meet a link that is half restored.
  held.unlock();
}

// The mouse taken from the audio link: connection_lock held from before the pause to after the
// resume. Every way out gives the link back: resume() on the ordinary paths; a guard dropped
// without it (an exception, the caller's task cancelled) resumes in a task of its own, which
// keeps the connection lock until the link is back.
class PausedLink {
 public:
  // The lock comes before the pause, so a second caller cannot record the already paused state as
  // the one to restore. upload is handed on to pause_audio: false for a version probe, true for
  // flashing.
  static asio::awaitable<PausedLink> pause(KestovaneEngine engine, bool upload) {
    // The call is stored in a local before it is awaited, here and in many places below, which
    // avoids the GCC 12 trouble with temporaries noted in deliver_dictation.
    auto locking = engine.lock_connection();
    async::AsyncMutex::Guard held = co_await std::move(locking);
    auto pausing = engine.pause_audio(upload);
    PauseOutcome answer = co_await std::move(pausing);
    co_return PausedLink(std::move(engine), std::move(held), std::move(answer));
  }

  // The source has to be disarmed by hand. A moved-from std::optional still holds a value, so
  // engine_ and held_ would not show that the duty has passed on, and a second resume would be
  // started.
  PausedLink(PausedLink&& o) noexcept
      : engine_(std::move(o.engine_)),
        held_(std::move(o.held_)),
        answer_(std::move(o.answer_)),
        armed_(std::exchange(o.armed_, false)) {}
  PausedLink& operator=(PausedLink&&) = delete;
  PausedLink(const PausedLink&) = delete;
  PausedLink& operator=(const PausedLink&) = delete;

  // A destructor cannot await, so the engine and the lock go into a spawned task together. It must
  // not throw either, as it may run while another exception unwinds, so everything is caught.
  ~PausedLink() {
    if (!armed_ || !engine_ || !held_) return;
    try {
      // Taken before engine_ is moved from: inside the call below, the order in which the
      // arguments are evaluated would be open.
      auto executor = engine_->executor();
      async::spawn(executor, resume_in_background(std::move(*engine_), std::move(*held_),
                                                  answer_.link_was_running));
    } catch (...) {
      // The runtime is going away; nothing is left to give the link back to.
    }
  }

  // As pause_audio reported it, possibly empty. A probe reads from this address, and flash_mouse
  // aims at it when the caller names no target.
  const std::optional<std::string>& address() const { return answer_.address; }

  // Disarmed only once the link is back: a resume cut short is done again by the destructor.
  asio::awaitable<void> resume() {
    auto resuming = engine_->resume_audio(answer_.link_was_running);
    co_await std::move(resuming);
    armed_ = false;
    // Gives the lock up here instead of at the end of the caller's scope; by now the link is
    // running as it was before.
    held_.reset();
  }

 private:
  PausedLink(KestovaneEngine engine, async::AsyncMutex::Guard held, PauseOutcome answer)
      : engine_(std::move(engine)), held_(std::move(held)), answer_(std::move(answer)) {}

  std::optional<KestovaneEngine> engine_;
  // Optional so that resume() can drop the guard before the object itself is destroyed.
  std::optional<async::AsyncMutex::Guard> held_;
  PauseOutcome answer_;
  // True as long as the link still has to be given back. A completed resume() clears it, and so
  // does moving the object away.
  bool armed_ = true;
};

// ---- small pieces ---------------------------------------------------------------------------

void fill_defaults(FirmwareDevice& device) {
  // Only a callable left empty is filled in, so a caller can replace the image read, the upload or
  // both, and the rest goes to the Bluetooth transport.
  if (!device.read_image_state) {
    device.read_image_state = [](std::optional<std::string> address) {
      return kestovane_transport::read_ble_image_state(std::move(address));
    };
  }
  if (!device.run_ota) {
    device.run_ota = [](std::optional<std::string> target, std::vector<std::uint8_t> image,
                        kestovane_transport::OtaProgressCallback progress) {
      return kestovane_transport::run_ble_smp_ota(std::move(target), std::move(image),
                                                  std::move(progress));
    };
  }
}

// Returns a copy, which the caller can use across awaits without holding engine state. Changes
// made to the settings later do not show up in it.
asio::awaitable<config::AppConfig> settings_of(KestovaneEngine engine) {
  auto copy = [](const EngineInner& s) { return s.config; };
  config::AppConfig settings = co_await engine.read(std::move(copy));
  co_return settings;
}

// For code outside an engine.write callback; inside one, s.push_log is called directly.
asio::awaitable<void> push_log(KestovaneEngine engine, std::string level, std::string message) {
  auto add = [level = std::move(level), message = std::move(message)](EngineInner& s) mutable {
    s.push_log(level, std::move(message));
  };
  co_await engine.write(std::move(add));
}

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// The whole file, on the blocking pool; the system's text when it cannot be read.
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from passing to a program started while the file is being read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno));
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  // The size only serves to reserve memory. The loop reads until the end of the file whatever
  // fstat said, so a failed fstat or a file that has grown does no harm to the result.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal came in before any byte was read; the same read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which can set errno itself and hide the real reason.
      const int error = errno;
      ::close(fd);
      return std::unexpected(system_text(error));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

// Sets a rollback and a missing confirmation apart from plain failure. The same word goes into the
// OTA progress event, the firmware status and the update report, so the three agree.
std::string_view failure_stage(const TransportError& error) {
  switch (error.kind) {
    case TransportError::Kind::FirmwareRolledBack:
      return phase::kRolledBack;
    case TransportError::Kind::FirmwarePending:
      return phase::kPendingConfirmation;
    default:
      return phase::kFailed;
  }
}

// The release offered at the second look is the one that was downloaded.
bool same_release(const FirmwareUpdateInfo& first, const update::FirmwareCheckResponse& again) {
  // An equal version is not enough: the same number with another sha256 is a different file from
  // the one on disk. The artifact tests also have to come before the two are dereferenced, and a
  // missing artifact counts as a change.
  return again.update_available && !again.blocked && again.version == first.version &&
         again.artifact && first.artifact && again.artifact->sha256 == first.artifact->sha256;
}

}  // namespace

// ---- probe and check --------------------------------------------------------------------------

asio::awaitable<FirmwareProbe> probe_firmware(KestovaneEngine engine, FirmwareOptions options) {
  fill_defaults(options.device);
  auto pausing = PausedLink::pause(engine, false);
  PausedLink link = co_await std::move(pausing);

  auto reading = options.device.read_image_state(link.address());
  auto limited = async::with_timeout(kProbeLimit, std::move(reading));
  auto state = co_await std::move(limited);
  FirmwareProbe probe;
  // There are two layers here: the outer one is empty when the time limit ran out, the inner one
  // holds a transport error. Either way the reason is logged and the probe goes on without a
  // version instead of failing.
  if (state && *state) {
    probe.version = kestovane_transport::ble::active_slot_version((*state)->second);
    probe.address = std::move((*state)->first);
  } else {
    const std::string reason =
        state ? kestovane_transport::to_string(state->error()) : std::string(kProbeTimeoutText);
    auto logging = push_log(engine, "warn", std::string(kProbeFailedLogPrefix) + reason);
    co_await std::move(logging);
    // The address of the paused link stands in when the mouse gave no answer, so a cloud update
    // can still have a target although the current version is unknown.
    probe.address = link.address();
  }
  // Reached after a failed read too, so in both cases the caller gets its probe with the link
  // already given back.
  co_await link.resume();
  co_return probe;
}

// Refusals that need no device come first: an unknown product, a service client that cannot be
// created, an app version the policy does not accept. Only after them is the mouse probed, because
// that interrupts the audio link.
asio::awaitable<std::expected<DeviceCheck, std::string>> check_for_device(KestovaneEngine engine,
                                                                          std::string product,
                                                                          FirmwareOptions options) {
  if (product != update::kMouseFirmwareProduct)
    co_return std::unexpected(std::string(kUnknownProductPrefix) + product);
  config::AppConfig settings = co_await settings_of(engine);
  auto client = update::UpdateClient::create(settings.cloud_base_url, options.client);
  if (!client) co_return std::unexpected(std::move(client).error());
  auto asking_policy = client->require_supported_app(settings.update_channel);
  auto policy = co_await std::move(asking_policy);
  if (!policy) co_return std::unexpected(std::move(policy).error());

  engine.firmware_status(product, phase::kChecking, 5, std::string(kReadingVersionText),
                         std::nullopt);
  auto probing = probe_firmware(engine, options);
  FirmwareProbe probe = co_await std::move(probing);
  engine.firmware_status(product, phase::kChecking, 40, std::string(kAskingServiceText),
                         std::nullopt);

  // probe.version may be empty when the mouse did not answer; the service is asked all the same.
  auto asking = client->check_firmware(product, settings.update_channel, probe.version,
                                       std::nullopt, settings.install_id);
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  FirmwareUpdateInfo info = std::move(*reply).into_info(product, probe.version);

  // Tested before update_available, so a release that is both available and blocked is shown as
  // blocked. All three outcomes stand at 100 percent, since the check itself is complete.
  if (info.blocked) {
    engine.firmware_status(product, phase::kBlocked, 100, info.message, info);
  } else if (info.update_available) {
    std::string detail =
        fmt::format("发现新版本 {}（当前 {}）", info.version.value_or(""),
                    info.current_version.value_or(std::string(kUnknownVersionText)));
    engine.firmware_status(product, phase::kAvailable, 100, std::move(detail), info);
  } else {
    std::string detail = info.message.empty() ? std::string(kUpToDateText) : info.message;
    engine.firmware_status(product, phase::kUpToDate, 100, std::move(detail), info);
  }
  // The address travels with the answer so that a following update flashes the mouse whose version
  // was just read.
  co_return DeviceCheck{std::move(info), std::move(probe.address)};
}

asio::awaitable<std::expected<update::FirmwareUpdateInfo, std::string>> check_firmware_update(
    KestovaneEngine engine, std::string product, FirmwareOptions options) {
  config::AppConfig settings = co_await settings_of(engine);
  // Only the verdict is used here; the client is later created from the same setting. Standing
  // first, it reports an unusable service address even before an unknown product name.
  if (auto gate = update::resolve_cloud_base(settings.cloud_base_url); !gate)
    co_return std::unexpected(std::move(gate).error());
  auto checking = check_for_device(std::move(engine), std::move(product), std::move(options));
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  co_return std::move(checked->info);
}

// A failed probe is not an error to the caller: mouse_version is then empty, and the reason is
// found only in the log.
asio::awaitable<update::DeviceFirmwareVersions> read_device_firmware_versions(
    KestovaneEngine engine, FirmwareOptions options) {
  auto probing = probe_firmware(std::move(engine), std::move(options));
  FirmwareProbe probe = co_await std::move(probing);
  co_return update::DeviceFirmwareVersions{.mouse_version = std::move(probe.version)};
}

// ---- flashing -----------------------------------------------------------------------------------

asio::awaitable<std::expected<ImageSlots, TransportError>> flash_mouse(
    KestovaneEngine engine, fs::path file, std::optional<std::string> target,
    FirmwareOptions options) {
  fill_defaults(options.device);
  // Tried, not awaited, so a second flash is refused instead of queueing up behind the running
  // one. The guard lives in this frame and is held until the link has been resumed.
  auto ota = engine.try_lock_ota();
  if (!ota) co_return std::unexpected(TransportError::bluetooth(std::string(kOtaBusyText)));

  // Read whole before the link is touched: a file that cannot be read never pauses it.
  auto read = [file] { return read_whole_file(file); };
  std::expected<std::vector<std::uint8_t>, std::string> image;
  try {
    image = co_await async::spawn_blocking(std::move(read));
  } catch (const boost::system::system_error& e) {
    // Cancellation has to unwind; other exceptions are turned into a read error so that the single
    // check below handles them.
    if (e.code() == asio::error::operation_aborted) throw;
    image = std::unexpected(std::string("background task failed"));
  } catch (const std::exception&) {
    image = std::unexpected(std::string("background task failed"));
  }
  if (!image)
    co_return std::unexpected(
        TransportError::protocol(std::string(kReadFileFailedPrefix) + image.error()));

  auto pausing = PausedLink::pause(engine, true);
  PausedLink link = co_await std::move(pausing);
  // A target named by the caller wins over the address of the paused link. With neither, the empty
  // value is passed on to run_ota.
  std::optional<std::string> aim = target ? std::move(target) : link.address();

  // Shared between the progress forwarder and the failure record below, which reads from it how
  // far the upload got.
  auto last_percent = std::make_shared<std::atomic<std::uint8_t>>(0);
  auto forward = [engine](OtaProgress progress) {
    engine.send_event(CoreEvent{CoreEvent::OtaProgress{std::move(progress)}});
  };
  auto progress = kestovane_transport::ota_progress_forwarder(last_percent, std::move(forward));
  auto uploading = options.device.run_ota(std::move(aim), std::move(*image), std::move(progress));
  std::expected<ImageSlots, TransportError> result = co_await std::move(uploading);

  auto record = [&result, last_percent, engine](EngineInner& s) {
    if (result) {
      s.push_log("success", std::string(kFlashVerifiedLog));
      return;
    }
    std::string text = kestovane_transport::to_string(result.error());
    s.last_error = text;
    s.push_log("warn", text);
    // Capped so that a failure is not shown as complete: an upload that reached 100 before the
    // error is reported as 99, one that broke off at 40 stays at 40.
    const auto percent = std::min<std::uint8_t>(last_percent->load(), 99);
    engine.send_event(CoreEvent{CoreEvent::OtaProgress{
        OtaProgress{std::string(failure_stage(result.error())), percent, std::move(text)}}});
  };
  // The outcome is stored while the link is still paused. If the resume is then cut short, the log
  // entry and last_error are already in place, and the destructor of link takes care of the rest.
  co_await engine.write(std::move(record));
  co_await link.resume();
  co_return result;
}

// Flashes a local file without asking the service. No target is named, so the address comes from
// the paused link.
asio::awaitable<std::expected<ImageSlots, TransportError>> start_ble_ota(KestovaneEngine engine,
                                                                         fs::path file,
                                                                         FirmwareOptions options) {
  auto flashing = flash_mouse(std::move(engine), std::move(file), std::nullopt, std::move(options));
  co_return co_await std::move(flashing);
}

// ---- the cloud update ---------------------------------------------------------------------------

std::string_view without_zero_build(std::string_view version) {
  while (version.ends_with("+0")) version.remove_suffix(2);
  // Repeated suffixes are removed as well: "1.4.2+0" and "1.4.2+0+0" both give "1.4.2", while
  // "1.4.2+10" stays whole because it does not end in "+0". The result is a view into the caller's
  // characters and must not outlive them.
  return version;
}

// One and the same slot must be active, confirmed and of the wanted version. A new image in an
// inactive slot, or one that runs unconfirmed, does not count. Both sides lose a trailing "+0", so
// a slot showing "2.1.0+0" matches a release named "2.1.0".
bool runs_target_version(const ImageSlots& slots, std::string_view target) {
  const std::string_view wanted = without_zero_build(target);
  return std::any_of(slots.begin(), slots.end(), [&](const ImageSlotInfo& slot) {
    return slot.active && slot.confirmed && without_zero_build(slot.version) == wanted;
  });
}

// Called once on each way out of a cloud update from the download onward. Without a telemetry
// client nothing is sent, and the outcome of the update stays the same.
asio::awaitable<void> finish_update(async::Clock::time_point started, std::string product,
                                    config::AppConfig settings, FirmwareUpdateInfo info,
                                    std::string result, std::string detail,
                                    update::UpdateClientOptions client_options) {
  auto client = update::telemetry_client(settings, client_options);
  if (!client) co_return;
  // Measured from the start of the whole update, so the check and the download are included. The
  // clamp further down keeps a negative count from becoming a huge unsigned number.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(async::Clock::now() - started);
  // Worked out before result is moved into the report, because the error field after it still
  // depends on it: a success is sent with an empty error.
  const bool success = result == "success";
  update::OtaReport report{
      .install_id = settings.install_id,
      .product = std::move(product),
      .from_version = info.current_version.value_or(""),
      .to_version = info.version.value_or(""),
      .result = std::move(result),
      .error = success ? std::string() : std::move(detail),
      .duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
  };
  auto posting = client->report_ota(std::move(report));
  co_await std::move(posting);
}

asio::awaitable<std::expected<update::FirmwareUpdateOutcome, std::string>>
start_cloud_firmware_update(KestovaneEngine engine, std::string product, FirmwareOptions options) {
  using Failure = std::unexpected<std::string>;
  // Held until this coroutine ends, reports included, so two cloud updates cannot overlap.
  auto held = engine.try_lock_firmware_update();
  if (!held) co_return Failure(std::string(kUpdateBusyText));
  const auto started = async::Clock::now();
  config::AppConfig settings = co_await settings_of(engine);

  auto checking = check_for_device(engine, product, options);
  auto checked = co_await std::move(checking);
  if (!checked) co_return Failure(std::move(checked).error());
  FirmwareUpdateInfo info = std::move(checked->info);
  const std::optional<std::string> mouse = std::move(checked->address);

  // The refusals from here to the download only return a text. No report is sent for them, since
  // no transfer has begun.
  if (info.blocked)
    co_return Failure(info.message.empty() ? std::string(kBlockedFallbackText) : info.message);
  // The service may say nothing when there is nothing to do; the user still reads why.
  if (!info.update_available)
    co_return Failure(info.message.empty() ? std::string(kUpToDateText) : info.message);
  // Checked here because flash_mouse would otherwise fall back to whatever address the link has by
  // then, which need not be the mouse that was probed.
  if (!mouse) co_return Failure(std::string(kNoTargetText));
  if (!info.artifact) co_return Failure(std::string(kNoArtifactText));
  auto client = update::UpdateClient::create(settings.cloud_base_url, options.client);
  if (!client) co_return Failure(std::move(client).error());

  // Only the last part of the service's name, made safe, ever reaches the file system.
  const fs::path dir = options.updates_dir ? *options.updates_dir : update::updates_dir();
  const fs::path target = dir / update::safe_file_name(info.artifact->filename);
  // One percent scale runs through the update: 10 here, download_percent during the transfer, 52
  // once the file is verified, 55 when flashing begins. A flash that fails or stays unconfirmed is
  // shown at 99; the finish, a failed download and an abort are shown at 100.
  engine.firmware_status(product, phase::kDownloading, 10, std::string(kDownloadingText), info);

  // Holds its own copies of engine and product, as the callback is moved into the download.
  auto on_chunk = [engine, product](std::uint64_t received, std::uint64_t total) {
    engine.firmware_status(product, phase::kDownloading, update::download_percent(received, total),
                           fmt::format("已下载 {}/{} B", received, total), std::nullopt);
  };
  auto downloading = client->download_verified(*info.artifact, target, std::move(on_chunk));
  auto saved = co_await std::move(downloading);
  if (!saved) {
    const std::string text = std::move(saved).error();
    auto reporting =
        finish_update(started, product, settings, info, "failed", text, options.client);
    co_await std::move(reporting);
    engine.firmware_status(product, phase::kError, 100, text, std::nullopt);
    co_return Failure(text);
  }
  engine.firmware_status(product, phase::kVerifying, 52, std::string(kVerifiedText), info);

  // The release may have been withdrawn or replaced while the file came in.
  auto asking = client->check_firmware(product, settings.update_channel, info.current_version,
                                       std::nullopt, settings.install_id);
  auto again = co_await std::move(asking);
  // Filled when the service cannot be asked again or now offers something else. This is the last
  // point to turn back before anything is written to the mouse, and it is reported as "aborted"
  // rather than "failed".
  std::optional<std::string> abort_text;
  if (!again)
    abort_text = std::string(kRecheckFailedPrefix) + again.error();
  else if (!same_release(info, *again))
    abort_text = std::string(kReleaseChangedText);
  if (abort_text) {
    engine.firmware_status(product, phase::kError, 100, *abort_text, std::nullopt);
    auto reporting =
        finish_update(started, product, settings, info, "aborted", *abort_text, options.client);
    co_await std::move(reporting);
    co_return Failure(*abort_text);
  }

  engine.firmware_status(product, phase::kApplying, 55, std::string(kApplyingText), info);
  // Uses the path the download returned and the address found by the check, not the address the
  // link may have by now.
  auto flashing = flash_mouse(engine, *saved, mouse, options);
  auto flashed = co_await std::move(flashing);
  if (!flashed) {
    const std::string stage(failure_stage(flashed.error()));
    const std::string text = kestovane_transport::to_string(flashed.error());
    engine.firmware_status(product, stage, 99, text, std::nullopt);
    auto reporting = finish_update(started, product, settings, info, stage, text, options.client);
    co_await std::move(reporting);
    co_return Failure(text);
  }

  // An upload that returned without error is not yet a finished update. Unless the returned slots
  // show the new version active and confirmed, the user sees it as pending, and the caller gets a
  // failure.
  if (!runs_target_version(*flashed, info.version.value_or(""))) {
    const std::string text(kNotConfirmedText);
    engine.firmware_status(product, phase::kPendingConfirmation, 99, text, std::nullopt);
    auto reporting = finish_update(started, product, settings, info,
                                   std::string(phase::kPendingConfirmation), text, options.client);
    co_await std::move(reporting);
    co_return Failure(text);
  }

  // The report is awaited first, so the status turns to done only after it has been dealt with.
  auto reporting = finish_update(started, product, settings, info, "success",
                                 std::string(kUpdateDoneText), options.client);
  co_await std::move(reporting);
  engine.firmware_status(product, phase::kDone, 100, std::string(kUpdateDoneText), info);
  auto logging =
      push_log(engine, "success", fmt::format("{} 云端固件更新完成: {}", product, kUpdateDoneText));
  co_await std::move(logging);
  co_await engine.emit_snapshot();
  co_return update::FirmwareUpdateOutcome{
      .product = product,
      .result = "success",
      .detail = std::string(kUpdateDoneText),
      .from_version = info.current_version,
      .to_version = info.version,
      .slots = std::move(*flashed),
  };
}

// ---- the installation report ----------------------------------------------------------------

asio::awaitable<void> send_install_heartbeat(KestovaneEngine engine,
                                             update::UpdateClientOptions client) {
  // Only a copy of the settings is needed, so the engine handle is given away before the report is
  // sent.
  config::AppConfig settings = co_await settings_of(std::move(engine));
  auto sending = update::send_install_report(std::move(settings), client);
  co_await std::move(sending);
}

}  // namespace kestovane_core::engine
