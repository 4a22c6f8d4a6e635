/*
 * Finds, describes and installs a newer release of the application from the feed under the
 * configured cloud address. Checking and installing share one path: the cloud base is resolved
 * from engine state, an updater is built for the feed URL, and its check yields a release or
 * nothing. A check turns the release into data for the page, while an install goes on to ask who
 * owns the executable, downloads with progress events and restarts. Errors travel as display text
 * through std::expected.
 */
#include "kestovane_client_lib/app_update.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include "kestovane_base/async.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_core/update.hpp"
#include "kestovane_platform/installation.hpp"

#ifndef KESTOVANE_UPDATER_PUBKEY
#define KESTOVANE_UPDATER_PUBKEY ""
#endif

namespace kestovane_client_lib {

namespace updater = kestovane_desktop::updater;
namespace async = kestovane_base::async;
namespace engine = kestovane_core::engine;
namespace update = kestovane_core::update;

namespace {

std::string fill(std::string_view format, std::string_view detail) {
  std::string out(format);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, detail);
  return out;
}

std::string fill(std::string_view format, std::string_view first, std::string_view second) {
  // With "{} by {}", "ab" and "cd" the first step gives "ab by {}". The next search starts at
  // offset 2, behind "ab", so braces inside the first detail are not taken for the second
  // placeholder.
  std::string out = fill(format, first);
  // The second "{}" lies after the first detail.
  if (auto at = out.find("{}", out.find(first) + first.size()); at != std::string::npos)
    out.replace(at, 2, second);
  return out;
}

// One install at a time in the whole process: a second would race the first over the same
// temporary file and executable.
async::AsyncMutex& install_lock() {
  // A function-local static is initialised once even when threads race to it, so all callers get
  // the same mutex.
  static async::AsyncMutex lock;
  return lock;
}

struct FeedSettings {
  std::string channel;
  std::string install_id;
};

}  // namespace

std::string_view configured_updater_pubkey() {
  return KESTOVANE_UPDATER_PUBKEY;
}

InstallCheck inspect_installed_executable(const std::filesystem::path& executable) {
  namespace installation = kestovane_platform::installation;
  auto found = installation::inspect(executable);
  // There is no default branch, so a compiler that warns about incomplete switches can point here
  // when a Kind is added.
  switch (found.kind) {
    case installation::Kind::PackageOwned:
      return {.owner = InstallOwner::Package, .package = std::move(found.package)};
    case installation::Kind::NotWritable:
      return {.owner = InstallOwner::NotReplaceable, .package = {}};
    case installation::Kind::Replaceable:
      break;
  }
  // A default InstallCheck stands for a file that may be replaced, so its default owner must be
  // neither Package nor NotReplaceable, the two values install_app_update refuses.
  return {};
}

kestovane_base::json::Json AppUpdateInfo::to_json() const {
  return kestovane_base::json::ObjectBuilder(3)
      .add("version", version)
      .add("notes", notes)
      .add("date", date ? kestovane_base::json::Json(*date) : kestovane_base::json::Json())
      .take();
}

std::string format_release_date(const updater::DateTime& d) {
  // Room for nine digits and the terminator, as a nanosecond count stays below 1,000,000,000.
  // Trailing zeros are then dropped but one digit is kept: 120000000 becomes "12" and 0 becomes
  // "0".
  char fraction[10];
  std::snprintf(fraction, sizeof fraction, "%09u", static_cast<unsigned>(d.nanosecond));
  std::string frac(fraction);
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  // The sign is printed apart from the magnitude, so the divisions below work on a non-negative
  // number: -19800 gives 5 hours, 30 minutes and 0 seconds, printed as -05:30:00.
  const int offset = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %u:%02u:%02u.%s %c%02d:%02d:%02d",
                static_cast<int>(d.year), unsigned{d.month}, unsigned{d.day}, unsigned{d.hour},
                unsigned{d.minute}, unsigned{d.second}, frac.c_str(),
                d.offset_seconds < 0 ? '-' : '+', offset / 3600, offset % 3600 / 60, offset % 60);
  return buf;
}

boost::asio::awaitable<std::expected<std::string, std::string>> resolve_cloud_base(
    engine::KestovaneEngine engine) {
  // The string is copied out of the engine state, so resolving it afterwards needs no access to
  // that state.
  std::string stored =
      co_await engine.read([](const engine::EngineInner& s) { return s.config.cloud_base_url; });
  co_return update::resolve_cloud_base(stored);
}

std::string app_update_feed_url(std::string_view base, std::string_view channel,
                                std::string_view install_id) {
  std::string url = std::string(base) + std::string(APP_UPDATE_PATH);
  // A '?' already in the address means a query has begun, so the channel joins it with '&'. Both
  // values are form-encoded because a raw '&' or '=' in them would split the query.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "channel=" + update::form_urlencode(channel);
  url += "&install_id=" + update::form_urlencode(install_id);
  return url;
}

boost::asio::awaitable<std::expected<updater::Updater, std::string>> build_updater(
    AppUpdaterSettings settings, engine::KestovaneEngine engine, std::string base) {
  // The stored address may carry blanks around it, as the firmware service's client allows.
  const std::string trimmed(kestovane_base::text::trim_white_space(base));
  const std::string address = trimmed + std::string(APP_UPDATE_PATH);
  // Only an address that does not parse is invalid here; which schemes may be fetched is the
  // builder's to say.
  if (auto parsed = updater::parse_address(address); !parsed)
    co_return std::unexpected(fill(INVALID_FEED_TEXT, parsed.error()));
  // A key made only of blanks counts as none, and the command ends here before any request is
  // sent.
  if (kestovane_base::text::trim_white_space(settings.pubkey).empty())
    co_return std::unexpected(std::string(NO_PUBKEY_TEXT));

  FeedSettings feed = co_await engine.read([](const engine::EngineInner& s) {
    return FeedSettings{s.config.update_channel, s.config.install_id};
  });
  // The installation id goes out with every feed request, whatever the telemetry switch says.
  const std::string url = app_update_feed_url(trimmed, feed.channel, feed.install_id);

  updater::UpdaterConfig config;
  config.current_version = std::string(update::APP_VERSION);
  config.pubkey = settings.pubkey;
  config.require_signed_version = settings.require_signed_version;
  config.executable = settings.executable;
  config.user_agent = std::string(update::USER_AGENT);
  config.limits = settings.limits;
  updater::UpdaterBuilder builder(std::move(config));
  if (auto ok = builder.endpoints({url}); !ok)
    co_return std::unexpected(fill(FEED_REFUSED_TEXT, ok.error()));
  auto built = std::move(builder).build();
  if (!built) co_return std::unexpected(fill(BUILD_FAILED_TEXT, built.error()));
  co_return std::move(*built);
}

namespace {

// Resolve, build, check: the release on offer, nullopt, or the error text.
boost::asio::awaitable<
    std::expected<std::pair<updater::Updater, std::optional<updater::Update>>, std::string>>
find_release(engine::KestovaneEngine engine, AppUpdaterSettings settings) {
  auto base = co_await resolve_cloud_base(engine);
  if (!base) co_return std::unexpected(std::move(base).error());
  auto built = co_await build_updater(std::move(settings), std::move(engine), std::move(*base));
  if (!built) co_return std::unexpected(std::move(built).error());
  auto checked = co_await built->check();
  if (!checked) co_return std::unexpected(fill(CHECK_FAILED_TEXT, checked.error()));
  // The updater is returned along with the release because an install still needs its executable
  // path.
  co_return std::make_pair(std::move(*built), std::move(*checked));
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<AppUpdateInfo>, std::string>> check_app_update(
    engine::KestovaneEngine engine, AppUpdaterSettings settings) {
  auto found = co_await find_release(std::move(engine), std::move(settings));
  if (!found) co_return std::unexpected(std::move(found).error());
  const auto& release = found->second;
  // Being up to date is a successful answer without a value, unlike a failed check, which carries
  // an error text.
  if (!release) co_return std::optional<AppUpdateInfo>{};
  AppUpdateInfo info{
      .version = release->version(), .notes = release->notes().value_or(""), .date = std::nullopt};
  if (release->date()) info.date = format_release_date(*release->date());
  co_return info;
}

boost::asio::awaitable<std::expected<void, std::string>> install_app_update(
    engine::KestovaneEngine engine, AppUpdaterSettings settings, EmitEvent emit,
    RestartApp restart) {
  // try_lock does not wait, so a second request is refused at once. The permit is a local of the
  // coroutine and stays held through check, download and restart, until the coroutine ends by
  // return, error or cancellation.
  auto running = install_lock().try_lock();
  if (!running) co_return std::unexpected(std::string(INSTALL_RUNNING_TEXT));

  // Copied out first, because settings is moved into find_release on the next line.
  auto inspect = settings.inspect_install;
  auto found = co_await find_release(std::move(engine), std::move(settings));
  if (!found) co_return std::unexpected(std::move(found).error());
  auto& [built, release] = *found;
  if (!release) co_return std::unexpected(std::string(UP_TO_DATE_TEXT));

  // Replacing a file the package manager owns would leave its database wrong (and the next
  // package upgrade would put the old version back); one this user cannot write would fail
  // half-way. Either way the package manager brings the update.
  if (inspect) {
    // The inspection may block, so it runs on the blocking pool, and the closure holds its own
    // copies of the callback and the path.
    auto check = [inspect, executable = built.executable()] { return inspect(executable); };
    const InstallCheck installed = co_await async::spawn_blocking(std::move(check));
    if (installed.owner == InstallOwner::Package)
      co_return std::unexpected(fill(PACKAGE_MANAGED_TEXT, release->version(), installed.package));
    if (installed.owner == InstallOwner::NotReplaceable)
      co_return std::unexpected(
          fill(NOT_WRITABLE_TEXT, release->version(), built.executable().string()));
  }

  // A report looks like {"chunk": 4096, "phase": "downloading", "total": null}; total becomes a
  // number only when the size of the download is known. The chunk is passed on as reported, with
  // no running sum kept here.
  auto on_chunk = [emit](std::size_t chunk, std::optional<std::uint64_t> total) {
    if (!emit) return;
    nlohmann::json payload = {{"chunk", chunk}, {"phase", "downloading"}, {"total", nullptr}};
    if (total) payload["total"] = *total;
    emit(std::string(APP_UPDATE_EVENT), std::move(payload));
  };
  auto done = co_await release->download_and_install(std::move(on_chunk), [] {});
  if (!done) co_return std::unexpected(fill(INSTALL_FAILED_TEXT, done.error()));

  if (emit) emit(std::string(APP_UPDATE_EVENT), nlohmann::json{{"phase", "installing"}});
  if (restart) {
    // If the callback comes back, the command still completes as a success.
    restart(built.executable());
    co_return std::expected<void, std::string>{};
  }
  // Without a framework to restart through, start the new file in this process's place.
  co_return std::unexpected(fill(INSTALL_FAILED_TEXT, updater::restart_into(built.executable())));
}

}  // namespace kestovane_client_lib
