/*
 * Checks hashing, hex and Base64 coding and random bytes against fixed answers and round trips.
 * The one-shot call, the incremental hasher and the file reader must all agree on the SHA-256
 * digest of "abc". Bad text or an unreadable file is expected to give a result without a value,
 * which the tests check with has_value().
 */
#include "kestovane_base/digest.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace digest = kestovane_base::digest;

TEST(Digest, ShaVectors) {
  EXPECT_EQ(digest::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest::sha384_hex(std::string_view("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(digest::sha512_hex(std::string_view("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(digest::sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, HasherMatchesOneShot) {
  digest::Hasher h(digest::Algorithm::sha256);
  h.update(std::string_view("a"));
  // An empty chunk must leave the running state alone, so "a", "" and "bc" hash as "abc".
  h.update(std::string_view(""));
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.finish_hex(), digest::sha256_hex(std::string_view("abc")));
  // Reusable after finish.
  h.update(std::string_view("abc"));
  EXPECT_EQ(h.finish_hex(), digest::sha256_hex(std::string_view("abc")));
  digest::Hasher moved = std::move(h);
  moved.update(std::string_view("abc"));
  EXPECT_EQ(moved.finish().size(), 32u);
}

TEST(Digest, FileHex) {
  auto path = std::filesystem::temp_directory_path() / "kestovane_digest_test.bin";
  {
    // The inner scope closes the stream, so the bytes are flushed before file_hex opens the file.
    std::ofstream out(path, std::ios::binary);
    out << "abc";
  }
  EXPECT_EQ(digest::file_hex(digest::Algorithm::sha256, path).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::filesystem::remove(path);
  EXPECT_FALSE(digest::file_hex(digest::Algorithm::sha256, path).has_value());
}

TEST(Digest, Hex) {
  std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(digest::to_hex(bytes), "00abff");
  // Decoding takes either letter case, while encoding gives lower case.
  EXPECT_EQ(digest::from_hex("00ABff").value(), bytes);
  EXPECT_FALSE(digest::from_hex("0").has_value());
  EXPECT_FALSE(digest::from_hex("zz").has_value());
}

TEST(Digest, Base64RoundTrip) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(digest::base64_encode(std::string_view(plain)), encoded);
    EXPECT_EQ(digest::base64_decode_to_string(encoded).value(), plain);
  }
  // 256 is 85 * 3 + 1, so this round trip also ends in a padded group.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(digest::base64_decode(digest::base64_encode(all)).value(), all);
}

TEST(Digest, Base64RefusesBadInput) {
  // "Zh==" has valid letters and padding, but h is 33 (100001) and its low four bits belong to no
  // byte; they must be zero, as in "Zg==". Likewise "Zm9=" leaves two stray bits where "Zm8=" has
  // none.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm9v\n", "Zm-v", "Zm_v", "=Zg=",
                          "Zg==Zg==", "Zm 9v", "Zm=v", "====", "Zm9v===="}) {
    EXPECT_FALSE(digest::base64_decode(bad).has_value()) << bad;
  }
}

TEST(Digest, RandomBytes) {
  auto a = digest::random_bytes(32);
  auto b = digest::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}
