// The simulated mouse's MCUmgr image-management server and MCUboot slot model.
//
// The server's state lives behind its own mutex, never held across a co_await or while
// notifying. Replies go out from the write hook itself, or, with a round-trip delay, from a
// small task on the writer's runtime.

#include "kestovane_platform/ble_sim_smp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "kestovane_base/async_runtime.hpp"
#include "kestovane_base/async_time.hpp"
#include "kestovane_base/digest.hpp"
#include "kestovane_base/log.hpp"

namespace kestovane_platform::ble::sim {

namespace async = kestovane_base::async;
namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kSmpLogTarget = "kestovane_platform::ble";
constexpr std::uint32_t kMagic = 0x96F3B83D;
constexpr std::size_t kHeaderBytes = 8;
// MCUmgr's result codes the mouse uses.
constexpr std::int32_t kRcInvalid = 3;
constexpr std::int32_t kRcNotSupported = 8;
constexpr std::string_view kUnreachable = "The device is unreachable";

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
void put_le16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// "major.minor.revision", with ".build" when the build number is set, as MCUmgr writes it.
std::string image_version(const Bytes& image) {
  if (mcuboot_image_hash(image).empty()) return "";
  const std::uint32_t build = le32(image, 24);
  std::string v = fmt::format("{}.{}.{}", image[20], image[21], le16(image, 22));
  if (build != 0) v += fmt::format(".{}", build);
  return v;
}

// Puts the 8-byte SMP header before the CBOR body. Its 16-bit fields are big-endian, unlike the
// little-endian image header, and the length counts the body alone: a 300-byte body is written as
// 0x01 0x2C.
Bytes frame(std::uint8_t op, std::uint16_t group, std::uint8_t seq, std::uint8_t id,
            const ordered_json& body) {
  const Bytes cbor = ordered_json::to_cbor(body);
  Bytes out{op,
            0,
            static_cast<std::uint8_t>(cbor.size() >> 8),
            static_cast<std::uint8_t>(cbor.size() & 0xFF),
            static_cast<std::uint8_t>(group >> 8),
            static_cast<std::uint8_t>(group & 0xFF),
            seq,
            id};
  out.insert(out.end(), cbor.begin(), cbor.end());
  return out;
}

ordered_json slot_json(const SimImageSlot& s) {
  ordered_json j;
  j["slot"] = s.slot;
  j["version"] = s.version;
  if (!s.hash.empty()) j["hash"] = ordered_json::binary(s.hash);
  j["bootable"] = s.bootable;
  j["pending"] = s.pending;
  j["confirmed"] = s.confirmed;
  j["active"] = s.active;
  j["permanent"] = false;
  return j;
}

}  // namespace

// Shared by the server object, the write hook and, weakly, the boot task. Methods ending in
// _locked expect the caller to hold `m` and must not take it themselves: std::mutex is not
// recursive.
struct SimSmpServer::State : std::enable_shared_from_this<SimSmpServer::State> {
  // `primary` reads `cfg`, as `c` has been moved from by then; this works because `cfg` is
  // declared, and so initialised, first.
  explicit State(SmpServerConfig c) : cfg(std::move(c)), primary(cfg.running) {}

  mutable std::mutex m;
  SmpServerConfig cfg;
  SimImageSlot primary;
  std::optional<SimImageSlot> secondary;
  // Not cleared when an upload finishes or the slots swap, only by the next first chunk, so
  // slot1_image() can still return the bytes after the boot.
  Bytes upload;                  // slot 1's bytes as they arrive
  std::uint64_t upload_len = 0;  // 0: no upload in progress
  bool booting = false;
  std::size_t resets = 0;
  std::vector<std::string> log;
  std::vector<Bytes> raw;

  // What one request leads to, worked out under the lock and carried out after it.
  struct Outcome {
    std::optional<Bytes> reply;
    bool drop_link = false;
    bool reset = false;
  };

  ordered_json image_state_locked() const {
    ordered_json images = ordered_json::array();
    images.push_back(slot_json(primary));
    if (secondary) images.push_back(slot_json(*secondary));
    return ordered_json{{"images", std::move(images)}, {"splitStatus", 0}};
  }

  // Records the request, decodes its header and picks a handler by group, id and op. Nothing is
  // sent from here; on_request acts on the returned Outcome. A request shorter than the header is
  // kept in `raw` but gets no log entry and no reply.
  Outcome handle_locked(std::span<const std::uint8_t> request) {
    raw.emplace_back(request.begin(), request.end());
    Outcome out;
    if (request.size() < kHeaderBytes) return out;
    const std::uint8_t op = request[0] & 7;
    const auto group = static_cast<std::uint16_t>((request[4] << 8) | request[5]);
    const std::uint8_t seq = request[6];
    const std::uint8_t id = request[7];
    log.push_back(fmt::format("{}/{} {} {}", group, id, op, seq));

    ordered_json body;
    try {
      body = ordered_json::from_cbor(request.subspan(kHeaderBytes));
    } catch (const std::exception&) {
      // An unreadable or missing body counts as an empty object: requests that need no fields
      // still work, and the handlers that do need some answer kRcInvalid.
      body = ordered_json::object();
    }
    auto reply = [&](ordered_json rsp) {
      return frame(static_cast<std::uint8_t>(op + 1), group, seq, id, rsp);
    };
    auto rc = [&](std::int32_t code) { return reply(ordered_json{{"rc", code}}); };

    if (group == 1 && id == 0 && op == 0) {
      if (cfg.faults.refuse_image_list) {
        out.reply = rc(*cfg.faults.refuse_image_list);
      } else {
        out.reply = reply(image_state_locked());
      }
    } else if (group == 1 && id == 0 && op == 2) {
      out.reply = test_mark_locked(body, reply, rc);
    } else if (group == 1 && id == 1 && op == 2) {
      out = upload_locked(body, reply, rc);
    } else if (group == 0 && id == 5 && op == 2) {
      out.reply = reply(ordered_json::object());
      out.reset = true;
    } else {
      out.reply = rc(kRcNotSupported);
    }
    // Only the reply is withheld: a mark, a stored chunk or a reset has taken effect by now.
    if (cfg.faults.silent) out.reply.reset();
    return out;
  }

  template <class Reply, class Rc>
  Bytes test_mark_locked(const ordered_json& body, Reply& reply, Rc& rc) {
    if (!body.is_object() || !body.contains("hash") || !body["hash"].is_binary())
      return rc(kRcInvalid);
    const Bytes hash = body["hash"].get_binary();
    const bool confirm = body.value("confirm", false);
    if (!cfg.faults.ignore_test_mark) {
      // A test mark looks at slot 1 first, so it wins when both slots hold the same image. A
      // confirm request is matched against slot 0 alone; naming only slot 1's hash with it ends in
      // kRcInvalid.
      if (secondary && secondary->hash == hash && !confirm) {
        secondary->pending = true;
      } else if (primary.hash == hash) {
        if (confirm) primary.confirmed = true;
      } else {
        return rc(kRcInvalid);
      }
    }
    return reply(image_state_locked());
  }

  // Takes chunks strictly in order. With `len` 1000, a chunk of 400 at offset 0 is answered with
  // off 400; one sent at 300 next is ignored and answered with 400 again, so the client knows
  // where to go on.
  template <class Reply, class Rc>
  Outcome upload_locked(const ordered_json& body, Reply& reply, Rc& rc) {
    Outcome out;
    if (!body.is_object() || !body.contains("off") || !body["off"].is_number_unsigned() ||
        !body.contains("data") || !body["data"].is_binary()) {
      out.reply = rc(kRcInvalid);
      return out;
    }
    if (cfg.faults.refuse_chunks) {
      out.reply = rc(*cfg.faults.refuse_chunks);
      return out;
    }
    const auto off = body["off"].get<std::uint64_t>();
    const Bytes& data = body["data"].get_binary();
    if (off == 0) {
      if (!body.contains("len") || !body["len"].is_number_unsigned()) {
        out.reply = rc(kRcInvalid);
        return out;
      }
      // A first chunk starts the upload over: slot 1 is being overwritten.
      upload_len = body["len"].get<std::uint64_t>();
      upload.clear();
      secondary.reset();
    }
    if (upload_len == 0) {
      out.reply = rc(kRcInvalid);
      return out;
    }
    if (off == upload.size()) {
      if (upload.size() + data.size() > upload_len) {
        out.reply = rc(kRcInvalid);
        return out;
      }
      upload.insert(upload.end(), data.begin(), data.end());
      // Zeroes `upload_len` but keeps `upload`, so the offset reported for the last chunk is still
      // the full length.
      if (upload.size() == upload_len) finish_upload_locked();
      // Reaching the threshold is enough: at 1000, a chunk taking the upload from 800 to 1200
      // triggers it. The chunk is kept but gets no reply, and clearing the fault lets a resumed
      // upload through.
      if (cfg.faults.drop_link_at && upload.size() >= *cfg.faults.drop_link_at) {
        cfg.faults.drop_link_at.reset();
        out.drop_link = true;
        return out;
      }
    }
    // Any other offset is not taken; the reply says where the mouse stands.
    std::uint64_t reported = upload.size();
    if (cfg.faults.report_offset) reported = cfg.faults.report_offset(reported);
    out.reply = reply(ordered_json{{"rc", 0}, {"off", reported}});
    return out;
  }

  void finish_upload_locked() {
    SimImageSlot s;
    s.slot = 1;
    s.hash = mcuboot_image_hash(upload);
    s.version = image_version(upload);
    s.bootable = !s.hash.empty();
    if (cfg.faults.wrong_slot1_hash && !s.hash.empty()) s.hash[0] ^= 0xFF;
    secondary = std::move(s);
    upload_len = 0;
  }

  // The boot loader at work after a reset: a pending slot 1 is swapped in for a test boot, or
  // the test boot fails and the previous image stays.
  void boot_locked() {
    booting = false;
    if (!secondary || !secondary->pending) return;
    SimImageSlot fresh = *secondary;
    SimImageSlot old = primary;
    fresh.pending = false;
    if (cfg.outcome == BootOutcome::RollBack) {
      // `pending` is already cleared in the copy, so the next reset does not try the refused image
      // again.
      secondary = fresh;
      secondary->confirmed = false;
      return;
    }
    fresh.slot = 0;
    fresh.active = true;
    // A positive delay leaves the new image unconfirmed here; boot() confirms it later through
    // self_confirm_locked.
    fresh.confirmed = cfg.outcome == BootOutcome::Confirm && cfg.confirm_after <= Duration::zero();
    old.slot = 1;
    old.active = false;
    old.confirmed = false;
    primary = std::move(fresh);
    secondary = std::move(old);
  }

  // The hash names the image that booted. If another one has reached slot 0 during the wait, the
  // late confirmation does not apply to it.
  void self_confirm_locked(const Bytes& hash) {
    if (cfg.outcome == BootOutcome::Confirm && primary.hash == hash) primary.confirmed = true;
  }
};

namespace {

using StatePtr = std::shared_ptr<SimSmpServer::State>;

// The notifications of one reply, each at most MTU − 3 bytes, with the scripted noise before.
void send_reply(SimMouse& mouse, const SmpFaults& faults, Bytes reply) {
  // An MTU of 247 gives 244-byte pieces, so a 300-byte reply goes out as 244 and 56. The lower
  // bound of 1 keeps the loop moving when the MTU is 3.
  const std::size_t fragment = std::max<std::size_t>(1, mouse.config().mtu - 3U);
  if (faults.bad_op_first) {
    Bytes noise = reply;
    noise[0] = 4;
    mouse.notify(kSmpCharacteristic, std::move(noise));
  }
  if (faults.stale_reply_first) {
    Bytes stale = reply;
    stale[6] = static_cast<std::uint8_t>(stale[6] - 1);
    mouse.notify(kSmpCharacteristic, std::move(stale));
  }
  for (std::size_t at = 0; at < reply.size(); at += fragment) {
    const std::size_t n = std::min(fragment, reply.size() - at);
    mouse.notify(kSmpCharacteristic, Bytes(reply.begin() + at, reply.begin() + at + n));
  }
}

asio::awaitable<void> delayed_reply(SimMouse mouse, SmpFaults faults, Bytes reply, Duration delay) {
  co_await async::sleep_for(delay);
  send_reply(mouse, faults, std::move(reply));
}

// The mouse is unreachable while it boots; whatever connect fault a test scripted stays.
void set_unreachable(SimMouse& mouse, bool unreachable) {
  mouse.configure([&](MouseConfig& c) {
    if (unreachable && !c.faults.connect) c.faults.connect = std::string(kUnreachable);
    if (!unreachable && c.faults.connect == kUnreachable) c.faults.connect.reset();
  });
}

// Waits the boot time, lets boot_locked choose the image, makes the mouse reachable and confirms
// after any further delay. The weak pointer is locked anew after each wait, so a pending boot does
// not keep the state alive.
asio::awaitable<void> boot(SimMouse mouse, std::weak_ptr<SimSmpServer::State> weak) {
  Duration boot_time{};
  Duration confirm_after{};
  {
    auto st = weak.lock();
    if (!st) co_return;
    std::lock_guard lk(st->m);
    boot_time = st->cfg.boot_time;
  }
  co_await async::sleep_for(boot_time);
  Bytes running;
  {
    auto st = weak.lock();
    if (!st) co_return;
    std::lock_guard lk(st->m);
    // Comes before the mouse is reachable again, so that a client reconnecting at once already
    // reads the new slots.
    st->boot_locked();
    running = st->primary.hash;
    confirm_after = st->cfg.confirm_after;
  }
  set_unreachable(mouse, false);
  if (confirm_after <= Duration::zero()) co_return;
  co_await async::sleep_for(confirm_after);
  if (auto st = weak.lock()) {
    std::lock_guard lk(st->m);
    st->self_confirm_locked(running);
  }
}

void on_request(const StatePtr& st, SimMouse& mouse, std::span<const std::uint8_t> request) {
  SimSmpServer::State::Outcome out;
  SmpFaults faults;
  Duration delay{};
  {
    std::lock_guard lk(st->m);
    out = st->handle_locked(request);
    faults = st->cfg.faults;
    delay = st->cfg.reply_delay;
    if (out.reset) {
      ++st->resets;
      st->booting = true;
    }
  }
  async::Runtime* rt = async::Runtime::current();
  if (out.drop_link) {
    mouse.drop_link();
    return;
  }
  if (out.reply) {
    // A reset's reply is never delayed, since the link goes down right after it. Without a
    // runtime, replies go out at once.
    if (delay > Duration::zero() && rt != nullptr && !out.reset) {
      (void)async::spawn(rt->executor(),
                         delayed_reply(mouse, faults, std::move(*out.reply), delay));
    } else {
      send_reply(mouse, faults, std::move(*out.reply));
    }
  }
  if (out.reset) {
    kestovane_base::log::debug(kSmpLogTarget, "simulated mouse resets");
    // The unreachable mark is set before boot() is spawned; the other way round, a very short boot
    // could clear it first and leave the mouse unreachable.
    mouse.drop_link();
    set_unreachable(mouse, true);
    if (rt != nullptr) {
      (void)async::spawn(rt->executor(), boot(mouse, st));
    } else {
      {
        // No runtime means no waiting: boot and confirmation happen within this call, whatever
        // `boot_time` and `confirm_after` say.
        std::lock_guard lk(st->m);
        st->boot_locked();
        st->self_confirm_locked(st->primary.hash);
      }
      set_unreachable(mouse, false);
    }
  }
}

}  // namespace

std::shared_ptr<SimSmpServer> SimSmpServer::attach(SimMouse& mouse, SmpServerConfig config) {
  auto st = std::make_shared<State>(std::move(config));
  mouse.configure([](MouseConfig& c) { c.has_smp = true; });
  mouse.on_write(kSmpCharacteristic, [st](SimMouse& m, std::span<const std::uint8_t> request) {
    on_request(st, m, request);
  });
  return std::make_shared<SimSmpServer>(std::move(st));
}

// `change` runs with the lock held and must not call this server's other methods. Changing
// `running` here has no effect on slot 0, which was copied from it at construction.
void SimSmpServer::configure(const std::function<void(SmpServerConfig&)>& change) {
  std::lock_guard lk(s_->m);
  change(s_->cfg);
}

std::vector<SimImageSlot> SimSmpServer::slots() const {
  std::lock_guard lk(s_->m);
  std::vector<SimImageSlot> out{s_->primary};
  if (s_->secondary) out.push_back(*s_->secondary);
  return out;
}

Bytes SimSmpServer::slot1_image() const {
  std::lock_guard lk(s_->m);
  return s_->upload;
}

std::size_t SimSmpServer::resets() const {
  std::lock_guard lk(s_->m);
  return s_->resets;
}

bool SimSmpServer::booting() const {
  std::lock_guard lk(s_->m);
  return s_->booting;
}

std::vector<std::string> SimSmpServer::requests() const {
  std::lock_guard lk(s_->m);
  return s_->log;
}

std::vector<Bytes> SimSmpServer::raw_requests() const {
  std::lock_guard lk(s_->m);
  return s_->raw;
}

// Builds header (32 bytes), payload, protected TLVs (8) and unprotected TLVs (40), so the image is
// 80 bytes longer than `payload`. A `payload` of 0 yields an image that mcuboot_image_hash
// rejects.
Bytes make_mcuboot_image(std::size_t payload, std::uint8_t major, std::uint8_t minor,
                         std::uint16_t revision, std::uint8_t seed) {
  constexpr std::uint16_t kHeader = 32;
  constexpr std::uint16_t kProtected = 8;
  Bytes out;
  put_le32(out, kMagic);
  put_le32(out, 0);  // load address
  put_le16(out, kHeader);
  put_le16(out, kProtected);
  put_le32(out, static_cast<std::uint32_t>(payload));
  put_le32(out, 0);  // flags
  out.push_back(major);
  out.push_back(minor);
  put_le16(out, revision);
  put_le32(out, 0);  // build number
  put_le32(out, 0);  // padding
  for (std::size_t i = 0; i < payload; ++i)
    out.push_back(static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF));
  put_le16(out, 0x6908);  // protected TLV info
  put_le16(out, kProtected);
  put_le16(out, 0x0050);
  put_le16(out, 0);
  // Taken before the unprotected TLVs are added, over exactly the bytes mcuboot_image_hash covers:
  // for a payload of 1000, the first 1040.
  const Bytes hash = kestovane_base::digest::sha256(out);
  put_le16(out, 0x6907);  // unprotected TLV info: the SHA-256 entry
  put_le16(out, 4 + 4 + 32);
  put_le16(out, 0x0010);
  put_le16(out, 32);
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

// Computes the SHA-256 instead of reading the one stored in the TLVs. An empty result means no
// valid image; finish_upload_locked and image_version rely on that.
Bytes mcuboot_image_hash(const Bytes& image) {
  if (image.size() < 32 || le32(image, 0) != kMagic) return {};
  // Summed in 64 bits: a size field of 0xFFFFFFFF plus a 32-byte header would wrap to 31 in 32
  // bits and pass the bounds test below.
  const std::uint64_t covered =
      std::uint64_t{le16(image, 8)} + le32(image, 12) + std::uint64_t{le16(image, 10)};
  if (le16(image, 8) < 32 || le32(image, 12) == 0 || covered > image.size()) return {};
  return kestovane_base::digest::sha256(
      std::span<const std::uint8_t>(image).first(static_cast<std::size_t>(covered)));
}

}  // namespace kestovane_platform::ble::sim
