/*
 * Checks how SMP frames are built and parsed, how CBOR replies are decoded, and how an image file
 * is matched against a hash. Expected bytes are put together by hand from small CBOR pieces, so an
 * encoder and a parser sharing one mistake cannot confirm each other. Requests are compared byte
 * for byte; replies go in as raw bodies and are compared as structs or, when refused, by their
 * error text. The image tests begin with one fixture file and change its size fields, its length
 * or the hash to reach the different refusals.
 */
#include "kestovane_protocol/smp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kestovane_base/digest.hpp"

namespace {

using namespace kestovane_protocol::smp;
namespace digest = kestovane_base::digest;

// ---- writing CBOR by hand, item by item ------------------------------------------------------

// A text item shorter than 24 bytes: 0x60 + length, then the bytes.
Bytes txt(std::string_view s) {
  // The length sits in the low five bits of the head byte, where 24 and above no longer mean a
  // length as such. txt("off") is 0x63 and three letters, so 4 bytes, and the body lengths written
  // out in the frames below count on that.
  Bytes out{static_cast<std::uint8_t>(0x60 + s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Joins the parts in order and adds no count or length. The map and array heads in the cases must
// therefore announce the right number of items themselves.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes repeat(std::uint8_t byte, std::size_t n) {
  // Parentheses ask for n copies of byte; braces would mean a list of two elements.
  return Bytes(n, byte);
}

// The result is dereferenced without a check, so text has to be well-formed hex.
Bytes hex(std::string_view text) {
  return *digest::from_hex(text);
}

// Folds success and failure into one string, so that a table can hold either outcome as text. "ok"
// says that the body decoded, not what it decoded to.
std::string decode_text(std::span<const std::uint8_t> body) {
  auto r = parse_image_state_rsp(body);
  return r ? "ok" : to_string(r.error());
}

// Does the same for upload replies, whose messages name other expected types, such as u64 for off.
std::string upload_text(std::span<const std::uint8_t> body) {
  auto r = parse_upload_rsp(body);
  return r ? "ok" : to_string(r.error());
}

// ---- frames ---------------------------------------------------------------------------------

TEST(SmpFrameTest, BuildersWriteTheFrameLayout) {
  // The header is op, flags, body length, group, sequence number and command id, with length and
  // group as big-endian pairs. The list request reads op 0, length 1, group 1, sequence 7 and id
  // 0, and its body 0xA0 is an empty map.
  EXPECT_EQ(*build_image_list_req(7),
            (Bytes{0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x07, 0x00, 0xA0}));
  EXPECT_EQ(*build_os_reset_req(9), (Bytes{0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x09, 0x05, 0xA0}));

  const Bytes hash = repeat(0x11, 32);
  // The length 0x31 = 49 is the map head 1, the key "confirm" 8, false 1, the key "hash" 5, and 2
  // + 32 for the byte string with its head and length byte.
  EXPECT_EQ(*build_image_test_req(3, hash), cat({{0x02, 0x00, 0x00, 0x31, 0x00, 0x01, 0x03, 0x00},
                                                 {0xA2},
                                                 txt("confirm"),
                                                 {0xF4},
                                                 txt("hash"),
                                                 {0x58, 0x20},
                                                 hash}));
}

TEST(SmpFrameTest, FirstUploadChunkCarriesSizeAndDigestLaterOnesOnlyOffsetAndData) {
  const Bytes sha = repeat(0xAA, 32);
  // Offset 0 marks the first chunk. Its length 0x3D = 61 is the map head 1, off 4 + 1, len 4 + 3,
  // sha 4 + 34 and data 5 + 5. The size 1000 is 0x03E8 behind a head of 0x19.
  EXPECT_EQ(*build_image_upload_req(2, 0, 1000, sha, Bytes{1, 2, 3, 4}),
            cat({{0x02, 0x00, 0x00, 0x3D, 0x00, 0x01, 0x02, 0x01},
                 {0xA4},
                 txt("off"),
                 {0x00},
                 txt("len"),
                 {0x19, 0x03, 0xE8},
                 txt("sha"),
                 {0x58, 0x20},
                 sha,
                 txt("data"),
                 {0x44, 1, 2, 3, 4}}));
  // Size and digest are passed again, but the offset is not 0, so neither is written. The length
  // 0x0F = 15 is 1 + 4 + 2 + 5 + 3.
  EXPECT_EQ(*build_image_upload_req(3, 128, 1000, sha, Bytes{0xAA, 0xBB}),
            cat({{0x02, 0x00, 0x00, 0x0F, 0x00, 0x01, 0x03, 0x01},
                 {0xA2},
                 txt("off"),
                 {0x18, 0x80},
                 txt("data"),
                 {0x42, 0xAA, 0xBB}}));
  // Integers in their shortest form at each width boundary.
  auto offset_item = [&](std::uint64_t off) {
    Bytes f = *build_image_upload_req(1, off, 0, {}, {});
    // Cuts out the encoded offset. In front of it are 8 header bytes, the map head and the 4-byte
    // key "off"; behind it are the 5-byte key "data" and one byte for the empty chunk. This holds
    // for offsets other than 0, since a first chunk would also carry len and sha.
    return Bytes(f.begin() + 8 + 1 + 4, f.end() - 6);
  };
  // Values up to 23 fit into the head byte itself. From 24 on, heads 0x18, 0x19, 0x1A and 0x1B
  // announce 1, 2, 4 or 8 value bytes, and each line below takes the first value that needs the
  // next wider form.
  EXPECT_EQ(offset_item(23), (Bytes{0x17}));
  EXPECT_EQ(offset_item(24), (Bytes{0x18, 0x18}));
  EXPECT_EQ(offset_item(256), (Bytes{0x19, 0x01, 0x00}));
  EXPECT_EQ(offset_item(65536), (Bytes{0x1A, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(offset_item(1ULL << 32), (Bytes{0x1B, 0, 0, 0, 1, 0, 0, 0, 0}));
}

// The length field has 16 bits, so a body can be at most 65535 bytes. Without the refusal, a
// length for 70000 bytes of data would be cut down to a small number and the receiver would split
// the stream in the wrong place.
TEST(SmpFrameTest, BodiesBeyondWhatAHeaderCanAnnounceAreRefused) {
  const Bytes chunk(70000, 0);
  auto r = build_image_upload_req(1, 128, 0, {}, chunk);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().as<SmpError::CborEncode>(), nullptr);
  EXPECT_TRUE(to_string(r.error()).starts_with("CBOR encoding failed: "));
}

TEST(SmpFrameTest, EncodeSmpWritesHeaderAndCborBody) {
  EXPECT_EQ(*encode_smp(0, 1, 0, 7, EmptyMap{}), *build_image_list_req(7));
  nlohmann::ordered_json body = {{"b", 1}, {"a", false}};  // insertion order is kept
  // encode_smp takes the command id before the sequence number, while the frame holds them the
  // other way round: id 9 and sequence 0xFE come out as 0xFE, 0x09.
  EXPECT_EQ(*encode_smp(2, 0x1234, 9, 0xFE, body),
            cat({{0x02, 0x00, 0x00, 0x07, 0x12, 0x34, 0xFE, 0x09},
                 {0xA2},
                 txt("b"),
                 {0x01},
                 txt("a"),
                 {0xF4}}));
  // The size limit holds for the general encoder too, whatever kind of CBOR value the body is.
  auto big = encode_smp(0, 0, 0, 0, nlohmann::ordered_json(std::string(70000, 'x')));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().as<SmpError::CborEncode>(), nullptr);
}

TEST(SmpFrameTest, ParsingTakesTheHeaderApart) {
  const Bytes body{0xA1, 0x62, 'r', 'c', 0x00};
  // 0x0B is binary 00001011: the low three bits give op 3 and the bits above them are dropped.
  // Group 0x0102 has two different bytes, so a swapped byte order would show.
  Bytes frame = cat({{0x0B, 0x5A, 0x00, 0x05, 0x01, 0x02, 0xC8, 0x07}, body});
  auto f = parse_smp_frame(frame);
  ASSERT_TRUE(f) << f.error();
  // Op 3 with the version bits set; flags are taken over unchanged.
  EXPECT_EQ(*f, (SmpFrame{.op = 3,
                          .flags = 0x5A,
                          .len = 5,
                          .group = 0x0102,
                          .seq = 0xC8,
                          .id = 7,
                          .payload = body}));

  // Bytes beyond the body are not part of it.
  frame.insert(frame.end(), {1, 2, 3});
  EXPECT_EQ(parse_smp_frame(frame)->payload, body);
}

// A frame is complete at 8 header bytes plus the announced body. The message gives the number of
// bytes present, not the number missing.
TEST(SmpFrameTest, StructuralFaultsAreTheOnlyRefusals) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  // Announces a body of 5 bytes, so 8 and 12 bytes are too short and 13 are enough.
  const Bytes header5{0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x01, 0x00};
  const std::vector<Case> cases = {
      {"empty", {}, "SMP frame too short: 0 bytes"},
      {"seven bytes", {1, 0, 0, 0, 0, 1, 1}, "SMP frame too short: 7 bytes"},
      {"header without its body", header5, "SMP frame too short: 8 bytes"},
      {"body one short", cat({header5, {1, 2, 3, 4}}), "SMP frame too short: 12 bytes"},
      {"op 4", {0x04, 0, 0, 0, 0, 0, 0, 0}, "invalid SMP op: 4"},
      {"op 7 with high bits", {0xFF, 0, 0, 0, 0, 0, 0, 0}, "invalid SMP op: 7"},
      // The op is judged before the length: a bad op never waits for more bytes.
      {"op 5 announcing a body", {0x05, 0, 0xFF, 0xFF, 0, 0, 0, 0}, "invalid SMP op: 5"},
      {"largest length announced",
       {0x01, 0, 0xFF, 0xFF, 0, 0, 0, 0},
       "SMP frame too short: 8 bytes"},
  };
  for (const auto& c : cases) {
    auto r = parse_smp_frame(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(to_string(r.error()), c.text) << c.name;
  }
  EXPECT_TRUE(parse_smp_frame(cat({header5, {1, 2, 3, 4, 5}}))) << "complete once the body is";
  EXPECT_EQ(parse_smp_frame(Bytes{1, 0, 0, 0, 0, 1, 1, 0})->payload, Bytes{}) << "empty body";
}

// ---- replies ------------------------------------------------------------------------------

// {"images": [{slot 0, "1.4.0", hash h'0102', active, confirmed, bootable},
//             {slot 1, "1.5.0", hash [1, 2, 3], pending}]}
Bytes two_slot_reply() {
  // The two hashes use both accepted forms: 0x42 opens a byte string of 2 bytes, 0x83 an array of
  // three integers. The heads 0xA6 and 0xA4 count key-value pairs, so a key added to a slot means
  // raising its head as well.
  return cat({{0xA1},
              txt("images"),
              {0x82},
              {0xA6},
              txt("slot"),
              {0x00},
              txt("version"),
              txt("1.4.0"),
              txt("hash"),
              {0x42, 0x01, 0x02},
              txt("active"),
              {0xF5},
              txt("confirmed"),
              {0xF5},
              txt("bootable"),
              {0xF5},
              {0xA4},
              txt("slot"),
              {0x01},
              txt("version"),
              txt("1.5.0"),
              txt("hash"),
              {0x83, 0x01, 0x02, 0x03},
              txt("pending"),
              {0xF5}});
}

// Flags missing from a slot come out false, a missing rc as 0, and missing images or hash as
// empty.
TEST(SmpReplyTest, ImageStateReplyDecodesWithItsDefaults) {
  auto r = parse_image_state_rsp(two_slot_reply());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rc, 0);  // absent
  ASSERT_EQ(r->images.size(), 2U);
  EXPECT_EQ(r->images[0], (ImageSlotInfo{.slot = 0,
                                         .version = "1.4.0",
                                         .hash = {1, 2},
                                         .active = true,
                                         .confirmed = true,
                                         .pending = false,
                                         .bootable = true}));
  EXPECT_EQ(r->images[1], (ImageSlotInfo{.slot = 1,
                                         .version = "1.5.0",
                                         .hash = {1, 2, 3},
                                         .active = false,
                                         .confirmed = false,
                                         .pending = true,
                                         .bootable = false}));

  // rc alone, images absent; unknown keys skipped whatever they hold, duplicated or nested.
  auto only_rc = parse_image_state_rsp(cat({{0xA4},
                                            txt("x"),
                                            {0x81, 0xA1},
                                            txt("y"),
                                            {0xF6},
                                            txt("rc"),
                                            {0x28},
                                            txt("x"),
                                            {0xFB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0},
                                            txt("splitStatus"),
                                            {0x00}}));
  ASSERT_TRUE(only_rc) << only_rc.error();
  // 0x28 is a negative integer, whose value is -1 - 8 = -9.
  EXPECT_EQ(only_rc->rc, -9);
  EXPECT_TRUE(only_rc->images.empty());

  // A slot without a hash, and the ends of the rc range.
  auto edges = parse_image_state_rsp(cat({{0xA2},
                                          txt("rc"),
                                          {0x3A, 0x7F, 0xFF, 0xFF, 0xFF},
                                          txt("images"),
                                          {0x81, 0xA2},
                                          txt("slot"),
                                          {0x1A, 0xFF, 0xFF, 0xFF, 0xFF},
                                          txt("version"),
                                          txt("")}));
  ASSERT_TRUE(edges) << edges.error();
  // 0x3A followed by 0x7FFFFFFF stands for -1 - 2147483647, the smallest i32 value.
  EXPECT_EQ(edges->rc, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(edges->images.at(0).slot, std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(edges->images.at(0).hash.empty());
  // Indefinite-length containers are CBOR too.
  auto indefinite = parse_image_state_rsp(
      cat({{0xBF}, txt("rc"), {0x1A, 0x7F, 0xFF, 0xFF, 0xFF}, txt("images"), {0x9F, 0xFF, 0xFF}}));
  // The first 0xFF ends the array opened by 0x9F, the second ends the map opened by 0xBF.
  ASSERT_TRUE(indefinite) << indefinite.error();
  EXPECT_EQ(indefinite->rc, std::numeric_limits<std::int32_t>::max());
}

// The whole message is compared. Those with parse_error in them are worded by the JSON library, so
// a release that phrases them differently fails here even when decoding still works.
TEST(SmpReplyTest, MalformedImageStateBodiesAreRefusedWithTheReadersText) {
  struct Case {
    const char* name;
    Bytes body;
    std::string text;
  };
  // Wraps entries as the one slot of an images array. pairs goes into the map head, 3 giving 0xA3,
  // and must equal the number of pairs in entries; otherwise the reader fails on the structure and
  // never shows the fault under test.
  auto slot_with = [](Bytes entries, std::uint8_t pairs) {
    return cat({{0xA1}, txt("images"), {0x81, static_cast<std::uint8_t>(0xA0 + pairs)}, entries});
  };
  const Bytes slot0 = cat({txt("slot"), {0x00}});
  const Bytes version = cat({txt("version"), txt("1")});
  const std::string p = "CBOR decoding failed: ";
  // The range cases lie one step outside: 0x80000000 is 2147483648, and as a negative item it is
  // -1 - 2147483648 = -2147483649. Byte positions in the parser's messages count from 1, so the
  // body cut short after 16 bytes fails at byte 17.
  const std::vector<Case> cases = {
      {"not a map", {0x80}, p + "invalid type: sequence, expected struct ImageStateResponse"},
      {"rc as text", cat({{0xA1}, txt("rc"), txt("x")}),
       p + "invalid type: string \"x\", expected i32"},
      {"rc above i32", cat({{0xA1}, txt("rc"), {0x1A, 0x80, 0, 0, 0}}),
       p + "invalid value: integer `2147483648`, expected i32"},
      {"rc below i32", cat({{0xA1}, txt("rc"), {0x3A, 0x80, 0, 0, 0}}),
       p + "invalid value: integer `-2147483649`, expected i32"},
      {"rc twice", cat({{0xA2}, txt("rc"), {0x00}, txt("rc"), {0x00}}), p + "duplicate field `rc`"},
      {"images not a sequence", cat({{0xA1}, txt("images"), {0xA0}}),
       p + "invalid type: map, expected a sequence"},
      {"slot not a map", cat({{0xA1}, txt("images"), {0x81, 0x05}}),
       p + "invalid type: integer `5`, expected struct ImageSlotInfo"},
      {"slot as text", cat({{0xA1}, txt("images"), {0x81}, txt("s")}),
       p + "invalid type: string \"s\", expected struct ImageSlotInfo"},
      {"no version", slot_with(slot0, 1), p + "missing field `version`"},
      {"no slot", slot_with(version, 1), p + "missing field `slot`"},
      {"slot beyond u32", slot_with(cat({txt("slot"), {0x1B, 0, 0, 0, 1, 0, 0, 0, 0}, version}), 2),
       p + "invalid value: integer `4294967296`, expected u32"},
      {"negative slot", slot_with(cat({txt("slot"), {0x20}, version}), 2),
       p + "invalid value: integer `-1`, expected u32"},
      {"version as bytes", slot_with(cat({slot0, txt("version"), {0x41, 0x31}}), 2),
       p + "invalid type: byte array, expected a string"},
      {"hash as text", slot_with(cat({slot0, version, txt("hash"), txt("ab")}), 3),
       p + "invalid type: string \"ab\", expected a CBOR byte string or byte sequence"},
      {"hash as map", slot_with(cat({slot0, version, txt("hash"), {0xA0}}), 3),
       p + "invalid type: map, expected a CBOR byte string or byte sequence"},
      {"hash element 256",
       slot_with(cat({slot0, version, txt("hash"), {0x82, 0x01, 0x19, 0x01, 0x00}}), 3),
       p + "invalid value: integer `256`, expected u8"},
      {"hash element -1", slot_with(cat({slot0, version, txt("hash"), {0x81, 0x20}}), 3),
       p + "invalid value: integer `-1`, expected u8"},
      {"hash element text", slot_with(cat({slot0, version, txt("hash"), {0x81}, txt("a")}), 3),
       p + "invalid type: string \"a\", expected u8"},
      {"active as integer", slot_with(cat({slot0, version, txt("active"), {0x01}}), 3),
       p + "invalid type: integer `1`, expected a boolean"},
      {"pending as null", slot_with(cat({slot0, version, txt("pending"), {0xF6}}), 3),
       p + "invalid type: null, expected a boolean"},
      {"version twice", slot_with(cat({slot0, version, version}), 3),
       p + "duplicate field `version`"},
      {"empty body",
       {},
       p + "[json.exception.parse_error.110] parse error at byte 1: syntax error while parsing "
           "CBOR value: unexpected end of input"},
      {"trailing byte",
       {0xA0, 0x00},
       p + "[json.exception.parse_error.110] parse error at byte 2: syntax error while parsing "
           "CBOR value: expected end of input; last byte: 0x00"},
      {"cut short", cat({{0xA1}, txt("images"), {0x81, 0xA2}, slot0}),
       p + "[json.exception.parse_error.110] parse error at byte 17: syntax error while parsing "
           "CBOR string: unexpected end of input"},
      {"tagged value",
       {0xC0, 0x60},
       p + "[json.exception.parse_error.112] parse error at byte 1: syntax error while parsing "
           "CBOR value: invalid byte: 0xC0"},
      {"integer key",
       {0xA1, 0x01, 0x00},
       p + "[json.exception.parse_error.113] parse error at byte 2: syntax error while parsing "
           "CBOR string: expected length specification (0x60-0x7B) or indefinite string type "
           "(0x7F); last byte: 0x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.body), c.text) << c.name;
}

// One byte is enough to open another level, so a small body can nest thousands deep, and a reader
// that recurses once per level could run out of stack. The bound applies to skipped values too,
// because they still have to be walked through to find their end.
TEST(SmpReplyTest, HostileBodiesEndInAnErrorNotACrash) {
  const std::string deep = "CBOR decoding failed: nesting deeper than 128 levels";
  // 10,000 nested arrays, at the top and as the value of a key we would skip.
  EXPECT_EQ(decode_text(repeat(0x81, 10000)), deep);
  EXPECT_EQ(decode_text(cat({{0xA1}, txt("x"), repeat(0x81, 10000), {0x00}})), deep);
  EXPECT_EQ(upload_text(repeat(0x9F, 10000)), deep);
  // Up to the bound is still read: the map plus 127 arrays is 128 levels.
  EXPECT_EQ(decode_text(cat({{0xA1}, txt("x"), repeat(0x81, 127), {0x00}})), "ok");
  // One array more makes 129 levels together with the outer map.
  EXPECT_EQ(decode_text(cat({{0xA1}, txt("x"), repeat(0x81, 128), {0x00}})), deep);

  // Lengths and counts near 2^64 with nothing behind them: refused without allocating them.
  const Bytes huge{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // These heads open a byte string, a text, an array and a map, each with its length or count in
  // the next 8 bytes. A reader that reserved room for the announced number first would fail on
  // memory instead of reporting a parse error.
  for (std::uint8_t head : {0x5B, 0x7B, 0x9B, 0xBB}) {
    const Bytes body = cat({{0xA1}, txt("images"), {head}, huge});
    EXPECT_TRUE(decode_text(body).starts_with("CBOR decoding failed: [json.exception.parse_error"))
        << int(head) << ": " << decode_text(body);
  }
}

// Text from the peer need not be UTF-8: its stray bytes are quoted one by one, never fatal.
TEST(SmpReplyTest, TextThatIsNotUtf8IsQuotedByteByByte) {
  // The messages repeat the text that was sent, so the quoting has to cope with arbitrary bytes.
  const std::string p = "CBOR decoding failed: invalid type: string ";
  // The body that once aborted the client: nine NULs, 0x10 and a lead byte no UTF-8 has.
  EXPECT_EQ(decode_text(cat({{0x6B}, repeat(0x00, 9), {0x10, 0xF5}})),
            p + R"("\0\0\0\0\0\0\0\0\0\u{10}\xf5", expected struct ImageStateResponse)");
  // The readable letter is kept and just the stray byte behind it is escaped.
  EXPECT_EQ(decode_text(Bytes{0x62, 'A', 0xF5}),
            p + R"("A\xf5", expected struct ImageStateResponse)");
  // 0xE4 0xB8 begins a three-byte character that breaks off. Both bytes are escaped, not just the
  // first.
  EXPECT_EQ(decode_text(cat({{0xA1}, txt("rc"), {0x63, 'a', 0xE4, 0xB8}})),
            p + R"("a\xe4\xb8", expected i32)");
  EXPECT_EQ(decode_text(cat({{0xA1}, txt("images"), {0x81, 0x61, 0x80}})),
            p + R"("\x80", expected struct ImageSlotInfo)");
  EXPECT_EQ(upload_text(cat({{0xA1}, txt("off"), {0x61, 0xFF}})), p + R"("\xff", expected u64)");
}

TEST(SmpReplyTest, UploadReplyDecodes) {
  auto r = parse_upload_rsp(cat({{0xA2}, txt("rc"), {0x00}, txt("off"), {0x18, 0x80}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (UploadRsp{.rc = 0, .off = 128}));
  // An empty map is a valid reply and leaves both fields at 0.
  EXPECT_EQ(*parse_upload_rsp(Bytes{0xA0}), (UploadRsp{.rc = 0, .off = 0}));
  // off uses the full 64 bits, so eight 0xFF bytes are a value and not an overflow.
  EXPECT_EQ(parse_upload_rsp(cat({{0xA1}, txt("off"), {0x1B}, repeat(0xFF, 8)}))->off,
            std::numeric_limits<std::uint64_t>::max());
  // The key "match" is skipped like other unknown keys, and a nonzero rc still decodes as a normal
  // reply; judging it is left to the caller.
  EXPECT_EQ(parse_upload_rsp(cat({{0xA2}, txt("rc"), {0x03}, txt("match"), {0xF5}}))->rc, 3);

  const std::string p = "CBOR decoding failed: ";
  EXPECT_EQ(upload_text(cat({{0xA1}, txt("off"), {0x20}})),
            p + "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(upload_text(cat({{0xA2}, txt("off"), {0x00}, txt("off"), {0x01}})),
            p + "duplicate field `off`");
  EXPECT_EQ(upload_text(Bytes{0xF5}),
            p + "invalid type: boolean `true`, expected struct UploadRsp");
}

// Comparing the dumped text fixes the order of the keys as well as their values. The hash is
// filled in, so its absence comes from the conversion and not from an empty field.
TEST(SmpReplyTest, SlotJsonLeavesTheHashOut) {
  ImageSlotInfo slot{.slot = 1,
                     .version = "1.5.0",
                     .hash = {1, 2, 3},
                     .active = false,
                     .confirmed = true,
                     .pending = true,
                     .bootable = true};
  nlohmann::ordered_json j = slot;
  EXPECT_EQ(j.dump(),
            R"({"slot":1,"version":"1.5.0","active":false,"confirmed":true,"pending":true,)"
            R"("bootable":true})");
}

// ---- MCUboot image check -------------------------------------------------------------------

// A 144-byte image: 32-byte header (image size 64, protected TLV 8), 64 image bytes, 8 bytes
// of protected TLV, then a 40-byte unprotected TLV trailer holding the SHA-256 below.
Bytes tiny_image() {
  // KESTOVANE_TEST_FIXTURES must expand to a string literal, since the path is formed by joining
  // adjacent literals. Binary mode keeps the bytes as they are on platforms that translate line
  // ends. A file that cannot be opened gives an empty result, which the size check in the first
  // image test reports.
  std::ifstream in(KESTOVANE_TEST_FIXTURES "/mcuboot_tiny.bin", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Digests of its first 104 bytes (header + image + protected TLV), from sha*sum.
const char* const kTinySha256 = "4ecbd2f38bd730129df2263e428f7fd1bfa99dec572b092396932492a5f93d87";
// 48 bytes as 96 hex digits, split over two literals that join without a gap.
const char* const kTinySha384 =
    "762de8e56b6d2587abd424d70edce4da41efa355ff98d9af05676309dd49249a97e71103713e6e36e8333dd129f6"
    "0957";
// 64 bytes as 128 hex digits, joined in the same way.
const char* const kTinySha512 =
    "26a510f1f96e6e2efa4b5528393e93f7a16568eea03ef901202ef3340b9a0f1e2c5182f395f2b233e0c01bf89c92"
    "f948226d58b2a0beb9e8848864f4d972faf1";

// Writes the low byte first, the order of the image header: 16 becomes 0x10, 0x00. It overwrites
// in place, so b must already hold at least at + 2 bytes.
void put_le16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Overwrites four bytes, again low byte first; b must already hold at + 4 bytes.
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One image matches under SHA-256, SHA-384 and SHA-512. The call names no algorithm, so the hash
// length of 32, 48 or 64 bytes is what tells them apart.
TEST(McubootImageTest, MatchesTheDigestOfHeaderImageAndProtectedTlv) {
  const Bytes image = tiny_image();
  ASSERT_EQ(image.size(), 144U);
  EXPECT_TRUE(matches_mcuboot_image(image, hex(kTinySha256)));
  EXPECT_TRUE(matches_mcuboot_image(image, hex(kTinySha384)));
  EXPECT_TRUE(matches_mcuboot_image(image, hex(kTinySha512)));
  // The digest of the whole file (trailer included) is not the image hash.
  EXPECT_FALSE(matches_mcuboot_image(image, sha256_bytes(image)));
  // 32 + 64 + 8 = 104 bytes are covered. The 40 bytes behind them hold the hash itself and so
  // cannot be part of what is hashed.
  EXPECT_EQ(sha256_bytes(std::span(image).first(104)), hex(kTinySha256));
  // The file may be exactly the covered length.
  EXPECT_TRUE(matches_mcuboot_image(std::span(image).first(104), hex(kTinySha256)));
}

TEST(McubootImageTest, MalformedFilesAndHashesNeverMatch) {
  const Bytes good = tiny_image();
  const Bytes sha = hex(kTinySha256);
  struct Case {
    const char* name;
    // Edits a copy of the good image in place. The empty lambdas leave it intact for the cases in
    // which the hash is at fault.
    std::function<void(Bytes&)> change;
    Bytes hash;
  };
  // With an image size of 0xFFFFFFFF, the sum 32 + 4294967295 + 8 would wrap to 39 in 32 bits and
  // seem to fit into the 144 bytes. The case passes when the sum is kept wider or checked against
  // the file size first.
  const std::vector<Case> cases = {
      {"hash of 20 bytes", [](Bytes&) {}, Bytes(sha.begin(), sha.begin() + 20)},
      {"empty hash", [](Bytes&) {}, {}},
      {"hash one byte off", [](Bytes&) {},
       [&] {
         Bytes h = sha;
         // The length stays at 32 bytes, so the comparison itself has to refuse this hash.
         h[31] ^= 1;
         return h;
       }()},
      {"shorter than a header", [](Bytes& b) { b.resize(31); }, sha},
      {"wrong magic", [](Bytes& b) { b[0] ^= 0xFF; }, sha},
      {"header size 16", [](Bytes& b) { put_le16(b, 8, 16); }, sha},
      {"image size 0", [](Bytes& b) { put_le32(b, 12, 0); }, sha},
      {"cut one byte short of the covered length", [](Bytes& b) { b.resize(103); }, sha},
      {"image size near 2^32", [](Bytes& b) { put_le32(b, 12, 0xFFFFFFFF); }, sha},
      {"every size field at its maximum",
       [](Bytes& b) {
         // The header size is at offset 8, the protected TLV size at 10 and the image size at 12.
         put_le16(b, 8, 0xFFFF);
         put_le16(b, 10, 0xFFFF);
         put_le32(b, 12, 0xFFFFFFFF);
       },
       sha},
  };
  for (const auto& c : cases) {
    // Each change starts from the unmodified image, so the cases do not add up.
    Bytes image = good;
    c.change(image);
    EXPECT_FALSE(matches_mcuboot_image(image, c.hash)) << c.name;
  }
}

}  // namespace
