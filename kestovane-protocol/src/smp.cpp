/*
 * Builds SMP request frames, reads reply bodies and compares an image file with a reported hash.
 * The request builders write CBOR through FrameWriter, which leaves room for the header length and
 * fills it in at the end; encode_smp does the same job for a ready JSON body. For replies,
 * parse_smp_frame cuts out the body, read_cbor has the JSON library's event reader fill a Node
 * tree through TreeBuilder, and the typed readers turn that tree into reply structs. Those inner
 * readers hand up plain strings, which the two public reply parsers wrap as CborDecode.
 */
#include "kestovane_protocol/smp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

#include "kestovane_base/digest.hpp"
#include "kestovane_base/json.hpp"

namespace kestovane_protocol::smp {
namespace {

using nlohmann::json;
using Err = std::unexpected<SmpError>;

// The header's length field has 16 bits, so this is the largest body it can announce.
constexpr std::size_t kMaxBody = std::numeric_limits<std::uint16_t>::max();

// ---- writing ---------------------------------------------------------------------------------

// Writes CBOR items straight into a frame buffer whose first 8 bytes are the header.
class FrameWriter {
 public:
  FrameWriter(std::uint8_t op, std::uint16_t group, std::uint8_t id, std::uint8_t seq,
              std::size_t body_hint) {
    // The hint only sizes the buffer. Too low a value costs a reallocation, not a wrong frame.
    out_.reserve(kHeaderBytes + body_hint);
    // Bytes 2 and 3, the body length, stay zero until finish() knows it.
    out_ = {
        static_cast<std::uint8_t>(op & 7),       0,   0, 0, static_cast<std::uint8_t>(group >> 8),
        static_cast<std::uint8_t>(group & 0xFF), seq, id};
  }

  // Writes the head alone. The caller must follow with exactly `pairs` keys and values, since
  // nothing here counts them and a mismatch gives malformed CBOR.
  void map(std::uint64_t pairs) { head(5, pairs); }
  void text(std::string_view s) {
    head(3, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void uint(std::uint64_t v) { head(0, v); }
  void bytes(std::span<const std::uint8_t> b) {
    head(2, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void boolean(bool v) { out_.push_back(v ? 0xF5 : 0xF4); }

  // Callable only on an rvalue because it gives the buffer away: callers write
  // std::move(w).finish() and must not use the writer afterwards.
  std::expected<Bytes, SmpError> finish() && {
    const std::size_t body = out_.size() - kHeaderBytes;
    if (body > kMaxBody) {
      return Err(SmpError::CborEncode{
          fmt::format("body of {} bytes exceeds the {} bytes a frame can carry", body, kMaxBody)});
    }
    // Big-endian, and it fits because of the check above: a body of 300 bytes (0x012C) is written
    // as 0x01 0x2C.
    out_[2] = static_cast<std::uint8_t>(body >> 8);
    out_[3] = static_cast<std::uint8_t>(body & 0xFF);
    return std::move(out_);
  }

 private:
  // Major type and argument in the shortest form.
  void head(std::uint8_t major, std::uint64_t v) {
    // The major type takes the top three bits. The low five hold the argument itself up to 23, or
    // 24, 25, 26 or 27 to say that 1, 2, 4 or 8 bytes follow. A byte string (major 2) of 10 bytes
    // starts with 0x4A; one of 32 bytes starts with 0x58 0x20.
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (v < 24) {
      out_.push_back(static_cast<std::uint8_t>(m | v));
    } else if (v <= 0xFF) {
      out_.push_back(m | 24);
      out_.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFFFF) {
      out_.push_back(m | 25);
      be(v, 2);
    } else if (v <= 0xFFFFFFFF) {
      out_.push_back(m | 26);
      be(v, 4);
    } else {
      out_.push_back(m | 27);
      be(v, 8);
    }
  }
  void be(std::uint64_t v, int width) {
    // Most significant byte first. The index is signed so that the loop can end below zero.
    for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  Bytes out_;
};

// ---- reading -----------------------------------------------------------------------------------

// A decoded CBOR item. Maps keep every entry in order, duplicates included, so that the field
// readers can refuse a listed key that occurs twice.
struct Node;
using Array = std::vector<Node>;
using Map = std::vector<std::pair<std::string, Node>>;
// A type of its own, so that the variant keeps negative integers apart from the uint64_t ones.
// TreeBuilder stores only values below zero in it, and integer() relies on that by checking just
// the lower bound.
struct Negative {
  std::int64_t value = 0;
};
// Can contain itself because Array and Map are vectors, which hold their items outside the node.
struct Node {
  std::variant<std::nullptr_t, bool, std::uint64_t, Negative, double, std::string, Bytes, Array,
               Map>
      v;
};

// Builds Nodes from the reader's events. Refuses nesting beyond kMaxCborDepth and reserves
// nothing by a declared length: containers grow only with items actually present.
class TreeBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The handlers answer the reader: true goes on, false ends the parse.
  bool null() { return value(Node{nullptr}); }
  bool boolean(bool b) { return value(Node{b}); }
  bool number_integer(number_integer_t i) {
    // The reader reports non-negative CBOR integers as unsigned; this is a negative one.
    if (i >= 0) return value(Node{static_cast<std::uint64_t>(i)});
    // Only values below zero get here, which keeps the rule of Negative.
    return value(Node{Negative{i}});
  }
  bool number_unsigned(number_unsigned_t u) { return value(Node{static_cast<std::uint64_t>(u)}); }
  bool number_float(number_float_t f, const string_t&) { return value(Node{f}); }
  bool string(string_t& s) { return value(Node{std::move(s)}); }
  // The cast takes the plain byte vector inside binary_t, so a subtype is dropped and the bytes
  // are moved, not copied.
  bool binary(binary_t& b) { return value(Node{Bytes(std::move(static_cast<Bytes&>(b)))}); }

  bool start_object(std::size_t) { return open(Node{Map{}}); }
  // Kept until the value that follows is placed. If that value is a container, open() places it,
  // and so uses up the key, before an inner key can overwrite it.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node{Array{}}); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Keeps the reader's text for read_cbor; returning false makes the parse report failure.
    error_ = e.what();
    return false;
  }

  std::optional<Node>& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Places an item in the open container (or as the root) and returns where it now lives.
  Node* place(Node n) {
    // With no container open, the item is the root of the whole body.
    if (stack_.empty()) {
      root_ = std::move(n);
      return &*root_;
    }
    Node& top = *stack_.back();
    // Only open() pushes on the stack, and it is called with an Array or a Map, so a top that is
    // no Array must be a Map.
    if (auto* a = std::get_if<Array>(&top.v)) return &a->emplace_back(std::move(n));
    auto& m = std::get<Map>(top.v);
    return &m.emplace_back(std::move(key_), std::move(n)).second;
  }
  bool value(Node n) {
    place(std::move(n));
    return true;
  }
  // Only the innermost open container ever grows, so the pointers to the outer ones stay
  // valid while it is open.
  bool open(Node n) {
    // Tested before the item is placed: 128 open containers are allowed and the next one is
    // refused. The text is set here because this stop comes from the builder, not from the
    // reader's parse_error. The bound also limits how deep the recursive destruction of the tree
    // can go.
    if (stack_.size() >= kMaxCborDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxCborDepth);
      return false;
    }
    // Stores the address of the placed node, not of the argument, so later items land in the tree
    // itself.
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Stays empty until the first item arrives, which read_cbor treats as a failure.
  std::optional<Node> root_;
  // Points into root_, innermost container last. The root node lives inside the builder, so the
  // builder must not be moved during a parse.
  std::vector<Node*> stack_;
  std::string key_;
  std::string error_;
};

// Turns each way the parse can fail, by return value or by exception, into one error string, so
// callers need no try block of their own.
std::expected<Node, std::string> read_cbor(std::span<const std::uint8_t> body) {
  TreeBuilder builder;
  try {
    // Strict: the body is exactly one item.
    if (!json::sax_parse(body.begin(), body.end(), &builder, json::input_format_t::cbor, true) ||
        !builder.root()) {
      // The builder has a text when it refused the nesting or was told of a parse error; the fixed
      // text covers a stop without one.
      return std::unexpected(builder.error().empty() ? std::string("malformed CBOR")
                                                     : builder.error());
    }
  } catch (const std::exception& e) {
    // Also catches what the builder's own allocations may throw, such as std::bad_alloc.
    return std::unexpected(std::string(e.what()));
  }
  return std::move(*builder.root());
}

// What a value is, for "invalid type" texts.
std::string describe(const Node& n) {
  struct V {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(Negative i) const { return fmt::format("integer `{}`", i.value); }
    std::string operator()(double f) const { return fmt::format("floating point `{}`", f); }
    // The peer's text need not be UTF-8; fmt's "{:?}" aborts on some such bytes once the
    // logger's copy of its code is linked in, so the JSON side's quoting is used.
    std::string operator()(const std::string& s) const {
      return "string " + kestovane_base::json::debug_quote(s);
    }
    std::string operator()(const Bytes&) const { return "byte array"; }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Map&) const { return "map"; }
  };
  return std::visit(V{}, n.v);
}

std::string invalid_type(const Node& n, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(n), expected);
}

using Decoded = std::expected<void, std::string>;

// An integer of type T (i32, u32, u64, u8), range-checked.
template <class T>
std::expected<T, std::string> integer(const Node& n, std::string_view name) {
  // The limit of T is never negative, so widening it to 64 bits keeps its value. For u8, 255
  // passes and 256 is an invalid value, not an invalid type.
  if (const auto* u = std::get_if<std::uint64_t>(&n.v)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", *u, name));
  }
  if (const auto* i = std::get_if<Negative>(&n.v)) {
    // For an unsigned T this block is dropped, and each negative number falls through to the
    // refusal below.
    if constexpr (std::is_signed_v<T>) {
      if (i->value >= static_cast<std::int64_t>(std::numeric_limits<T>::min()))
        return static_cast<T>(i->value);
    }
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i->value, name));
  }
  // Reached by anything not stored as an integer. That includes a float such as 1.0, which is not
  // converted.
  return std::unexpected(invalid_type(n, name));
}

std::expected<bool, std::string> boolean(const Node& n) {
  if (const auto* b = std::get_if<bool>(&n.v)) return *b;
  return std::unexpected(invalid_type(n, "a boolean"));
}

std::expected<std::string, std::string> text(const Node& n) {
  if (const auto* s = std::get_if<std::string>(&n.v)) return *s;
  return std::unexpected(invalid_type(n, "a string"));
}

// A byte string, or an array of integers 0..=255 (some firmware writes hashes that way).
std::expected<Bytes, std::string> hash_bytes(const Node& n) {
  // Both forms give the same result: the byte string 0x01 0x02 and the array [1, 2] each yield two
  // bytes. An empty one of either form yields an empty hash.
  if (const auto* b = std::get_if<Bytes>(&n.v)) return *b;
  if (const auto* a = std::get_if<Array>(&n.v)) {
    Bytes out;
    for (const Node& item : *a) {
      auto byte = integer<std::uint8_t>(item, "u8");
      // One item that is no integer, or is outside 0 to 255, refuses the whole hash.
      if (!byte) return std::unexpected(byte.error());
      out.push_back(*byte);
    }
    return out;
  }
  return std::unexpected(invalid_type(n, "a CBOR byte string or byte sequence"));
}

// Walks a map's entries: `field` is called for each listed key once; a listed key seen twice
// is refused, unlisted keys are skipped whatever they hold.
template <std::size_t N, class F>
Decoded fields(const Map& map, const std::array<std::string_view, N>& listed, F field) {
  // Indexed by the position in `listed`, the same number `field` receives. Callers switch on it,
  // so the order of their key array and of their cases must change together.
  std::array<bool, N> seen{};
  for (const auto& [key, value] : map) {
    const auto it = std::find(listed.begin(), listed.end(), key);
    // Lets a reply carry extra keys without failing. This comes before the duplicate test, so an
    // unlisted key may also repeat.
    if (it == listed.end()) continue;
    const auto index = static_cast<std::size_t>(it - listed.begin());
    if (seen[index]) return std::unexpected(fmt::format("duplicate field `{}`", key));
    seen[index] = true;
    // The first field that fails ends the walk, and its text becomes the result.
    if (auto done = field(index, value); !done) return done;
  }
  return {};
}

// Joins a typed reader to a struct field: on failure the target keeps its value and the error text
// is passed on for fields() to return.
template <class T, class E>
Decoded assign(T& target, std::expected<T, E> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

std::expected<ImageSlotInfo, std::string> image_slot(const Node& n) {
  const auto* map = std::get_if<Map>(&n.v);
  if (!map) return std::unexpected(invalid_type(n, "struct ImageSlotInfo"));
  // The position of each name is the case number in the switch below.
  constexpr std::array<std::string_view, 7> kFields{"slot",      "version", "hash",    "active",
                                                    "confirmed", "pending", "bootable"};
  ImageSlotInfo slot;
  // These flags are needed because slot 0 and an empty version are accepted values, which look
  // just like the defaults of a missing field. The other five keys are optional and keep their
  // defaults: an empty hash and false.
  bool has_slot = false;
  bool has_version = false;
  auto done = fields(*map, kFields, [&](std::size_t index, const Node& value) -> Decoded {
    switch (index) {
      case 0:
        // Set before the value is read, which does no harm: a bad value makes fields() fail, and
        // that error is returned before the flags are looked at.
        has_slot = true;
        return assign(slot.slot, integer<std::uint32_t>(value, "u32"));
      case 1:
        has_version = true;
        return assign(slot.version, text(value));
      case 2:
        return assign(slot.hash, hash_bytes(value));
      case 3:
        return assign(slot.active, boolean(value));
      case 4:
        return assign(slot.confirmed, boolean(value));
      case 5:
        return assign(slot.pending, boolean(value));
      // fields() passes only 0 to 6, so this is index 6, `bootable`.
      default:
        return assign(slot.bootable, boolean(value));
    }
  });
  if (!done) return std::unexpected(done.error());
  if (!has_slot) return std::unexpected(std::string("missing field `slot`"));
  if (!has_version) return std::unexpected(std::string("missing field `version`"));
  return slot;
}

// All or nothing: one slot that cannot be read refuses the list, so a caller never gets part of
// it. An empty array gives an empty list.
std::expected<std::vector<ImageSlotInfo>, std::string> image_slots(const Node& n) {
  const auto* items = std::get_if<Array>(&n.v);
  if (!items) return std::unexpected(invalid_type(n, "a sequence"));
  std::vector<ImageSlotInfo> out;
  for (const Node& item : *items) {
    auto slot = image_slot(item);
    if (!slot) return std::unexpected(slot.error());
    out.push_back(std::move(*slot));
  }
  return out;
}

SmpError decode_error(std::string detail) {
  return SmpError::CborDecode{std::move(detail)};
}

// Big-endian, for the SMP header; the MCUboot header uses the little-endian readers below. None of
// the three checks the range, so callers test the size first.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

std::string to_string(const SmpError& error) {
  struct Visitor {
    std::string operator()(const SmpError::FrameTooShort& e) const {
      return fmt::format("SMP frame too short: {} bytes", e.len);
    }
    std::string operator()(const SmpError::InvalidOp& e) const {
      return fmt::format("invalid SMP op: {}", e.op);
    }
    std::string operator()(const SmpError::CborEncode& e) const {
      return "CBOR encoding failed: " + e.detail;
    }
    std::string operator()(const SmpError::CborDecode& e) const {
      return "CBOR decoding failed: " + e.detail;
    }
  };
  return std::visit(Visitor{}, error.kind);
}

std::ostream& operator<<(std::ostream& os, const SmpError& error) {
  return os << to_string(error);
}

void to_json(nlohmann::ordered_json& j, const ImageSlotInfo& slot) {
  // Starts from an empty object, dropping whatever j held. An ordered_json keeps insertion order,
  // so the order of the lines below is the order of the keys in the output.
  j = nlohmann::ordered_json::object();
  j["slot"] = slot.slot;
  j["version"] = slot.version;
  j["active"] = slot.active;
  j["confirmed"] = slot.confirmed;
  j["pending"] = slot.pending;
  j["bootable"] = slot.bootable;
}

void to_json(nlohmann::ordered_json& j, const EmptyMap&) {
  // Must be an object: a null value would be encoded as CBOR null (F6), not as an empty map (A0).
  j = nlohmann::ordered_json::object();
}

std::expected<Bytes, SmpError> encode_smp(std::uint8_t op, std::uint16_t group, std::uint8_t id,
                                          std::uint8_t seq, const nlohmann::ordered_json& body) {
  Bytes cbor;
  try {
    // The library reports trouble by throwing, which is turned into the CborEncode result here.
    cbor = nlohmann::ordered_json::to_cbor(body);
  } catch (const std::exception& e) {
    return Err(SmpError::CborEncode{e.what()});
  }
  if (cbor.size() > kMaxBody) {
    return Err(SmpError::CborEncode{fmt::format(
        "body of {} bytes exceeds the {} bytes a frame can carry", cbor.size(), kMaxBody)});
  }
  // Built only after the size check, so the two length bytes cannot lose a higher part of the
  // size.
  Bytes frame{static_cast<std::uint8_t>(op & 7),
              0,
              static_cast<std::uint8_t>(cbor.size() >> 8),
              static_cast<std::uint8_t>(cbor.size() & 0xFF),
              static_cast<std::uint8_t>(group >> 8),
              static_cast<std::uint8_t>(group & 0xFF),
              seq,
              id};
  frame.insert(frame.end(), cbor.begin(), cbor.end());
  return frame;
}

// The body is the single byte A0, hence the hint of 1. The frame has 9 bytes: 00 00 00 01 00 01,
// seq, 00, A0.
std::expected<Bytes, SmpError> build_image_list_req(std::uint8_t seq) {
  FrameWriter w(kOpRead, kGroupImage, kIdImageState, seq, 1);
  w.map(0);
  return std::move(w).finish();
}

// The same empty body sent as a write to the OS group: 02 00 00 01 00 00, seq, 05, A0.
std::expected<Bytes, SmpError> build_os_reset_req(std::uint8_t seq) {
  FrameWriter w(kOpWrite, kGroupOs, kIdOsReset, seq, 1);
  w.map(0);
  return std::move(w).finish();
}

std::expected<Bytes, SmpError> build_image_upload_req(std::uint8_t seq, std::uint64_t offset,
                                                      std::uint64_t total_size,
                                                      std::span<const std::uint8_t> digest,
                                                      std::span<const std::uint8_t> chunk) {
  // Keys and heads take at most 40 bytes besides the digest and the chunk.
  FrameWriter w(kOpWrite, kGroupImage, kIdImageUpload, seq, 40 + digest.size() + chunk.size());
  // Offset 0 alone marks the first chunk. For later chunks total_size is ignored, and digest
  // counts only in the buffer hint.
  const bool first = offset == 0;
  // Must match the pairs written below: four with `len` and `sha`, two without.
  w.map(first ? 4 : 2);
  w.text("off");
  w.uint(offset);
  if (first) {
    w.text("len");
    w.uint(total_size);
    w.text("sha");
    w.bytes(digest);
  }
  w.text("data");
  // Written even when the chunk is empty, as a byte string of length 0, so the pair count still
  // holds.
  w.bytes(chunk);
  return std::move(w).finish();
}

std::expected<Bytes, SmpError> build_image_test_req(std::uint8_t seq,
                                                    std::span<const std::uint8_t> hash) {
  // Keys, map head and boolean take 15 bytes, and the head of the hash at most 5 for a size below
  // 2^32. With a 32-byte hash that head takes 2, so the body is 49 bytes.
  FrameWriter w(kOpWrite, kGroupImage, kIdImageState, seq, 20 + hash.size());
  w.map(2);
  w.text("confirm");
  w.boolean(false);
  w.text("hash");
  w.bytes(hash);
  return std::move(w).finish();
}

std::expected<SmpFrame, SmpError> parse_smp_frame(std::span<const std::uint8_t> bytes) {
  // Guards the fixed header reads below and keeps the later subtraction of kHeaderBytes from
  // wrapping.
  if (bytes.size() < kHeaderBytes) return Err(SmpError::FrameTooShort{bytes.size()});
  // The upper five bits are dropped, so a first byte of 0x0B is read as op 3.
  const auto op = static_cast<std::uint8_t>(bytes[0] & 7);
  // Comes before the length test, so a bad op is refused at once, without waiting for the rest of
  // the frame.
  if (op >= 4) return Err(SmpError::InvalidOp{op});
  // Counts the body alone: a len of 49 needs 57 bytes at hand.
  const std::uint16_t len = be16(bytes, 2);
  // The same kind as a short header: the transport reads it as "wait for more bytes".
  if (bytes.size() - kHeaderBytes < len) return Err(SmpError::FrameTooShort{bytes.size()});
  const auto body = bytes.subspan(kHeaderBytes, len);
  // The payload is a copy, so the frame stays valid after the receive buffer is reused.
  return SmpFrame{.op = op,
                  .flags = bytes[1],
                  .len = len,
                  .group = be16(bytes, 4),
                  .seq = bytes[6],
                  .id = bytes[7],
                  .payload = Bytes(body.begin(), body.end())};
}

// Both keys are optional: an empty map reads as rc 0 without images. A body that is no map is
// refused before any key is looked at.
std::expected<ImageStateResponse, SmpError> parse_image_state_rsp(
    std::span<const std::uint8_t> body) {
  auto root = read_cbor(body);
  if (!root) return Err(decode_error(std::move(root.error())));
  const auto* map = std::get_if<Map>(&root->v);
  if (!map) return Err(decode_error(invalid_type(*root, "struct ImageStateResponse")));
  constexpr std::array<std::string_view, 2> kFields{"rc", "images"};
  ImageStateResponse rsp;
  auto done = fields(*map, kFields, [&](std::size_t index, const Node& value) -> Decoded {
    // rc is signed, so a negative code is accepted down to the limit of 32 bits.
    if (index == 0) return assign(rsp.rc, integer<std::int32_t>(value, "i32"));
    return assign(rsp.images, image_slots(value));
  });
  if (!done) return Err(decode_error(std::move(done.error())));
  return rsp;
}

std::expected<UploadRsp, SmpError> parse_upload_rsp(std::span<const std::uint8_t> body) {
  auto root = read_cbor(body);
  if (!root) return Err(decode_error(std::move(root.error())));
  const auto* map = std::get_if<Map>(&root->v);
  if (!map) return Err(decode_error(invalid_type(*root, "struct UploadRsp")));
  constexpr std::array<std::string_view, 2> kFields{"rc", "off"};
  // Keys that are not in the reply keep these defaults, so a reply with only `rc` leaves off at 0.
  UploadRsp rsp;
  auto done = fields(*map, kFields, [&](std::size_t index, const Node& value) -> Decoded {
    if (index == 0) return assign(rsp.rc, integer<std::int32_t>(value, "i32"));
    return assign(rsp.off, integer<std::uint64_t>(value, "u64"));
  });
  if (!done) return Err(decode_error(std::move(done.error())));
  return rsp;
}

Bytes sha256_bytes(std::span<const std::uint8_t> bytes) {
  return kestovane_base::digest::sha256(bytes);
}

bool matches_mcuboot_image(std::span<const std::uint8_t> image,
                           std::span<const std::uint8_t> reported_hash) {
  namespace digest = kestovane_base::digest;
  // Makes the fixed header reads below, which end at byte 15, stay inside the file.
  if (image.size() < 32) return false;
  if (le32(image, 0) != kMcubootMagic) return false;
  const std::uint16_t header_size = le16(image, 8);
  const std::uint16_t protected_tlv_size = le16(image, 10);
  const std::uint32_t image_size = le32(image, 12);
  // A header size below 32 would end inside the fixed header, and an image size of 0 leaves
  // nothing to compare.
  if (header_size < 32 || image_size == 0) return false;
  // Summed in 64 bits: three fields of at most 32 bits cannot wrap there.
  const std::uint64_t covered = std::uint64_t{header_size} + image_size + protected_tlv_size;
  // Keeps first() below in range and makes the cast to size_t lossless. With a header of 512, an
  // image of 100000 and 40 protected bytes, the file needs at least 100552 bytes. It may be
  // longer; what follows is not hashed.
  if (covered > image.size()) return false;
  digest::Algorithm algorithm{};
  // The length of the reported hash alone picks the algorithm. Any other length, including an
  // empty hash from a slot that sent none, gives false.
  switch (reported_hash.size()) {
    case 32:
      algorithm = digest::Algorithm::sha256;
      break;
    case 48:
      algorithm = digest::Algorithm::sha384;
      break;
    case 64:
      algorithm = digest::Algorithm::sha512;
      break;
    default:
      return false;
  }
  digest::Hasher hasher(algorithm);
  hasher.update(image.first(static_cast<std::size_t>(covered)));
  const Bytes computed = hasher.finish();
  // With both ends given, std::equal also compares the lengths and cannot read past the shorter
  // range.
  return std::equal(computed.begin(), computed.end(), reported_hash.begin(), reported_hash.end());
}

}  // namespace kestovane_protocol::smp
