/*
 * Tests how secrets are sealed with a key kept in a file, and the fake that stands in for it. The
 * key file is created by the first seal and read again by later instances, so the tests alter that
 * file between calls to reach each refusal: missing, wrong size, wrong owner, or a different key.
 * Failures come back as results with a message, and the tests match the part of it that tells the
 * causes apart. Each key-file test works in a temporary directory of its own.
 */
#include "kestovane_platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kestovane_base/test_support.hpp"

namespace dp = kestovane_platform::data_protection;

namespace {

using kestovane_base::test_support::TempDir;

dp::Bytes bytes(std::string_view text) {
  return dp::Bytes(text.begin(), text.end());
}

}  // namespace

TEST(SodiumKeyFileProtection, RoundTripCreatesPrivateKeyFile) {
  TempDir dir;
  // The settings directory does not exist yet, so the first seal has to create it as well as the
  // key.
  const auto key_file = dir.path() / "settings" / "protection.key";
  dp::SodiumKeyFileProtection protection(key_file);
  auto sealed = protection.protect(bytes("sk-secret"));
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(std::string(sealed->begin(), sealed->end()).find("sk-secret"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode; what remains must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // A second instance (a later run) opens it with the same key file.
  dp::SodiumKeyFileProtection later(key_file);
  auto opened = later.unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, bytes("sk-secret"));

  // No temporary file is left beside the key.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(key_file.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(SodiumKeyFileProtection, EachSealUsesAFreshNonce) {
  TempDir dir;
  dp::SodiumKeyFileProtection protection(dir.path() / "k");
  auto a = protection.protect(bytes("same"));
  auto b = protection.protect(bytes("same"));
  ASSERT_TRUE(a && b);
  // Same text and same key, so only a nonce that differs per seal can make the results differ.
  // Opening the second one shows that the nonce travels with the sealed value.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*protection.unprotect(*b), bytes("same"));
}

TEST(SodiumKeyFileProtection, EmptySecretRoundTrips) {
  TempDir dir;
  dp::SodiumKeyFileProtection protection(dir.path() / "k");
  // An empty secret still gives a sealed value that opens, so "empty" stays distinct from
  // "failed".
  auto sealed = protection.protect({});
  ASSERT_TRUE(sealed);
  auto opened = protection.unprotect(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(SodiumKeyFileProtection, ValueOfAnotherKeyOrDamagedValueDoesNotOpen) {
  TempDir dir;
  dp::SodiumKeyFileProtection mine(dir.path() / "mine.key");
  dp::SodiumKeyFileProtection theirs(dir.path() / "theirs.key");
  auto sealed = theirs.protect(bytes("their secret"));
  ASSERT_TRUE(sealed);
  // Without this call mine would have no key file, and the refusal below would come from that and
  // not from the wrong key.
  ASSERT_TRUE(mine.protect(bytes("x")));  // mine has a key of its own
  EXPECT_FALSE(mine.unprotect(*sealed));

  auto damaged = *sealed;
  // One flipped bit is enough: the value is authenticated, so even the right key refuses it and
  // returns no altered text.
  damaged.back() ^= 1;
  EXPECT_FALSE(theirs.unprotect(damaged));
  // Three bytes are too few for a nonce and an authentication tag, so the length has to be checked
  // before either is read.
  EXPECT_FALSE(theirs.unprotect(dp::Bytes{1, 2, 3}));
  EXPECT_FALSE(theirs.unprotect({}));
}

TEST(SodiumKeyFileProtection, UnprotectWithoutKeyFileFailsAndCreatesNothing) {
  TempDir dir;
  dp::SodiumKeyFileProtection other(dir.path() / "other.key");
  auto sealed = other.protect(bytes("s"));
  ASSERT_TRUE(sealed);
  dp::SodiumKeyFileProtection fresh(dir.path() / "missing.key");
  auto opened = fresh.unprotect(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("not found"), std::string::npos);
  // Opening must not create a key, as a new one could never open a value sealed with another.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.key"));
}

TEST(SodiumKeyFileProtection, KeyFileOfWrongSizeIsRefused) {
  TempDir dir;
  const auto key_file = dir.path() / "k";
  {
    std::FILE* f = std::fopen(key_file.c_str(), "wb");
    // Five bytes where a key has 32. Sealing fails too, so a damaged key file is not used for new
    // values.
    std::fputs("short", f);
    std::fclose(f);
  }
  dp::SodiumKeyFileProtection protection(key_file);
  auto sealed = protection.protect(bytes("s"));
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().find("wrong size"), std::string::npos);
}

TEST(SodiumKeyFileProtection, KeyFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  TempDir dir;
  const auto key_file = dir.path() / "k";
  dp::SodiumKeyFileProtection protection(key_file);
  auto sealed = protection.protect(bytes("s"));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(::chown(key_file.c_str(), 65534, 65534), 0);
  // The same object has just sealed with this key, so the refusal shows that the owner is checked
  // on each use and not only when the key is first read.
  auto opened = protection.unprotect(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("another user"), std::string::npos);
}

TEST(FakeDataProtection, RoundTripsCountsAndFailsOnRequest) {
  dp::FakeDataProtection fake;
  auto sealed = fake.protect(bytes("abc"));
  ASSERT_TRUE(sealed);
  EXPECT_NE(*sealed, bytes("abc"));
  EXPECT_EQ(*fake.unprotect(*sealed), bytes("abc"));
  EXPECT_FALSE(fake.unprotect(bytes("abc")));  // never sealed
  fake.fail_unprotect("other user");
  EXPECT_EQ(fake.unprotect(*sealed).error(), "other user");
  fake.fail_protect("no key");
  EXPECT_EQ(fake.protect(bytes("x")).error(), "no key");
  // Calls that fail are counted as well: two seals, one of them refused, and three attempts to
  // open, of which only the first succeeded.
  EXPECT_EQ(fake.protect_calls(), 2u);
  EXPECT_EQ(fake.unprotect_calls(), 3u);
}

TEST(DataProtectionOverride, InstalledForItsScope) {
  EXPECT_EQ(dp::installed_override(), nullptr);
  auto fake = std::make_shared<dp::FakeDataProtection>();
  {
    // The override lasts as long as this object; leaving the block restores the state with none
    // installed.
    dp::ScopedOverride scope(fake);
    EXPECT_EQ(dp::installed_override(), fake);
  }
  EXPECT_EQ(dp::installed_override(), nullptr);
}

// A key file that a copy or a restore left readable by others is made private before it is
// used, and the user hears once that what it protects may have been read.
TEST(SodiumKeyFileProtection, KeyFileReadableByOthersIsMadePrivateAndSaidOnce) {
  // Added to the 0600 of a new key file, these give 0644 and 0602, so both a readable and a
  // writable file are covered.
  for (const auto loose : {std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                           std::filesystem::perms::others_write}) {
    TempDir dir;
    const auto key_file = dir.path() / "k";
    // This temporary instance only creates the key and a sealed value. The instance with the
    // listener is made after the permissions are loosened.
    auto sealed = dp::SodiumKeyFileProtection(key_file).protect(bytes("s"));
    ASSERT_TRUE(sealed);
    std::filesystem::permissions(key_file, loose, std::filesystem::perm_options::add);

    std::vector<dp::Notice> heard;
    dp::SodiumKeyFileProtection protection(key_file,
                                           [&](const dp::Notice& n) { heard.push_back(n); });
    auto opened = protection.unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, bytes("s"));
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Two more uses after the repair must stay silent, which is why exactly one notice is expected
    // below.
    ASSERT_TRUE(protection.protect(bytes("t")));
    ASSERT_TRUE(protection.unprotect(*sealed));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].level, dp::Notice::Level::Warning);
    EXPECT_NE(heard[0].text.find(key_file.string()), std::string::npos) << heard[0].text;
    EXPECT_NE(heard[0].text.find("may already have been read"), std::string::npos);
  }
}
