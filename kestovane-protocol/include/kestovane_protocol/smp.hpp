#pragma once

// The mouse's image-management service over SMP: the 8-byte frame header, the CBOR bodies of
// the four requests we send (image list, upload, test mark, OS reset), the readers of the two
// replies we understand, and the check that an image file is the MCUboot image a slot reports.
//
// Frame: op (low 3 bits), flags, len (u16 BE), group (u16 BE), seq, id, then `len` CBOR bytes.
// Everything here is pure; the bytes a reader is given come from a radio peer and are treated
// as hostile: nesting is bounded, no declared length or count is trusted for an allocation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace kestovane_protocol::smp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderBytes = 8;

inline constexpr std::uint8_t kOpRead = 0;
inline constexpr std::uint8_t kOpReadRsp = 1;
inline constexpr std::uint8_t kOpWrite = 2;
inline constexpr std::uint8_t kOpWriteRsp = 3;

inline constexpr std::uint16_t kGroupOs = 0;
inline constexpr std::uint16_t kGroupImage = 1;

inline constexpr std::uint8_t kIdImageState = 0;
inline constexpr std::uint8_t kIdImageUpload = 1;
inline constexpr std::uint8_t kIdOsReset = 5;

// Containers a reply may nest before the reader gives up (a real reply nests four deep).
inline constexpr std::size_t kMaxCborDepth = 128;

inline constexpr std::uint32_t kMcubootMagic = 0x96F3B83D;

struct SmpFrame {
  std::uint8_t op = 0;  // already reduced to the low 3 bits
  std::uint8_t flags = 0;
  std::uint16_t len = 0;
  std::uint16_t group = 0;
  std::uint8_t seq = 0;
  std::uint8_t id = 0;
  Bytes payload;

  bool operator==(const SmpFrame&) const = default;
};

struct SmpError {
  struct FrameTooShort {
    std::size_t len = 0;
    bool operator==(const FrameTooShort&) const = default;
  };
  struct InvalidOp {
    std::uint8_t op = 0;
    bool operator==(const InvalidOp&) const = default;
  };
  struct CborEncode {
    std::string detail;
    bool operator==(const CborEncode&) const = default;
  };
  struct CborDecode {
    std::string detail;
    bool operator==(const CborDecode&) const = default;
  };

  using Kind = std::variant<FrameTooShort, InvalidOp, CborEncode, CborDecode>;

  template <class T>
  requires std::is_constructible_v<Kind, T> SmpError(T k)
      : kind(std::move(k)) {}  // NOLINT(google-explicit-constructor): errors read as their kind

  Kind kind;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  bool operator==(const SmpError&) const = default;
};

// "SMP frame too short: 7 bytes", "invalid SMP op: 4", "CBOR encoding failed: …",
// "CBOR decoding failed: …".
std::string to_string(const SmpError& error);
std::ostream& operator<<(std::ostream& os, const SmpError& error);

struct ImageSlotInfo {
  std::uint32_t slot = 0;
  std::string version;
  Bytes hash;
  bool active = false;
  bool confirmed = false;
  bool pending = false;
  bool bootable = false;

  bool operator==(const ImageSlotInfo&) const = default;
};

// {"slot", "version", "active", "confirmed", "pending", "bootable"}: the hash stays out.
void to_json(nlohmann::ordered_json& j, const ImageSlotInfo& slot);

struct ImageStateResponse {
  std::int32_t rc = 0;
  std::vector<ImageSlotInfo> images;

  bool operator==(const ImageStateResponse&) const = default;
};

struct UploadRsp {
  std::int32_t rc = 0;
  std::uint64_t off = 0;  // how far the mouse has stored the image

  bool operator==(const UploadRsp&) const = default;
};

// The body of the requests without arguments: an empty CBOR map (A0).
struct EmptyMap {};
void to_json(nlohmann::ordered_json& j, const EmptyMap&);

// Header (flags 0, len = body length) followed by the body as CBOR. CborEncode when the body
// cannot be written or does not fit in the 65535 bytes a header can announce.
std::expected<Bytes, SmpError> encode_smp(std::uint8_t op, std::uint16_t group, std::uint8_t id,
                                          std::uint8_t seq, const nlohmann::ordered_json& body);

std::expected<Bytes, SmpError> build_image_list_req(std::uint8_t seq);
std::expected<Bytes, SmpError> build_os_reset_req(std::uint8_t seq);
// Offset 0: {"off", "len", "sha", "data"}; later chunks: {"off", "data"}.
std::expected<Bytes, SmpError> build_image_upload_req(std::uint8_t seq, std::uint64_t offset,
                                                      std::uint64_t total_size,
                                                      std::span<const std::uint8_t> digest,
                                                      std::span<const std::uint8_t> chunk);
// {"confirm": false, "hash": …}: marks the image for one test boot.
std::expected<Bytes, SmpError> build_image_test_req(std::uint8_t seq,
                                                    std::span<const std::uint8_t> hash);

// FrameTooShort while fewer than 8 bytes, or fewer than 8 + len, are at hand (the transport
// waits for more then); InvalidOp for an op of 4 or more. Bytes after the body are ignored.
std::expected<SmpFrame, SmpError> parse_smp_frame(std::span<const std::uint8_t> bytes);

// The body of an image state read or test mark reply; CborDecode with the reader's text.
std::expected<ImageStateResponse, SmpError> parse_image_state_rsp(
    std::span<const std::uint8_t> body);
// The body of an upload reply; CborDecode with the reader's text.
std::expected<UploadRsp, SmpError> parse_upload_rsp(std::span<const std::uint8_t> body);

Bytes sha256_bytes(std::span<const std::uint8_t> bytes);

// Whether the file is exactly the MCUboot image whose hash a slot reports: the digest (SHA-256,
// -384 or -512 by the hash's length) of header, image and protected TLV area. Never fails: a
// malformed file gives false.
bool matches_mcuboot_image(std::span<const std::uint8_t> image,
                           std::span<const std::uint8_t> reported_hash);

}  // namespace kestovane_protocol::smp
