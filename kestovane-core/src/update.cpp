/*
 * Talks to the update service over HTTP: asks for firmware, checks whether this app version is
 * still accepted, downloads firmware and sends telemetry. Replies arrive through sinks, first the
 * head and then the chunks, and a sink ends a transfer by returning an error, so callers compare
 * stage and text to tell a deliberate stop from a failure. A download keeps its state in one
 * shared Download, writes to a partial file and takes the target name only after the digest and
 * size checks. File work outside the sinks runs in blocking tasks. Failures come back as texts for
 * display, except in telemetry, where the caller is not told.
 */
#include "kestovane_core/update.hpp"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "kestovane_base/async.hpp"
#include "kestovane_base/digest.hpp"
#include "kestovane_base/files.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_platform/known_folders.hpp"

namespace kestovane_core::update {
namespace {

namespace async = kestovane_base::async;
namespace digest = kestovane_base::digest;
namespace http = kestovane_base::http;
namespace json = kestovane_base::json;
namespace klog = kestovane_base::log;
namespace text = kestovane_base::text;
namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view kLogTarget = "kestovane_core::update";

// resolve_cloud_base takes any address containing PLACEHOLDER_DOMAIN as not configured, so a
// former default without that domain would pass for a real service address.
static_assert(config::FORMER_DEFAULT_CLOUD_BASE_URL.find(PLACEHOLDER_DOMAIN) !=
                  std::string_view::npos,
              "the placeholder domain is the one the settings load upgrades away from");

// Compares explicit ranges, so the locale has no influence. Bytes from 0x80 up do not match: both
// URL encoders escape them and safe_file_name drops them.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Writes one byte as three characters with upper-case digits: a space, 0x20, becomes %20. The
// unsigned parameter keeps both table indexes within 0 to 15.
void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

bool is_blank(std::string_view value) {
  return text::trim_white_space(value).empty();
}

// An error reply's body as it may appear inside a text: invalid UTF-8 replaced, then cut.
std::string quoted_body(std::string_view body) {
  // Replacing can change the length in bytes, so the cut has to come last for the limit to hold.
  return truncate(text::from_code_points(text::to_code_points(body)), ERROR_BODY_LIMIT);
}

// Accepts a plain decimal number with white space around it: " 42 " gives 42. An empty value, a
// sign, trailing text or a number beyond 64 bits gives nullopt, which callers treat like a missing
// header.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  value = text::trim_white_space(value);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // from_chars reports success once it has read some digits, so "12abc" is turned down only by
  // comparing `end` with the end of the text.
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
  return n;
}

http::Request json_post(std::string url, const Json& body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::dump_compact(body);
  return request;
}

http::Request get(std::string url) {
  http::Request request;
  request.url = std::move(url);
  return request;
}

// A reply of the service as far as it was read: its status and body.
struct Reply {
  // Stays 0 until the head arrives; on_chunk relies on on_head having set it.
  long status = 0;
  std::string body;
};

// An error reply (400 and up) is only quoted, cut to ERROR_BODY_LIMIT bytes after invalid
// UTF-8 is replaced: this much of it always gives that much text.
constexpr std::size_t kErrorBodyRead = 4 * ERROR_BODY_LIMIT;
// Not errors: the sinks' ways of ending a transfer early.
constexpr std::string_view kErrorBodyEnough = "enough of the error reply";
// Both texts also serve as markers that refused_with compares, so neither may equal a text that a
// sink returns for a real refusal.
constexpr std::string_view kDroppedUnread = "reply dropped unread";

// Built in one place because check_firmware recognises this failure by comparing the whole text.
std::string reply_too_large_text() {
  return fmt::format("更新服务响应过大：超过 {} B 上限", MAX_REPLY_BYTES);
}

// Keeps at most MAX_REPLY_BYTES of a reply, counted as decoded; an announced unencoded length
// past it is refused at the head.
http::BodySink reply_sink(std::shared_ptr<Reply> reply) {
  // Both callbacks hold the shared pointer, so the reply lives at least as long as the sink does.
  http::BodySink sink;
  sink.on_head = [reply](const http::Response& head) -> std::expected<void, std::string> {
    // Stored before any return, since on_chunk chooses between quoting an error and collecting a
    // body by this status.
    reply->status = head.status;
    // An error reply is cut short by on_chunk instead of being refused for its length. With a
    // Content-Encoding, the announced length counts encoded bytes and cannot be held against a cap
    // on decoded ones.
    if (head.status >= 400 || head.header("Content-Encoding")) return {};
    if (auto length = head.header("Content-Length"))
      if (auto n = parse_length(*length); n && *n > MAX_REPLY_BYTES)
        return std::unexpected(reply_too_large_text());
    // A missing, unreadable or too small length also gets here; on_chunk counts the real bytes in
    // any case.
    return {};
  };
  sink.on_chunk = [reply](std::string_view chunk) -> std::expected<void, std::string> {
    std::string& body = reply->body;
    if (reply->status >= 400) {
      // The body is still below kErrorBodyRead here, because reaching it ends the transfer, so the
      // subtraction cannot wrap. With 10 bytes of room left, a 25-byte chunk contributes its first
      // 10.
      body.append(chunk.substr(0, kErrorBodyRead - body.size()));
      if (body.size() >= kErrorBodyRead) return std::unexpected(std::string(kErrorBodyEnough));
      return {};
    }
    // Compares with the room left instead of adding sizes, so nothing can overflow. A chunk that
    // fills the room exactly is still accepted.
    if (chunk.size() > MAX_REPLY_BYTES - body.size())
      return std::unexpected(reply_too_large_text());
    body.append(chunk);
    return {};
  };
  return sink;
}

// Both stage and text must match, so a transport failure does not count as a deliberate stop even
// if its message were the same.
bool refused_with(const http::StreamError& error, std::string_view text) {
  return error.stage == http::StreamError::Stage::refused && error.message == text;
}

// The exchange and its reply within the cap, or the failure: the HTTP library's text, or the
// too-large text.
boost::asio::awaitable<std::expected<Reply, std::string>> read_reply(const http::Client& client,
                                                                     http::Request request) {
  // Shared because the sink is moved into the client while this coroutine still needs the reply
  // after the transfer.
  auto reply = std::make_shared<Reply>();
  // Named, not temporaries inside the co_await: GCC 12 mishandles the lifetime of those.
  http::BodySink sink = reply_sink(reply);
  auto streamed = co_await client.send_streaming(std::move(request), std::move(sink));
  // Stopping after enough of an error reply counts as success here: the caller gets the status and
  // the shortened body and judges them itself.
  if (!streamed && !refused_with(streamed.error(), kErrorBodyEnough))
    co_return std::unexpected(std::move(streamed.error().message));
  co_return std::move(*reply);
}

// Sends the request and ends the exchange as soon as the reply's head is in; the failure of
// the exchange before then.
boost::asio::awaitable<std::expected<void, std::string>> send_unread(const http::Client& client,
                                                                     http::Request request) {
  http::BodySink sink;
  // Refuses the head whatever its status, so an HTTP 500 counts as sent just as a 200 does.
  // on_chunk stays unset because no reply gets past this point.
  sink.on_head = [](const http::Response&) -> std::expected<void, std::string> {
    return std::unexpected(std::string(kDroppedUnread));
  };
  auto streamed = co_await client.send_streaming(std::move(request), std::move(sink));
  if (!streamed && !refused_with(streamed.error(), kDroppedUnread))
    co_return std::unexpected(std::move(streamed.error().message));
  co_return std::expected<void, std::string>{};
}

// What one download shares between its sink, which runs on the transfer's thread, and the
// coroutine that finishes it after the transfer ended.
struct Download {
  FirmwareArtifact artifact;
  fs::path target;
  fs::path partial;
  UpdateClient::DownloadProgress progress;
  // The most bytes the sink accepts: the declared artifact size or, when that is 0, the cap from
  // the client's options.
  std::uint64_t limit = 0;
  // Used for progress only, not for any check, and kept above 0 so that it can serve as a divisor.
  std::uint64_t total = 1;
  // Bytes written to the file so far; it does not exceed `limit`, which the subtraction in
  // on_chunk depends on.
  std::uint64_t received = 0;
  digest::Hasher hasher{digest::Algorithm::sha256};
  // Empty until a successful head has been accepted, so the failure path has to test it before
  // use.
  std::optional<config::StagedFile> file;
  bool discard_partial = false;
};

// With a declared size, `limit` equals that size, so the first text shows the same number twice:
// 1000 expected, more than 1000 received.
std::string over_long_text(const Download& d) {
  if (d.artifact.size != 0)
    return fmt::format("固件大小不符：期望 {} B，实际超过 {} B，已丢弃文件", d.artifact.size,
                       d.limit);
  return fmt::format("固件文件过大：超过 {} B 上限，已丢弃文件", d.limit);
}

http::BodySink download_sink(std::shared_ptr<Download> d) {
  http::BodySink sink;
  sink.on_head = [d](const http::Response& head) -> std::expected<void, std::string> {
    // Checked before the file is created, so the body of an error page does not reach the disk.
    if (!head.is_success())
      return std::unexpected(fmt::format("下载固件失败: HTTP {}", head.status));
    std::optional<std::uint64_t> declared;
    if (auto length = head.header("Content-Length")) declared = parse_length(*length);
    // Prefers the announced length, then the artifact's size, then 1. In that last case
    // download_percent gives its top value from the first byte on.
    d->total = declared.value_or(d->artifact.size);
    if (d->total == 0) d->total = 1;
    auto file = config::StagedFile::create(d->partial);
    if (!file) return std::unexpected("创建临时文件失败: " + file.error().message());
    d->file = std::move(*file);
    return {};
  };
  sink.on_chunk = [d](std::string_view chunk) -> std::expected<void, std::string> {
    // Checked before anything is kept, so the file never holds more than the limit.
    if (chunk.size() > d->limit - d->received) {
      // With a limit of 1000 and 900 bytes received, a chunk of 100 passes and one of 101 ends
      // here. The flag makes download_verified delete the file instead of only closing it.
      d->discard_partial = true;
      return std::unexpected(over_long_text(*d));
    }
    // Hashing the chunks in the order they are written spares settle from reading the file again.
    // If the write below fails, the transfer ends and the digest is not used.
    d->hasher.update(chunk);
    if (auto written = d->file->write(chunk); !written)
      return std::unexpected("写入固件失败: " + written.error().message());
    d->received += chunk.size();
    // Runs inside the transfer, so a slow callback holds up the download.
    if (d->progress) d->progress(d->received, d->total);
    return {};
  };
  return sink;
}

// The checks after the last byte: flushed, digest, size, then the rename into place.
std::expected<fs::path, std::string> settle(Download& d) {
  auto fail_discarding = [&](std::string message) -> std::expected<fs::path, std::string> {
    d.file->discard();
    return std::unexpected(std::move(message));
  };
  // The digest covers the bytes received, not those on disk, so a failed flush has to be caught
  // separately and before the rename.
  if (auto flushed = d.file->finish(); !flushed)
    return std::unexpected("写入固件失败: " + flushed.error().message());
  const std::string actual = d.hasher.finish_hex();
  // The expected digest may be in upper case or have white space around it. An empty one cannot
  // match, so an artifact without a digest is refused.
  if (!text::equals_ignore_ascii_case(text::trim_white_space(d.artifact.sha256), actual))
    return fail_discarding(fmt::format("固件校验失败：期望 SHA-256 {}，实际 {}，已丢弃文件",
                                       d.artifact.sha256, actual));
  // Longer bodies were already stopped by the sink, so this finds only shorter ones. As the digest
  // is compared first, it applies when the content matches but the declared size is too high.
  if (d.artifact.size != 0 && d.artifact.size != d.received)
    return fail_discarding(
        fmt::format("固件大小不符：期望 {} B，实际 {} B，已丢弃文件", d.artifact.size, d.received));
  // Comes last so that the target name is given only to a file that passed both checks.
  if (auto saved = d.file->commit(d.target); !saved)
    return fail_discarding("保存固件失败: " + saved.error().message());
  return d.target;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

std::expected<FirmwareArtifact, std::string> FirmwareArtifact::from_json(json::ValueRef v) {
  auto obj = json::ObjectReader::open(v, "struct FirmwareArtifact");
  if (!obj) return std::unexpected(obj.error());
  FirmwareArtifact a;
  KV_TRY(a.filename, obj->required<std::string>("filename"));
  // The value 0 is accepted and means that no size was declared: the download then uses
  // undeclared_firmware_cap and settle skips its size check.
  KV_TRY(a.size, obj->required<std::uint64_t>("size"));
  KV_TRY(a.sha256, obj->required<std::string>("sha256"));
  KV_TRY(a.url, obj->required<std::string>("url"));
  return a;
}

Json FirmwareArtifact::to_json() const {
  Json out = Json::object();
  out["filename"] = filename;
  out["size"] = size;
  out["sha256"] = sha256;
  out["url"] = url;
  return out;
}

// The version, minimum version and artifact go through `required` although their types can be
// empty; the flags and texts have defaults instead.
std::expected<FirmwareCheckResponse, std::string> FirmwareCheckResponse::from_json(
    json::ValueRef v) {
  auto obj = json::ObjectReader::open(v, "struct FirmwareCheckResponse");
  if (!obj) return std::unexpected(obj.error());
  FirmwareCheckResponse r;
  KV_TRY(r.update_available, obj->optional_or<bool>("update_available", false));
  KV_TRY(r.version, obj->required<std::optional<std::string>>("version"));
  KV_TRY(r.force, obj->optional_or<bool>("force", false));
  KV_TRY(r.min_from_version, obj->required<std::optional<std::string>>("min_from_version"));
  KV_TRY(r.blocked, obj->optional_or<bool>("blocked", false));
  KV_TRY(r.revoked_current, obj->optional_or<bool>("revoked_current", false));
  KV_TRY(r.notes, obj->optional_or<std::string>("notes", {}));
  KV_TRY(r.message, obj->optional_or<std::string>("message", {}));
  KV_TRY(r.artifact, obj->required<std::optional<FirmwareArtifact>>("artifact"));
  return r;
}

// Moves the texts and the artifact out, so the response must not be used afterwards. Product and
// current version come from the caller because the reply has no such fields.
FirmwareUpdateInfo FirmwareCheckResponse::into_info(std::string product,
                                                    std::optional<std::string> current) && {
  return FirmwareUpdateInfo{
      .product = std::move(product),
      .current_version = std::move(current),
      .update_available = update_available,
      .version = std::move(version),
      .force = force,
      .min_from_version = std::move(min_from_version),
      .blocked = blocked,
      .revoked_current = revoked_current,
      .notes = std::move(notes),
      .message = std::move(message),
      .artifact = std::move(artifact),
  };
}

std::expected<Policy, std::string> Policy::from_json(json::ValueRef v) {
  auto obj = json::ObjectReader::open(v, "struct Policy");
  if (!obj) return std::unexpected(obj.error());
  Policy p;
  KV_TRY(p.update_required, obj->required<bool>("update_required"));
  // Needed only for the message shown when an update is required, so a policy without it is still
  // readable.
  KV_TRY(p.min_supported, obj->optional_or<std::string>("min_supported", {}));
  return p;
}

Json OtaReport::to_json() const {
  Json out = Json::object();
  out["install_id"] = install_id;
  out["product"] = product;
  out["from_version"] = from_version;
  out["to_version"] = to_version;
  out["result"] = result;
  out["error"] = error;
  out["duration_ms"] = duration_ms;
  return out;
}

Json install_report_body(std::string_view install_id) {
  Json out = Json::object();
  out["install_id"] = std::string(install_id);
  out["app_version"] = std::string(APP_VERSION);
  out["os"] = std::string(APP_OS);
  out["arch"] = std::string(APP_ARCH);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The gate and the client

std::expected<std::string, std::string> resolve_cloud_base(std::string_view cloud_base_url) {
  // The domain is searched for anywhere in the address, so a subdomain or path added to the
  // placeholder does not make it count as configured.
  if (is_blank(cloud_base_url) || cloud_base_url.find(PLACEHOLDER_DOMAIN) != std::string_view::npos)
    return std::unexpected(std::string(NOT_CONFIGURED_TEXT));
  while (cloud_base_url.ends_with('/')) cloud_base_url.remove_suffix(1);
  return std::string(cloud_base_url);
}

// Any obstacle gives nullopt without a reason: telemetry switched off, a blank install id, an
// address that is not configured or one that `create` turns down.
std::optional<UpdateClient> telemetry_client(const config::AppConfig& settings,
                                             UpdateClientOptions options) {
  if (!settings.telemetry_enabled || is_blank(settings.install_id)) return std::nullopt;
  auto base = resolve_cloud_base(settings.cloud_base_url);
  if (!base) return std::nullopt;
  auto client = UpdateClient::create(*base, options);
  if (!client) return std::nullopt;
  return std::move(*client);
}

// The HTTP client gets no body limit because reply_sink and download_sink count bytes themselves,
// each with its own limit. The timeout covers whole exchanges, firmware downloads included. `base`
// must not end in a slash, since the paths appended to it start with one.
UpdateClient::UpdateClient(std::string base, UpdateClientOptions options)
    : base_(std::move(base)),
      options_(options),
      http_(http::ClientOptions{.connect_timeout = std::nullopt,
                                .total_timeout = options.timeout,
                                .user_agent = std::string(USER_AGENT),
                                .follow_redirects = true,
                                .low_speed = std::nullopt,
                                .max_body_bytes = std::nullopt}) {}

std::expected<UpdateClient, std::string> UpdateClient::create(std::string_view base_url,
                                                              UpdateClientOptions options) {
  // Trimmed before the slashes are removed, because a trailing space would hide them: "host/ "
  // becomes "host".
  std::string_view base = text::trim_white_space(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  // An address made only of slashes ends up here too.
  if (base.empty())
    return std::unexpected(std::string("更新服务地址为空，请在设置中填写云服务地址"));
  // The comparison is case-sensitive, so a scheme in capitals is refused.
  if (!base.starts_with("http://") && !base.starts_with("https://"))
    return std::unexpected(fmt::format("更新服务地址必须以 http:// 或 https:// 开头: {}", base));
  return UpdateClient(std::string(base), options);
}

// Product and channel are sent even when blank, the other three only when they hold text. Product
// "m1", channel "beta" and current "1.2" give "?product=m1&channel=beta&current=1.2". The pairs
// only view the arguments, which outlive the loop.
std::string UpdateClient::check_url(std::string_view product, std::string_view channel,
                                    const std::optional<std::string>& current,
                                    const std::optional<std::string>& hw_rev,
                                    std::string_view install_id) const {
  std::vector<std::pair<std::string_view, std::string_view>> pairs{{"product", product},
                                                                   {"channel", channel}};
  if (current && !is_blank(*current)) pairs.emplace_back("current", *current);
  if (hw_rev && !is_blank(*hw_rev)) pairs.emplace_back("hw_rev", *hw_rev);
  if (!is_blank(install_id)) pairs.emplace_back("install_id", install_id);
  std::string url = base_ + "/v1/firmware/check";
  char separator = '?';
  for (const auto& [key, value] : pairs) {
    url += separator;
    url += key;
    url += '=';
    // Without escaping, an "&" in a value would start a new parameter. The keys are literals that
    // need none.
    url += urlencode(value);
    separator = '&';
  }
  return url;
}

// Uses form encoding, unlike check_url: a space in the channel becomes "+" here and "%20" there.
std::string UpdateClient::policy_url(std::string_view channel) const {
  return base_ + "/v1/app/policy?current=" + form_urlencode(APP_VERSION) +
         "&channel=" + form_urlencode(channel);
}

boost::asio::awaitable<std::expected<FirmwareCheckResponse, std::string>>
UpdateClient::check_firmware(std::string product, std::string channel,
                             std::optional<std::string> current, std::optional<std::string> hw_rev,
                             std::string install_id) const {
  http::Request request = get(check_url(product, channel, current, hw_rev, install_id));
  auto response = co_await read_reply(http_, std::move(request));
  // The service did answer in this case, so the text goes out as it is, without the prefix about a
  // failed connection.
  if (!response && response.error() == reply_too_large_text())
    co_return std::unexpected(std::move(response).error());
  if (!response) co_return std::unexpected("连接更新服务失败: " + response.error());
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(
        fmt::format("更新服务返回 HTTP {}: {}", response->status, quoted_body(response->body)));
  auto reply = json::read_text<FirmwareCheckResponse>(response->body);
  if (!reply) co_return std::unexpected("解析更新服务响应失败: " + reply.error());
  co_return std::move(*reply);
}

// Succeeds only when a policy was read and asks for no update. Being unable to fetch or read the
// policy is an error as well, so an unreachable service does not count as approval.
boost::asio::awaitable<std::expected<void, std::string>> UpdateClient::require_supported_app(
    std::string channel) const {
  const std::string url = policy_url(channel);
  http::Request request = get(url);
  auto response = co_await read_reply(http_, std::move(request));
  if (!response) co_return std::unexpected("无法获取更新服务的客户端版本要求：" + response.error());
  // Other statuses outside 2xx are not caught here; their body goes to the policy reader and fails
  // there unless it holds a policy.
  if (response->status >= 400 && response->status <= 599)
    co_return std::unexpected(
        fmt::format("无法获取更新服务的客户端版本要求：GET {} failed: HTTP {}", url,
                    http::status_text(response->status)));
  auto policy = json::read_text<Policy>(response->body);
  if (!policy) co_return std::unexpected("无法读取客户端版本要求：" + policy.error());
  if (policy->update_required)
    co_return std::unexpected(
        fmt::format("请先将桌面客户端更新至 {} 或更高版本，再更新鼠标固件", policy->min_supported));
  co_return std::expected<void, std::string>{};
}

// A failure goes to the debug log and no further, so the caller cannot tell whether the report
// arrived.
boost::asio::awaitable<void> UpdateClient::report_ota(OtaReport report) const {
  http::Request request = json_post(base_ + "/v1/telemetry/ota", report.to_json());
  auto sent = co_await send_unread(http_, std::move(request));
  if (!sent) klog::debug(kLogTarget, "ota telemetry failed: {}", sent.error());
}

boost::asio::awaitable<void> UpdateClient::report_install(std::string install_id) const {
  http::Request request =
      json_post(base_ + "/v1/telemetry/install", install_report_body(install_id));
  (void)co_await send_unread(http_, std::move(request));
}

boost::asio::awaitable<std::expected<fs::path, std::string>> UpdateClient::download_verified(
    FirmwareArtifact artifact, fs::path target, DownloadProgress progress) const {
  auto d = std::make_shared<Download>();
  // Has to read the size before the artifact is moved on the next line; likewise partial_path
  // needs `target` before that is moved.
  d->limit = artifact.size != 0 ? artifact.size : options_.undeclared_firmware_cap;
  d->artifact = std::move(artifact);
  d->partial = partial_path(target);
  d->target = std::move(target);
  d->progress = std::move(progress);

  // File system calls can block, so they run outside the coroutine's executor. The captured
  // pointer keeps the state alive meanwhile.
  auto prepare = [d]() -> std::expected<void, std::string> {
    std::error_code ec;
    if (d->target.has_parent_path())
      if (auto made = kestovane_base::files::create_private_directories(d->target.parent_path());
          !made)
        return std::unexpected("创建下载目录失败: " + made.error().message());
    fs::remove(d->partial, ec);  // a left-over of an earlier attempt is never resumed
    return {};
  };
  auto prepared = co_await async::spawn_blocking(std::move(prepare));
  if (!prepared) co_return std::unexpected(std::move(prepared).error());

  // Named, not temporaries inside the co_await: GCC 12 mishandles the lifetime of those.
  http::Request request = get(d->artifact.url);
  // From here until the transfer ends, the state belongs to the sink; the coroutine touches it
  // again only after the co_await.
  http::BodySink sink = download_sink(d);
  auto streamed = co_await http_.send_streaming(std::move(request), std::move(sink));
  if (!streamed) {
    std::string message;
    switch (streamed.error().stage) {
      case http::StreamError::Stage::no_response:
        message = "下载固件失败: " + streamed.error().message;
        break;
      case http::StreamError::Stage::body:
        message = "下载中断: " + streamed.error().message;
        break;
      case http::StreamError::Stage::refused:
        // This text was written by download_sink and is already complete, so it gets no prefix.
        message = streamed.error().message;
        break;
    }
    // Only an over-long body takes the partial file with it; after a cut transfer the next
    // attempt clears it.
    auto close = [d] {
      // There is no file when the exchange failed before a head was accepted or when creating it
      // failed.
      if (d->file && d->discard_partial) d->file->discard();
      d->file.reset();
    };
    co_await async::spawn_blocking(std::move(close));
    co_return std::unexpected(std::move(message));
  }
  // settle works on a reference, and the captured pointer keeps the object behind it alive on the
  // other thread.
  auto finish = [d] { return settle(*d); };
  co_return co_await async::spawn_blocking(std::move(finish));
}

// ---------------------------------------------------------------------------------------------
// Helpers

fs::path updates_dir() {
  if (auto dirs = kestovane_platform::known_folders::project_dirs())
    return dirs->data_dir / "updates";
  // Without known project folders the path is relative and so depends on the working directory.
  return "updates";
}

// Reduces a name to one path component: "a\b/ fw v1.bin " becomes "fwv1.bin". Characters outside
// the permitted ASCII set are dropped, not replaced, so different names can give the same result.
std::string safe_file_name(std::string_view name) {
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  name = text::trim_white_space(name);
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_') out += ch;
  }
  const auto first = out.find_first_not_of('.');
  // Nothing or only dots remained, as with "..", which would otherwise name a folder.
  if (first == std::string::npos) return "firmware.bin";
  // Cuts dots at both ends: in "..fw.bin." the first kept index is 2 and the last 7, giving the 6
  // characters "fw.bin". A non-dot exists here, so the second search cannot fail.
  out = out.substr(first, out.find_last_not_of('.') - first + 1);
  return out;
}

// Turns "fw.bin" into "fw.partial" in the same folder, so the final rename does not cross file
// systems.
fs::path partial_path(const fs::path& target) {
  fs::path partial = target;
  partial.replace_extension("partial");
  return partial;
}

// The limit counts bytes, but the cut falls between characters, so the result can be shorter than
// the limit.
std::string truncate(std::string_view value, std::size_t limit) {
  return std::string(text::truncate_at_char_boundary(value, limit));
}

// Works byte by byte, so a character outside ASCII gives one escape per UTF-8 byte: "a b/é"
// becomes "a%20b%2F%C3%A9".
std::string urlencode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += ch;
    else
      append_escape(out, c);
  }
  return out;
}

// Differs from urlencode in three characters: a space becomes "+", "*" stays and "~" is escaped,
// so "a b~" gives "a+b%7E".
std::string form_urlencode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += ch;
    else if (c == ' ')
      out += '+';
    else
      append_escape(out, c);
  }
  return out;
}

// Maps a download onto the range 10 to 50 of a larger progress scale, rounding down: 1 of 3 bytes
// gives p = 33, then 10 + 330 / 25 = 23.
std::uint8_t download_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) total = 1;
  // Wide enough that received x 100 cannot overflow.
  __extension__ using Wide = unsigned __int128;
  // Receiving more than the total counts as 100, which keeps the result at 50 or below.
  const auto p = received >= total ? std::uint64_t{100}
                                   : static_cast<std::uint64_t>(Wide{received} * 100 / total);
  return static_cast<std::uint8_t>(10 + p * 10 / 25);
}

// Takes the settings by value so that they stay valid in the coroutine while it is suspended.
boost::asio::awaitable<void> send_install_report(config::AppConfig settings,
                                                 UpdateClientOptions options) {
  auto client = telemetry_client(settings, options);
  if (!client) co_return;
  co_await client->report_install(settings.install_id);
}

}  // namespace kestovane_core::update
