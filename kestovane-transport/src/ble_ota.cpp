// The firmware upload: stop-and-wait chunks into slot 1, a check that the mouse holds exactly
// this image, the test mark, the reset, and the read-back until the mouse confirms the image.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "kestovane_base/text.hpp"
#include "kestovane_base/async_time.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_transport/ble_smp.hpp"

namespace kestovane_transport::ble {

namespace asio = boost::asio;
namespace async = kestovane_base::async;
namespace smp = kestovane_protocol::smp;
using std::unexpected;
using Slots = std::vector<ImageSlotInfo>;

namespace {

constexpr std::string_view kTarget = "kestovane_transport";

constexpr std::string_view kNotActiveText = "目标镜像尚未成为已确认的活动镜像";

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void report(const OtaProgressCallback& progress, std::string_view stage, std::uint8_t percent,
            std::string detail) {
  if (progress) progress(OtaProgress{std::string(stage), percent, std::move(detail)});
}

TransportError encode_failure(const smp::SmpError& e) {
  return TransportError::protocol(smp::to_string(e));
}

// Where one upload stands between the steps.
struct Upload {
  SmpChannel channel;
  SmpBytes image;
  SmpBytes digest;
  std::uint8_t seq = 1;
  SmpBytes slot1_hash;
};

asio::awaitable<std::expected<SmpFrame, TransportError>> send_request(const Upload& u,
                                                                      SmpBytes request) {
  return smp_send_and_recv(u.channel.peripheral, u.channel.characteristic, u.channel.stream,
                           std::move(request), u.seq);
}

// The chunks, until the mouse has stored the whole image.
asio::awaitable<std::expected<void, TransportError>> upload_chunks(std::shared_ptr<Upload> u,
                                                                   OtaProgressCallback progress) {
  const std::uint64_t size = u->image.size();
  std::uint64_t offset = 0;
  std::uint8_t stalls = 0;
  // A mouse may take the upload back, but not for ever: getting back to the furthest offset
  // may take as many replies as the whole image, plus the stalls tolerated. Without this a
  // mouse that keeps moving the offset back and forth would hold the upload without end.
  const std::uint64_t chunks = (size + kOtaChunkBytes - 1) / kOtaChunkBytes;
  std::uint64_t furthest = 0;
  std::uint64_t behind = 0;
  // The percent shown never falls, even when the mouse moves the upload back: the pages
  // promise a bar that only grows. The detail still tells the real offset.
  std::uint8_t shown = 0;
  for (;;) {
    ++u->seq;
    if (offset >= size) co_return std::expected<void, TransportError>{};
    const std::size_t from = static_cast<std::size_t>(offset);
    const std::size_t n = std::min<std::size_t>(kOtaChunkBytes, u->image.size() - from);
    auto request = smp::build_image_upload_req(u->seq, offset, size, u->digest,
                                               std::span(u->image).subspan(from, n));
    if (!request) co_return unexpected(encode_failure(request.error()));
    auto reply = co_await send_request(*u, std::move(*request));
    if (!reply) co_return unexpected(reply.error());
    auto rsp = smp::parse_upload_rsp(reply->payload);
    if (!rsp) {
      const auto* decode = rsp.error().as<smp::SmpError::CborDecode>();
      co_return unexpected(TransportError::protocol(
          "解析 SMP Upload 响应失败: " + (decode ? decode->detail : smp::to_string(rsp.error()))));
    }
    if (rsp->rc != 0)
      co_return unexpected(
          TransportError::protocol(fmt::format("设备拒绝固件分片 (rc={})", rsp->rc)));
    // Progress is judged against the offset this chunk was sent at: a mouse that took the
    // upload back and then advances a chunk per reply is making progress.
    if (rsp->off > offset) {
      stalls = 0;
    } else if (++stalls > kOtaMaxStalls) {
      co_return unexpected(TransportError::protocol(
          fmt::format("固件上传偏移停滞于 {} B（重试超过上限）", rsp->off)));
    }
    offset = std::min(rsp->off, size);  // a smaller offset moves the upload back
    if (offset > furthest) {
      furthest = offset;
      behind = 0;
    } else if (++behind > chunks + kOtaMaxStalls) {
      co_return unexpected(TransportError::protocol(
          fmt::format("固件上传偏移停滞于 {} B（重试超过上限）", rsp->off)));
    }
    shown = std::max(
        shown, static_cast<std::uint8_t>(std::min<std::uint64_t>(85, 5 + offset * 80 / size)));
    report(progress, "uploading", shown, fmt::format("上传固件至 B 槽: {}/{} B", offset, size));
  }
}

// After the upload: slot 1 must hold exactly the file's image, and be pending after the mark.
asio::awaitable<std::expected<void, TransportError>> check_and_mark(std::shared_ptr<Upload> u,
                                                                    OtaProgressCallback progress) {
  auto list = smp::build_image_list_req(u->seq);
  if (!list) co_return unexpected(encode_failure(list.error()));
  auto reply = co_await send_request(*u, std::move(*list));
  if (!reply) co_return unexpected(reply.error());
  auto state = smp::parse_image_state_rsp(reply->payload);
  if (!state)
    co_return unexpected(
        TransportError::protocol("解析镜像槽列表失败: " + smp::to_string(state.error())));
  if (state->rc != 0)
    co_return unexpected(
        TransportError::protocol(fmt::format("读取镜像槽状态失败 (rc={})", state->rc)));
  const auto slot1 = std::find_if(state->images.begin(), state->images.end(),
                                  [](const auto& s) { return s.slot == 1 && !s.hash.empty(); });
  if (slot1 == state->images.end())
    co_return unexpected(
        TransportError::protocol("上传完成后未在 B 槽检测到有效 MCUboot 镜像哈希"));
  u->slot1_hash = slot1->hash;
  if (!smp::matches_mcuboot_image(u->image, u->slot1_hash))
    co_return unexpected(TransportError::protocol("B 槽镜像哈希与选定文件不符"));

  ++u->seq;
  report(progress, "testing", 88, "标记新镜像为 Test 试运行模式（严禁直接永久确认）…");
  auto mark = smp::build_image_test_req(u->seq, u->slot1_hash);
  if (!mark) co_return unexpected(encode_failure(mark.error()));
  reply = co_await send_request(*u, std::move(*mark));
  if (!reply) co_return unexpected(reply.error());
  auto marked = smp::parse_image_state_rsp(reply->payload);
  if (!marked)
    co_return unexpected(
        TransportError::protocol("解析 Image Test 响应失败: " + smp::to_string(marked.error())));
  if (marked->rc != 0)
    co_return unexpected(
        TransportError::protocol(fmt::format("设备拒绝标记 Test 试运行 (rc={})", marked->rc)));
  const bool pending = std::any_of(
      marked->images.begin(), marked->images.end(),
      [&](const auto& s) { return s.slot == 1 && s.pending && s.hash == u->slot1_hash; });
  // Resetting now would only restart the old image.
  if (!pending)
    co_return unexpected(
        TransportError::protocol("设备未将 B 槽置为 pending 状态，已中止重启以避免空升级"));
  co_return std::expected<void, TransportError>{};
}

}  // namespace

std::expected<void, TransportError> verify_boot(const Slots& slots,
                                                std::span<const std::uint8_t> target) {
  const auto active = std::find_if(slots.begin(), slots.end(),
                                   [](const auto& s) { return s.active && !s.hash.empty(); });
  if (active == slots.end())
    return unexpected(TransportError::firmware_pending("未读到活动镜像的哈希"));
  if (same_bytes(active->hash, target)) {
    if (active->confirmed) return {};
    return unexpected(TransportError::firmware_pending(std::string(kNotActiveText)));
  }
  if (active->confirmed) {
    const auto holder = std::find_if(slots.begin(), slots.end(),
                                     [&](const auto& s) { return same_bytes(s.hash, target); });
    if (holder != slots.end() && !holder->pending)
      return unexpected(TransportError::firmware_rolled_back(
          fmt::format("设备运行此前的已确认镜像 {}", active->version)));
  }
  return unexpected(TransportError::firmware_pending(std::string(kNotActiveText)));
}

asio::awaitable<std::expected<Slots, TransportError>> verify_after_reset(
    std::string expected_id, SmpBytes target, OtaProgressCallback progress) {
  const auto deadline = async::Clock::now() + kOtaVerifyWindow;
  TransportError latest = TransportError::firmware_pending("等待设备重新上线");
  while (async::Clock::now() < deadline) {
    const auto limit = std::min(async::Clock::now() + kOtaVerifyAttempt, deadline);
    auto read = co_await async::with_deadline(limit, read_ble_image_state(expected_id));
    if (!read) {
      latest = TransportError::firmware_pending("回读设备超时");
    } else if (!*read) {
      latest = TransportError::firmware_pending(to_string(read->error()));
    } else if (!kestovane_base::text::equals_ignore_ascii_case((*read)->first, expected_id)) {
      latest = TransportError::firmware_pending("回读设备与升级设备不一致");
    } else {
      Slots& slots = (*read)->second;
      auto verdict = verify_boot(slots, target);
      if (verdict) {
        report(progress, "done", 100, "目标固件已启动并由设备确认");
        co_return std::move(slots);
      }
      if (verdict.error().kind == TransportError::Kind::FirmwareRolledBack)
        co_return unexpected(verdict.error());
      latest = verdict.error();
    }
    report(progress, "confirming", 99, to_string(latest));
    co_await async::sleep_until(std::min(async::Clock::now() + kOtaVerifyPause, deadline));
  }
  co_return unexpected(latest);
}

asio::awaitable<std::expected<Slots, TransportError>> run_ble_smp_ota(
    std::optional<std::string> preferred_address, SmpBytes image, OtaProgressCallback progress) {
  if (image.size() < kOtaMinImageBytes)
    co_return unexpected(TransportError::protocol(std::string(kOtaImageTooSmallText)));
  auto u = std::make_shared<Upload>();
  u->digest = smp::sha256_bytes(image);
  u->image = std::move(image);
  report(progress, "connecting", 2, "正在连接 Kestovane Mouse BLE SMP 服务…");

  auto channel = co_await open_smp_channel(std::move(preferred_address), kSmpScanWindowSecs);
  if (!channel) co_return unexpected(channel.error());
  u->channel = std::move(*channel);
  const std::string mouse_id = u->channel.peripheral->id();
  kestovane_base::log::info(kTarget, "firmware upload of {} bytes to {}", u->image.size(),
                            mouse_id);

  // Every failure from here on lets go of the connection before it returns.
  std::expected<void, TransportError> done;
  {
    auto probe = smp::build_image_list_req(u->seq);
    if (!probe) {
      done = unexpected(encode_failure(probe.error()));
    } else if (auto answered = co_await send_request(*u, std::move(*probe)); !answered) {
      done = unexpected(answered.error());  // the body only shows the service answers
    }
  }
  if (done) done = co_await upload_chunks(u, progress);
  if (done) done = co_await check_and_mark(u, progress);
  if (!done) {
    co_await close_smp_channel(u->channel);
    co_return unexpected(done.error());
  }

  ++u->seq;
  report(progress, "rebooting", 92, "正在重启鼠标并由 MCUboot 校验 Ed25519 签名与交换镜像…");
  if (auto reset = smp::build_os_reset_req(u->seq)) {
    // The mouse resets at once; no reply is awaited, and a write the dying link refuses
    // changes nothing.
    (void)co_await u->channel.peripheral->write(u->channel.characteristic, std::move(*reset),
                                                platform::WriteType::WithoutResponse);
  }
  co_await close_smp_channel(std::exchange(u->channel, {}));

  for (int i = 1; i <= kOtaRebootWaitSecs; ++i) {
    co_await async::sleep_for(std::chrono::seconds(1));
    report(progress, "confirming", static_cast<std::uint8_t>(92 + 7 * i / kOtaRebootWaitSecs),
           fmt::format("等待新固件启动健康检查并自动确认 ({}/33 秒)…如异常将自动回退旧版", i));
  }
  co_return co_await verify_after_reset(mouse_id, u->slot1_hash, progress);
}

}  // namespace kestovane_transport::ble
