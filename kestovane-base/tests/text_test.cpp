#include "kestovane_base/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace text = kestovane_base::text;

TEST(Text, TrimWhiteSpaceProperty) {
  EXPECT_EQ(text::trim_white_space("  a b \t\r\n"), "a b");
  EXPECT_EQ(text::trim_white_space("\u3000你好\u3000"), "你好");
  EXPECT_EQ(text::trim_white_space("\u00A0x\u00A0"), "x");
  EXPECT_EQ(text::trim_white_space("\u2028x\u2029"), "x");
  EXPECT_EQ(text::trim_white_space("\u1680\u2000\u200A\u202F\u205F\u0085x\u000B\u000C"), "x");
  EXPECT_EQ(text::trim_white_space("   "), "");
  EXPECT_EQ(text::trim_white_space(""), "");
  // Zero-width space and BOM are not White_Space.
  EXPECT_EQ(text::trim_white_space("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  // Inner white space stays; invalid bytes are not white space.
  EXPECT_EQ(text::trim_white_space(" a\u3000b "), "a\u3000b");
  EXPECT_EQ(text::trim_white_space(" \xff "), "\xff");
  EXPECT_EQ(text::trim_start_white_space(" a "), "a ");
  EXPECT_EQ(text::trim_end_white_space(" a "), " a");
}

TEST(Text, LowerFullPerCodePoint) {
  EXPECT_EQ(text::to_lower_full("İ"), "i\u0307");
  EXPECT_EQ(text::to_lower_full("ABC Ünïcödé"), "abc ünïcödé");
  EXPECT_EQ(text::to_lower_full("ΑΣ"), "ασ");  // per code point: no final sigma
  EXPECT_EQ(text::to_lower_full("打开QQ"), "打开qq");
  EXPECT_EQ(text::to_lower_full("ＡＢ"), "ａｂ");
  EXPECT_EQ(text::to_lower_full("a\xff" "B"), "a\xff" "b");
  EXPECT_EQ(text::to_upper_full("straße"), "STRASSE");
}

TEST(Text, CaseMappingNeedsNoLocale) {
  // Title-case letters, multi-character upper-case mappings and a letter outside the BMP.
  EXPECT_EQ(text::to_lower_full("ǅ"), "ǆ");
  EXPECT_EQ(text::to_upper_full("ǅ"), "Ǆ");
  EXPECT_EQ(text::to_upper_full("ŉﬁ"), "ʼNFI");
  EXPECT_EQ(text::to_lower_full("𐐀"), "𐐨");
  EXPECT_EQ(text::to_upper_full("𐐨"), "𐐀");
  // A Turkish locale changes nothing: the mapping is the locale-free one.
  const std::string saved = setlocale(LC_ALL, nullptr);
  if (setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr) {
    EXPECT_EQ(text::to_lower_full("İI"), "i\u0307i");
    EXPECT_EQ(text::to_upper_full("iı"), "II");
    setlocale(LC_ALL, saved.c_str());
  }
}

TEST(Text, TrimEndStepsBackOverWholeSequences) {
  // Multi-byte white space and text before it, walked from the end.
  EXPECT_EQ(text::trim_end_white_space("x😀\u3000\u2003"), "x😀");
  EXPECT_EQ(text::trim_end_white_space("中\u00A0"), "中");
  // Bytes that do not end in a well-formed sequence stop the trim and are kept.
  EXPECT_EQ(text::trim_end_white_space("x\xe3\x80 "), "x\xe3\x80");
  EXPECT_EQ(text::trim_end_white_space(" \x80\x80\x80\x80 "), " \x80\x80\x80\x80");
  EXPECT_EQ(text::trim_end_white_space("\xe3\x80\x80\x80"), "\xe3\x80\x80\x80");
  // An over-long encoding of a space is not a space.
  EXPECT_EQ(text::trim_end_white_space("x\xc0\xa0"), "x\xc0\xa0");
}

TEST(Text, Utf16RoundTrip) {
  std::string s = "a中😀";
  std::u16string u = text::utf8_to_utf16(s);
  EXPECT_EQ(u, u"a中😀");
  EXPECT_EQ(u.size(), 4u);
  EXPECT_EQ(text::utf16_to_utf8(u), s);
  EXPECT_EQ(text::utf8_to_utf16("a\xff"), u"a\uFFFD");
  EXPECT_FALSE(text::utf8_to_utf16_strict("a\xff").has_value());
  std::u16string lone = u"x";
  lone.push_back(static_cast<char16_t>(0xD800));
  EXPECT_EQ(text::utf16_to_utf8(lone), "x\uFFFD");
  EXPECT_FALSE(text::utf16_to_utf8_strict(lone).has_value());
}

TEST(Text, Validity) {
  EXPECT_TRUE(text::is_valid_utf8("héllo 中 😀"));
  EXPECT_FALSE(text::is_valid_utf8("\xff"));
  EXPECT_FALSE(text::is_valid_utf8("\xc3"));
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // encoded surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xc0\x80"));      // overlong
}

TEST(Text, CodePoints) {
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;
  for (auto cp : text::CodePoints("a中😀")) {
    cps.push_back(cp.value);
    offsets.push_back(cp.offset);
  }
  EXPECT_EQ(cps, (std::vector<char32_t>{U'a', U'中', U'😀'}));
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 4}));
  EXPECT_EQ(text::code_point_count("a中😀"), 3u);
  EXPECT_EQ(text::to_code_points("a\xff"), (std::u32string{U'a', 0xFFFD}));
  EXPECT_EQ(text::from_code_points(U"中x"), "中x");
}

TEST(Text, AsciiCase) {
  EXPECT_TRUE(text::equals_ignore_ascii_case("Hello", "hELLO"));
  EXPECT_FALSE(text::equals_ignore_ascii_case("Ä", "ä"));
  EXPECT_TRUE(text::starts_with_ignore_ascii_case("WeChat.exe", "wechat"));
  EXPECT_TRUE(text::ends_with_ignore_ascii_case("WeChat.EXE", ".exe"));
  EXPECT_LT(text::compare_ignore_ascii_case("abc", "ABD"), 0);
  EXPECT_EQ(text::compare_ignore_ascii_case("abc", "ABC"), 0);
  EXPECT_GT(text::compare_ignore_ascii_case("abcd", "ABC"), 0);
  EXPECT_EQ(text::ascii_to_lower("AbÇ"), "abÇ");
}

TEST(Text, TruncateAtBoundary) {
  EXPECT_EQ(text::truncate_at_char_boundary("a中b", 2), "a");
  EXPECT_EQ(text::truncate_at_char_boundary("a中b", 4), "a中");
  EXPECT_EQ(text::truncate_at_char_boundary("abc", 10), "abc");
}

TEST(Text, ExcerptCutsLongValuesAtABoundary) {
  EXPECT_EQ(text::excerpt(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(text::excerpt(std::string(65, 'a')), std::string(64, 'a') + "…");
  // 21 three-byte characters are 63 bytes; the 22nd would end past the limit.
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += "中";
  std::string cut;
  for (int i = 0; i < 21; ++i) cut += "中";
  EXPECT_EQ(text::excerpt(wide), cut + "…");
  EXPECT_EQ(text::excerpt("abcdef", 3), "abc…");
  EXPECT_EQ(text::excerpt(""), "");
}

TEST(Text, IsWhiteSpace) {
  EXPECT_TRUE(text::is_white_space(U'\u3000'));
  EXPECT_FALSE(text::is_white_space(U'\u200B'));
}

TEST(Text, ControlCharactersAreTakenOutOfOutsideText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Line breaks and tabs are text; everything else below U+0020 acts.
      {"ls\ntouch FILE\r\n\tx", "ls\ntouch FILE\r\n\tx"},
      {std::string("a\0b", 3), "ab"},
      {"rm\b\b\x1b[2J\x7f\x03\x04\x1a!", "rm[2J!"},
      // C1 controls (U+0085 NEL, U+009B CSI), not the Latin-1 letters after them.
      {"\u0085x\u009B1m\u00A0é", "x1m\u00A0é"},
      // Bidirectional embeddings, overrides and isolates, not the marks.
      {"\u202Atxt.exe\u202E\u2066\u2067\u2068\u2069\u200E\u200F", "txt.exe\u200E\u200F"},
      {"打开 GitHub 页面", "打开 GitHub 页面"},
      {"\U0001F600", "\U0001F600"},
      {"\xff", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::without_control_characters(c.in), c.out) << c.in;
}
