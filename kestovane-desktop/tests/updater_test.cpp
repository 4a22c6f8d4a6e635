// The self-updater against a loopback feed, with keys and signatures made in the test.
#include "kestovane_desktop/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/process.hpp"
#include "kestovane_base/test_support.hpp"
#include "update_test_support.hpp"

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
namespace updater = kestovane_desktop::updater;
using kestovane_base::test_support::read_file;
using kestovane_base::test_support::TempDir;
using update_test::FeedServer;
using update_test::release_json;
using update_test::TestKey;

namespace {

// Replaces whatever the file held. The stream closes on return, so a caller can read the file or
// change its mode straight away.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Repeatable filler, so a test can compare whole files. Byte i is seed + (i * 7) % 23, which for
// 'a' begins a, h, o, v, f and repeats after 23 bytes.
std::string package_bytes(std::size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 23);
  return s;
}

// Files in `dir` other than `keep`.
std::vector<std::string> others_in(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  // Not recursive and in no fixed order, so the callers look at just the number of names. An empty
  // result shows that an install left no temporary file beside the executable.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) names.push_back(e.path().filename().string());
  return names;
}

updater::UpdaterConfig config_of(std::string version, std::string key, fs::path exe = {}) {
  updater::UpdaterConfig c;
  c.current_version = std::move(version);
  c.pubkey = std::move(key);
  c.executable = std::move(exe);
  return c;
}

// Everything one update needs: a key, a feed, and an executable alone in its directory. The member
// order matters: exe is built from dir, and rt comes last so that it is destroyed first, while the
// feed and the directory still exist.
struct Fixture {
  TestKey key;
  FeedServer feed;
  TempDir dir{"updater"};
  fs::path exe = dir / "kestovane_client";
  async::Runtime rt{async::Runtime::Options{2, 2}};

  Fixture() {
    // This text tells an untouched executable from a replaced one. The unusual mode set next is
    // what the install test expects to find again on the new file.
    write_file(exe, "old client");
    ::chmod(exe.c_str(), 0751);
  }

  // The installed version is fixed at 0.1.0, so feed paths end in /0.1.0 and an offer has to be
  // higher to count. A refused endpoint comes back as the error, as a failed build does.
  std::expected<updater::Updater, std::string> make(updater::Limits limits = {}) {
    auto config = config_of("0.1.0", key.public_key(), exe);
    config.limits = limits;
    updater::UpdaterBuilder builder(std::move(config));
    if (auto ok = builder.endpoints({feed.endpoint()}); !ok) return std::unexpected(ok.error());
    return std::move(builder).build();
  }

  // Blocks until the check has run on rt. The result has two layers: an error means that the check
  // failed, while an empty optional means that it worked and found nothing newer.
  std::expected<std::optional<updater::Update>, std::string> check(updater::Updater& u) {
    return async::block_on(rt, u.check());
  }

  // Offers `version` with `package` signed for it.
  void offer(const std::string& version, const std::string& package,
             std::optional<std::string> notes = std::nullopt,
             std::optional<std::string> date = std::nullopt) {
    // The package goes out with its length announced, and the trusted comment carries the version
    // as one of two words. Tests that need another form set up the feed directly.
    feed.set_package(package);
    feed.offer(release_json(version, feed.package_url(),
                            key.sign(package, "timestamp:1 version:" + version), notes, date));
  }
};

// Records what the download callbacks report. The callbacks hold a pointer to this object, so it
// must outlive the download. Only on_chunk takes the lock, so read the totals after block_on has
// returned.
struct Chunks {
  std::mutex m;
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> seen;
  int downloaded = 0;
  updater::ChunkCallback on_chunk() {
    // n is the size of this piece, not a running total; total is the announced size of the
    // package, or empty when the server sent none.
    return [this](std::size_t n, std::optional<std::uint64_t> total) {
      std::lock_guard lock(m);
      seen.emplace_back(n, total);
    };
  }
  updater::DownloadedCallback on_downloaded() {
    return [this] { ++downloaded; };
  }
  std::size_t sum() {
    std::size_t s = 0;
    for (auto& [n, t] : seen) s += n;
    return s;
  }
};

}  // namespace

// ---- versions and dates ----------------------------------------------------------------------

TEST(UpdaterVersion, OrdersByPrecedence) {
  // Each pair separates two rules. 0.1.9 before 0.1.10 fails if numbers are compared as text,
  // alpha.1 before alpha.beta needs numeric identifiers to rank below words, and 0.1.1-rc.1 beats
  // 0.1.0 because the patch number is compared before the pre-release.
  struct Case {
    const char* lower;
    const char* higher;
  } cases[] = {
      {"0.1.0", "0.2.0"},
      {"0.1.9", "0.1.10"},
      {"0.9.9", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"0.1.0", "0.1.1-rc.1"},
  };
  for (const auto& c : cases) {
    auto a = updater::SemVer::parse(c.lower), b = updater::SemVer::parse(c.higher);
    ASSERT_TRUE(a && b) << c.lower << " " << c.higher;
    EXPECT_LT(*a, *b) << c.lower << " < " << c.higher;
    EXPECT_GT(*b, *a) << c.higher << " > " << c.lower;
  }
  // Build metadata does not count in the order, so a rebuild of the installed version is not an
  // update; the check test relies on this with 0.1.0+rebuild.
  EXPECT_EQ(*updater::SemVer::parse("1.2.3+build.5"), *updater::SemVer::parse("1.2.3"));
}

TEST(UpdaterVersion, RefusesWhatIsNotASemanticVersion) {
  // Besides missing and surplus parts, these cover leading zeros, empty identifiers, a leading
  // space, and a major number of twenty nines, which does not fit in 64 bits.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3",
                          "1.2.3+", "1.2.3-a..b", " 1.2.3", "1.2.x", "99999999999999999999.0.0"})
    EXPECT_FALSE(updater::SemVer::parse(bad)) << bad;
}

TEST(UpdaterDate, ReadsRfc3339WithItsOffset) {
  // The wanted value keeps the local time as written, with the offset in seconds as its last
  // field: 09:05 at +08:00 stays 9:05 with 28800, and -05:30 gives -(5 * 3600 + 30 * 60) = -19800.
  // The field before it is the fraction in nanoseconds, so .25 becomes 250,000,000 and a tenth
  // digit is dropped.
  struct Case {
    const char* text;
    updater::DateTime want;
  } cases[] = {
      {"2025-03-01T09:05:00+08:00", {2025, 3, 1, 9, 5, 0, 0, 8 * 3600}},
      {"2025-03-01t01:05:00.25Z", {2025, 3, 1, 1, 5, 0, 250'000'000, 0}},
      {"2024-02-29 23:59:59.123456789-05:30", {2024, 2, 29, 23, 59, 59, 123'456'789, -19800}},
      {"2024-12-31T00:00:00.1234567891Z", {2024, 12, 31, 0, 0, 0, 123'456'789, 0}},
  };
  for (const auto& c : cases) {
    auto d = updater::DateTime::parse_rfc3339(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // 2025 has no 29 February, hour 24 and second 60 are out of range, and an offset is required and
  // must be written with its colon.
  for (const char* bad : {"2025-03-01", "2025-02-29T00:00:00Z", "2025-03-01T24:00:00Z",
                          "2025-03-01T09:05:00", "2025-03-01T09:05:00.Z", "2025-03-01T09:05:60Z",
                          "2025-03-01T09:05:00+0800", "2025-13-01T00:00:00Z"})
    EXPECT_FALSE(updater::DateTime::parse_rfc3339(bad)) << bad;
}

// ---- minisign --------------------------------------------------------------------------------

TEST(UpdaterMinisign, VerifiesBothFormsAndRefusesEveryTamperedPart) {
  TestKey key, other;
  auto pub = updater::PublicKey::parse(key.public_key());
  ASSERT_TRUE(pub) << pub.error();
  auto from_file = updater::PublicKey::parse(key.public_key_file());
  ASSERT_TRUE(from_file) << from_file.error();
  // The whole key file and its bare Base64 line have to give the same key, since either may be
  // configured.
  EXPECT_EQ(from_file->key, pub->key);
  const std::string file = package_bytes(5000);
  // The span only borrows the string, so it is used on the named strings here, which outlive each
  // call.
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::string changed = file;
  // Flips one bit and keeps the length, so that nothing but the signature can reveal the change.
  changed[1234] ^= 1;

  // The legacy form signs the file's own bytes, the other one a 64-byte hash of them. Both go
  // through the same checks, so neither form can be accepted with less.
  for (bool legacy : {false, true}) {
    auto sig = updater::Signature::parse(key.sign(file, "version:0.2.0", legacy));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->algorithm, legacy ? updater::Signature::Algorithm::Legacy
                                     : updater::Signature::Algorithm::Prehashed);
    EXPECT_TRUE(updater::verify_comment(*pub, *sig, "0.2.0"));
    EXPECT_TRUE(updater::verify_message(*pub, *sig, bytes(file)));
    EXPECT_EQ(updater::verify_message(*pub, *sig, bytes(changed)).error(),
              "the package's signature does not verify");

    // The comment claims 0.3.0 while the global signature covers 0.2.0. Passing no expected
    // version below switches the version rule off, so the failure can come from the signature
    // alone.
    auto edited = updater::Signature::parse(
        key.sign(file, "version:0.3.0", legacy, std::string("version:0.2.0")));
    ASSERT_TRUE(edited);
    EXPECT_EQ(updater::verify_comment(*pub, *edited, std::nullopt).error(),
              "the trusted comment's signature does not verify");

    // The other key has its own random key id, and the error names both ids, which tells a wrong
    // key from a damaged signature.
    auto foreign = updater::Signature::parse(other.sign(file, "version:0.2.0", legacy));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(updater::verify_comment(*pub, *foreign, "0.2.0").error(),
              "the package was signed with another key (key id " +
                  updater::key_id_text(other.key_id) + ", expected " +
                  updater::key_id_text(key.key_id) + ")");
  }
}

TEST(UpdaterMinisign, TheTrustedCommentMustStateTheOfferedVersion) {
  TestKey key;
  auto pub = *updater::PublicKey::parse(key.public_key());
  // The version has to be stated exactly once, as a word of its own after a space, a tab or the
  // start. Stating it twice, even with the same value, counts as not stating it, and so does an
  // empty value. The match is exact, so 0.2.0-rc.1 does not stand for 0.2.0.
  struct Case {
    const char* comment;
    std::optional<std::string> error;
  } cases[] = {
      {"version:0.2.0", std::nullopt},
      {"timestamp:1700000000\tfile:kestovane_client version:0.2.0", std::nullopt},
      {"version:0.3.0", "the signature is for version 0.3.0, not 0.2.0"},
      {"version:0.2.0-rc.1", "the signature is for version 0.2.0-rc.1, not 0.2.0"},
      {"kestovane 0.2.0",
       "the signature states no version (the trusted comment needs "
       "version:0.2.0)"},
      {"version:0.2.0 version:0.2.0",
       "the signature states no version (the trusted comment "
       "needs version:0.2.0)"},
      {"version:", "the signature states no version (the trusted comment needs version:0.2.0)"},
  };
  for (const auto& c : cases) {
    // Each comment is really signed with the right key, so the version rule alone decides the
    // outcome.
    auto sig = *updater::Signature::parse(key.sign("x", c.comment));
    auto r = updater::verify_comment(pub, sig, "0.2.0");
    if (c.error)
      EXPECT_EQ(r.error(), *c.error) << c.comment;
    else
      EXPECT_TRUE(r) << c.comment << ": " << r.error();
    // Without the requirement only the signatures count.
    EXPECT_TRUE(updater::verify_comment(pub, sig, std::nullopt)) << c.comment;
  }
}

TEST(UpdaterMinisign, RefusesUnreadableKeysAndSignatures) {
  TestKey key;
  for (const char* bad : {"", "not base64!", "RWQ=", "untrusted comment: x\n"})
    EXPECT_FALSE(updater::PublicKey::parse(bad)) << bad;
  // A signature line where the key belongs.
  const std::string sig_text = key.sign("x", "version:1.0.0");
  // Drops the first line, and the parse below gets the second one. That line holds 2 + 8 + 64 = 74
  // bytes once decoded, where a key holds 2 + 8 + 32 = 42.
  auto lines = sig_text.substr(sig_text.find('\n') + 1);
  EXPECT_FALSE(updater::PublicKey::parse(lines.substr(0, lines.find('\n'))));

  EXPECT_TRUE(updater::Signature::parse(sig_text));
  std::string crlf;
  // Turns each line end into CR LF, as a file that passed through another system may have; the
  // signature must still parse.
  for (char c : sig_text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(updater::Signature::parse(crlf));
  // The search starts before the final newline, so it finds the one ahead of the last line. The
  // cut removes the global signature and leaves three lines of four.
  EXPECT_FALSE(
      updater::Signature::parse(sig_text.substr(0, sig_text.rfind('\n', sig_text.size() - 2))));
  // A fifth line is refused too: the text must be the four lines and nothing more.
  EXPECT_FALSE(updater::Signature::parse(sig_text + "extra\n"));
  // The right number of lines, but with a public key where the signature line belongs.
  EXPECT_FALSE(updater::Signature::parse("untrusted comment: x\n" + key.public_key() +
                                         "\ntrusted comment: y\nAAAA\n"));
}

#ifdef KESTOVANE_MINISIGN
// Keys and signatures of Debian's minisign tool verify too (prehashed and legacy).
TEST(UpdaterMinisign, AcceptsWhatTheMinisignToolMakes) {
  TempDir dir("minisign");
  const fs::path pub = dir / "test.pub", sec = dir / "test.key", file = dir / "update.bin";
  write_file(file, package_bytes(100000));
  // Runs the tool and waits for it. The result is its exit code, or -1 when it could not be
  // started or was ended by a signal, so a comparison with 0 covers each kind of failure.
  auto run = [&](std::vector<std::string> args) {
    auto pid = kestovane_base::process::spawn(KESTOVANE_MINISIGN, args);
    if (!pid) return -1;
    int status = 0;
    ::waitpid(*pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // -W makes a key without a password; otherwise the tool would stop to ask for one.
  ASSERT_EQ(run({"-G", "-W", "-p", pub.string(), "-s", sec.string()}), 0);
  auto key = updater::PublicKey::parse(read_file(pub));
  ASSERT_TRUE(key) << key.error();
  const std::string content = read_file(file);
  for (bool legacy : {false, true}) {
    std::vector<std::string> args = {
        "-S", "-s", sec.string(), "-m", file.string(), "-t", "version:0.2.0 file:update.bin"};
    // Goes in right after -S and selects the legacy form; without it the tool prehashes.
    if (legacy) args.insert(args.begin() + 1, "-l");
    ASSERT_EQ(run(args), 0);
    // The tool writes beside the signed file, so the second pass replaces the signature of the
    // first.
    auto sig = updater::Signature::parse(read_file(file.string() + ".minisig"));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(updater::verify_comment(*key, *sig, "0.2.0"));
    EXPECT_TRUE(updater::verify_message(
        *key, *sig,
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  }
}
#endif

// ---- building --------------------------------------------------------------------------------

TEST(UpdaterBuilder, TakesHttpsAndLoopbackEndpointsOnly) {
  TestKey key;
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://updates.example/v1/app/update/{{target}}/{{arch}}/{{current_version}}", true},
      {"http://127.0.0.1:9/feed", true},
      {"http://127.8.0.1/feed", true},
      {"http://localhost:8080/feed", true},
      {"http://[::1]:8080/feed", true},
      {"http://updates.example/feed", false},
      {"http://128.0.0.1/feed", false},
      {"ftp://127.0.0.1/feed", false},
      {"https://", false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    updater::UpdaterBuilder b(config_of("0.1.0", key.public_key()));
    EXPECT_EQ(b.endpoints({c.url}).has_value(), c.ok) << c.url;
  }
  updater::UpdaterBuilder b(config_of("0.1.0", key.public_key()));
  EXPECT_EQ(b.endpoints({"http://updates.example/feed"}).error(),
            "update addresses must use https: http://updates.example/feed");
}

TEST(UpdaterBuilder, FillsThePlaceholdersAndNeedsAKey) {
  TestKey key;
  updater::UpdaterBuilder b(config_of("0.1.0", key.public_key(), "/tmp/x"));
  // The query is there to show that filling the placeholders leaves the rest of the address alone:
  // a+b has to come back as a+b, not re-encoded.
  ASSERT_TRUE(b.endpoints(
      {"https://u.example/v1/app/update/{{target}}/{{arch}}/{{current_version}}?channel=a+b"}));
  auto u = std::move(b).build();
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->feed_urls(), std::vector<std::string>{
                                "https://u.example/v1/app/update/linux/x86_64/0.1.0?channel=a+b"});

  // A bad key is not noticed by the constructor or by endpoints(); build() is what reports it, and
  // likewise a missing endpoint below.
  updater::UpdaterBuilder no_key(config_of("0.1.0", ""));
  ASSERT_TRUE(no_key.endpoints({"https://u.example/"}));
  EXPECT_EQ(std::move(no_key).build().error(),
            "invalid public key: the public key is not a minisign key");
  updater::UpdaterBuilder no_endpoint(config_of("0.1.0", key.public_key()));
  EXPECT_EQ(std::move(no_endpoint).build().error(), "no update endpoint configured");
}

// ---- the feed --------------------------------------------------------------------------------

TEST(UpdaterCheck, OffersOnlyANewerRelease) {
  Fixture f;
  auto u = f.make();
  ASSERT_TRUE(u) << u.error();

  // 204 is the feed's way to say that there is nothing to offer, so the check succeeds with an
  // empty optional rather than an error.
  f.feed.answer(204);
  auto none = f.check(*u);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  auto requests = f.feed.feed_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/app/update/linux/x86_64/0.1.0");

  // None of these ranks above the installed 0.1.0: the same version, an older one, its own
  // pre-release, and a rebuild that compares equal. Each is properly signed, so the version is the
  // only reason to pass it over.
  for (const char* version : {"0.1.0", "0.0.9", "0.1.0-rc.1", "0.1.0+rebuild"}) {
    f.offer(version, "pkg");
    auto r = f.check(*u);
    ASSERT_TRUE(r) << version << ": " << r.error();
    EXPECT_FALSE(*r) << version;
  }

  f.offer("0.2.0", "pkg", "Fixes", "2025-03-01T09:05:00+08:00");
  auto newer = f.check(*u);
  ASSERT_TRUE(newer) << newer.error();
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->version(), "0.2.0");
  EXPECT_EQ((*newer)->notes(), "Fixes");
  EXPECT_EQ((*newer)->date(), (updater::DateTime{2025, 3, 1, 9, 5, 0, 0, 28800}));

  // The feed leaves out notes and pub_date here, and both must arrive as absent, not as empty
  // values.
  f.offer("0.1.1", "pkg");
  auto bare = f.check(*u);
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->notes(), std::nullopt);
  EXPECT_EQ((*bare)->date(), std::nullopt);
  // Seven checks have run by now, two of them with an update to offer, and none may fetch the
  // package; that waits for download_and_install.
  EXPECT_EQ(f.feed.package_requests(), 0);
}

TEST(UpdaterCheck, RefusesUnreadableOrOversizedFeeds) {
  Fixture f;
  updater::Limits limits;
  // Large enough for the short replies below, while the last case exceeds it with 3000 characters
  // of notes.
  limits.max_feed_bytes = 2048;
  auto u = f.make(limits);
  ASSERT_TRUE(u);
  // The url and signature values are mere fillers, since each reply has to fail before they are
  // used. The oversized reply fails while it is being fetched, so its error starts with the
  // request and not with the feed's wording.
  struct Case {
    std::string body;
    std::string error_start;
  } cases[] = {
      {"{", "invalid update feed reply: EOF while parsing an object"},
      {R"({"version":"0.2.0","url":"u"})", "invalid update feed reply: missing field `signature`"},
      {R"({"version":"0.2.0","version":"0.3.0","url":"u","signature":"s"})",
       "invalid update feed reply: duplicate field `version`"},
      {R"({"version":"0.2.0","url":"u","signature":"s","pub_date":"yesterday"})",
       "invalid update feed reply: `yesterday` is not an RFC 3339 date-time"},
      {R"({"version":"next","url":"u","signature":"s"})",
       "invalid version in the update feed: `next` is not a semantic version"},
      {R"({"version":"0.2.0","url":"u","signature":"s","notes":")" + std::string(3000, 'x') + "\"}",
       "GET " + f.feed.base()},
  };
  for (const auto& c : cases) {
    f.feed.offer(c.body);
    auto r = f.check(*u);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  // From here the server sends a status without a body, so the message has to be made from the
  // status code alone.
  f.feed.answer(503);
  EXPECT_EQ(f.check(*u).error(), "update feed answered HTTP 503 Service Unavailable");
}

TEST(UpdaterCheck, AsksTheNextEndpointWhenOneFails) {
  Fixture f;
  f.offer("0.2.0", "pkg");
  updater::UpdaterBuilder b(config_of("0.1.0", f.key.public_key(), f.exe));
  // The first address passes the loopback rule but cannot be reached, so the offer can only have
  // come from the second. One dead endpoint must not fail the whole check.
  ASSERT_TRUE(b.endpoints({"http://127.0.0.1:1/nothing-listens", f.feed.endpoint()}));
  auto u = std::move(b).build();
  ASSERT_TRUE(u);
  auto r = f.check(*u);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
}

// ---- download and install --------------------------------------------------------------------

TEST(UpdaterInstall, ReplacesTheExecutableWithTheVerifiedPackage) {
  for (bool with_length : {true, false}) {
    for (bool legacy : {false, true}) {
      // A new fixture for each combination, because a successful install replaces the executable
      // that the next round expects to be old.
      Fixture f;
      const std::string package = package_bytes(300'000, legacy ? 'k' : 'a');
      // Without a length the server sends the package in chunked form, and the callbacks must then
      // report no total.
      f.feed.set_package(package, with_length);
      f.feed.offer(release_json("0.2.0", f.feed.package_url(),
                                f.key.sign(package, "version:0.2.0", legacy)));
      auto u = f.make();
      auto r = f.check(*u);
      ASSERT_TRUE(r && *r);
      Chunks chunks;
      auto done = async::block_on(
          f.rt, (*r)->download_and_install(chunks.on_chunk(), chunks.on_downloaded()));
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(read_file(f.exe), package);
      struct stat st {};
      ASSERT_EQ(::stat(f.exe.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0751u);  // the old file's permissions
      EXPECT_EQ(chunks.sum(), package.size());
      // The server writes at most 65,536 bytes at a time, so 300,000 bytes take at least five
      // writes. More than one report shows that progress is told during the transfer and not just
      // at its end.
      EXPECT_GT(chunks.seen.size(), 1u);
      for (auto& [n, total] : chunks.seen)
        EXPECT_EQ(total, with_length ? std::optional<std::uint64_t>(package.size()) : std::nullopt);
      EXPECT_EQ(chunks.downloaded, 1);
      EXPECT_TRUE(others_in(f.dir, "kestovane_client").empty());
    }
  }
}

TEST(UpdaterInstall, EveryRefusalLeavesTheRunningClientUntouched) {
  const std::string package = package_bytes(100'000);
  TestKey other;
  std::string corrupted = package;
  corrupted[500] ^= 0x40;
  struct Case {
    const char* name;
    std::string feed_url;  // empty: the loopback package; "unannounced": it, without a length
    // A function and not a string, because each round's fixture makes its own key, which does not
    // exist yet when the table is built.
    std::function<std::string(const TestKey&)> signature;
    std::string served;  // what the package address serves
    // The largest package allowed. The first two cases set 50,000 against 100,000 bytes served; in
    // the second no length is announced, so the excess shows only by counting what arrives.
    std::uint64_t limit;
    std::string error;  // contained in the failure
    // False where the signature text, its key, its comment or the address is enough to refuse:
    // those are judged before the package is asked for. Only its size and its content need a
    // request.
    bool fetched;
  };
  std::vector<Case> cases = {
      {"over the size limit", "",
       [&](const TestKey& k) { return k.sign(package, "version:0.2.0"); }, package, 50'000,
       "failed: response body larger than the limit of 50000 bytes", true},
      {"over the size limit, unannounced", "unannounced",
       [&](const TestKey& k) { return k.sign(package, "version:0.2.0"); }, package, 50'000,
       "failed: response body larger than the limit of 50000 bytes", true},
      {"plain http elsewhere", "http://updates.example/pkg",
       [&](const TestKey& k) { return k.sign(package, "version:0.2.0"); }, package, 1 << 20,
       "update addresses must use https: http://updates.example/pkg", false},
      {"another key", "", [&](const TestKey&) { return other.sign(package, "version:0.2.0"); },
       package, 1 << 20, "the package was signed with another key", false},
      {"edited trusted comment", "",
       [&](const TestKey& k) {
         // The comment shown states the offered 0.2.0, but the signature was made over 0.1.5, so
         // reading the version without verifying the comment would let it through.
         return k.sign(package, "version:0.2.0", false, std::string("version:0.1.5"));
       },
       package, 1 << 20, "the trusted comment's signature does not verify", false},
      {"signed for another version", "",
       [&](const TestKey& k) { return k.sign(package, "version:0.3.0"); }, package, 1 << 20,
       "the signature is for version 0.3.0, not 0.2.0", false},
      {"no version stated", "", [&](const TestKey& k) { return k.sign(package, "kestovane"); },
       package, 1 << 20, "the signature states no version", false},
      {"package changed", "", [&](const TestKey& k) { return k.sign(package, "version:0.2.0"); },
       corrupted, 1 << 20, "the package's signature does not verify", true},
      {"legacy package changed", "",
       [&](const TestKey& k) { return k.sign(package, "version:0.2.0", true); }, corrupted, 1 << 20,
       "the package's signature does not verify", true},
      {"unreadable signature", "", [&](const TestKey&) { return std::string("garbage"); }, package,
       1 << 20, "invalid package signature: a signature has four lines", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    const bool unannounced = c.feed_url == "unannounced";
    f.feed.set_package(c.served, !unannounced);
    // "unannounced" is a marker and not an address, so it must be replaced by the loopback package
    // here, just like the empty string.
    const bool loopback = c.feed_url.empty() || unannounced;
    f.feed.offer(
        release_json("0.2.0", loopback ? f.feed.package_url() : c.feed_url, c.signature(f.key)));
    updater::Limits limits;
    limits.max_package_bytes = c.limit;
    auto u = f.make(limits);
    auto r = f.check(*u);
    // Every case gets through the check, even the one with an unreadable signature: the signature
    // and the package address are judged in download_and_install.
    ASSERT_TRUE(r && *r) << c.name;
    auto done = async::block_on(f.rt, (*r)->download_and_install({}, {}));
    ASSERT_FALSE(done) << c.name;
    EXPECT_NE(done.error().find(c.error), std::string::npos) << c.name << ": " << done.error();
    EXPECT_EQ(read_file(f.exe), "old client") << c.name;
    EXPECT_TRUE(others_in(f.dir, "kestovane_client").empty()) << c.name;
    // Compares only whether the package was asked for at all, not how often.
    EXPECT_EQ(f.feed.package_requests() > 0, c.fetched) << c.name;
  }
}

// A loopback feed or package that redirects: each hop must pass the same rule as the first
// address, and a refused one is never asked.
TEST(UpdaterRedirects, EveryFeedHopKeepsToTheTransportRule) {
  struct Case {
    const char* name;
    // Called once the fixture exists, because the addresses contain the port that the server got
    // when it started.
    std::function<std::string(FeedServer&)> endpoint;  // sets up the hops, returns the first
    std::string error;                                 // empty: the check succeeds
    // The forbidden address reaches this same server, so a hop that was followed by mistake would
    // be counted here. Zero therefore proves that it was never asked.
    std::size_t feed_requests;
    int hop_requests;
  };
  // Written with the placeholders already filled in, as a Location header is taken literally.
  const std::string feed_path = "/v1/app/update/linux/x86_64/0.1.0";
  std::vector<Case> cases = {
      {"to plain http elsewhere",
       [&](FeedServer& s) { return s.redirect("feed", s.elsewhere() + feed_path); },
       "update addresses must use https: http://0.0.0.0:", 0, 1},
      {"refused at the second hop",
       [&](FeedServer& s) {
         // /hop/a leads to /hop/b, which is loopback and allowed; the address that b names is then
         // refused. That makes two hop requests and no feed request, so the rule is applied beyond
         // the first redirect.
         s.redirect("b", s.elsewhere() + feed_path);
         return s.redirect("a", s.base() + "/hop/b");
       },
       "update addresses must use https: http://0.0.0.0:", 0, 2},
      {"on loopback", [&](FeedServer& s) { return s.redirect("ok", s.base() + feed_path); }, "", 1,
       1},
      {"relative", [&](FeedServer& s) { return s.redirect("rel", feed_path); }, "", 1, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Lets an allowed chain end in a successful check without a release to offer.
    f.feed.answer(204);
    updater::UpdaterBuilder builder(config_of("0.1.0", f.key.public_key(), f.exe));
    ASSERT_TRUE(builder.endpoints({c.endpoint(f.feed)})) << c.name;
    auto u = std::move(builder).build();
    ASSERT_TRUE(u) << c.name;
    auto r = f.check(*u);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_FALSE(*r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
    EXPECT_EQ(f.feed.feed_requests().size(), c.feed_requests) << c.name;
    EXPECT_EQ(f.feed.hop_requests(), c.hop_requests) << c.name;
  }
}

// The hops of one exchange in the order they are asked, as the feed and package downloads judge
// them: a hostile https service must not send the client to plain http on this machine, where
// local services listen. (These loopback tests cannot serve https, so the sequence is judged
// here; the exchanges above show that every hop reaches the rule.)
TEST(UpdaterRedirects, ARedirectNeverLowersTheScheme) {
  struct Case {
    const char* name;
    std::vector<std::string> hops;
    // An index into hops. With loopback http, then https, then loopback http, the first two pass
    // and the third is refused, so the value is 2.
    std::size_t refused_at;  // hops.size(): all allowed
  };
  const std::vector<Case> cases = {
      {"https to loopback http", {"https://updates.example/feed", "http://127.0.0.1:8080/x"}, 1},
      {"https to localhost http", {"https://updates.example/feed", "http://localhost/x"}, 1},
      {"https to ::1 http", {"https://updates.example/feed", "http://[::1]:9/x"}, 1},
      {"https, https, then loopback http",
       {"https://a.example/feed", "https://b.example/feed", "http://127.0.0.1/x"},
       2},
      {"loopback http up to https and back",
       {"http://127.0.0.1:1/feed", "https://a.example/feed", "http://127.0.0.1:1/x"},
       2},
      {"https throughout", {"https://a.example/feed", "https://b.example/pkg"}, 2},
      {"loopback http throughout", {"http://127.0.0.1:1/feed", "http://localhost:2/pkg"}, 2},
      {"loopback http up to https", {"http://127.0.0.1:1/feed", "https://a.example/pkg"}, 2},
      {"plain http elsewhere at the start", {"http://updates.example/feed"}, 0},
  };
  for (const auto& c : cases) {
    // The rule remembers what it has allowed: after an https hop it refuses plain http, even on
    // loopback. It therefore needs a new one for each exchange, and the hops must be passed in the
    // order they are followed.
    auto rule = updater::exchange_rule();
    std::size_t refused = c.hops.size();
    std::string error;
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      // The client judges a hop when the redirect arrives and again before asking it.
      auto ok = rule(c.hops[i]);
      auto again = rule(c.hops[i]);
      EXPECT_EQ(ok.has_value(), again.has_value()) << c.name << " hop " << i;
      if (!ok) {
        // Stops at the first refusal, as an exchange would; the hops after it are never asked.
        refused = i;
        error = ok.error();
        break;
      }
    }
    EXPECT_EQ(refused, c.refused_at) << c.name;
    if (refused < c.hops.size()) {
      // The message has to name the refused address itself, not the one the exchange began with.
      EXPECT_NE(error.find(c.hops[refused]), std::string::npos) << c.name << ": " << error;
    }
  }
  // Each exchange starts afresh: an earlier https exchange does not bind a later loopback one.
  auto first = updater::exchange_rule();
  ASSERT_TRUE(first("https://a.example/feed"));
  auto second = updater::exchange_rule();
  EXPECT_TRUE(second("http://127.0.0.1:1/feed"));
}

TEST(UpdaterRedirects, APackageHopOffLoopbackIsRefusedAndNeverFetched) {
  const std::string package = package_bytes(100'000);
  // The allowed round is the control: it shows that a package redirect is followed on loopback, so
  // the other round fails for its target and not for being a redirect.
  for (bool allowed : {false, true}) {
    Fixture f;
    f.feed.set_package(package);
    const std::string url = allowed ? f.feed.redirect("pkg", f.feed.package_url())
                                    : f.feed.redirect("pkg", f.feed.elsewhere() + "/pkg");
    f.feed.offer(release_json("0.2.0", url, f.key.sign(package, "version:0.2.0")));
    auto u = f.make();
    auto r = f.check(*u);
    ASSERT_TRUE(r && *r) << allowed;
    auto done = async::block_on(f.rt, (*r)->download_and_install({}, {}));
    // The first address is on loopback and is asked in both rounds; only what follows it differs.
    EXPECT_EQ(f.feed.hop_requests(), 1);
    if (allowed) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(read_file(f.exe), package);
      EXPECT_EQ(f.feed.package_requests(), 1);
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("update addresses must use https: " + f.feed.elsewhere() + "/pkg"),
              std::string::npos)
        << done.error();
    // The refused address would have reached the same package handler, so a count of zero shows
    // that the client stopped before connecting.
    EXPECT_EQ(f.feed.package_requests(), 0);
    EXPECT_EQ(read_file(f.exe), "old client");
    EXPECT_TRUE(others_in(f.dir, "kestovane_client").empty());
  }
}

TEST(UpdaterInstall, AStalledDownloadEndsAndChangesNothing) {
  Fixture f;
  const std::string package = package_bytes(200'000);
  f.offer("0.2.0", package);
  f.feed.stall_package();
  updater::Limits limits;
  // 100,000 bytes a second means about 20,000 within the 200 ms window, and the server sends 1024
  // and then goes quiet. The download thus gives up long before the server's own wait of 30
  // seconds ends.
  limits.low_speed = {.bytes_per_second = 100'000, .window = std::chrono::milliseconds(200)};
  auto u = f.make(limits);
  auto r = f.check(*u);
  ASSERT_TRUE(r && *r);
  Chunks chunks;
  auto done =
      async::block_on(f.rt, (*r)->download_and_install(chunks.on_chunk(), chunks.on_downloaded()));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("Operation too slow"), std::string::npos) << done.error();
  // The piece that arrived was reported, but the download never counts as complete, so nothing may
  // be installed.
  EXPECT_EQ(chunks.sum(), 1024u);
  EXPECT_EQ(chunks.downloaded, 0);
  EXPECT_EQ(read_file(f.exe), "old client");
  EXPECT_TRUE(others_in(f.dir, "kestovane_client").empty());
}

TEST(UpdaterInstall, AWholeInstallRestartsIntoTheNewVersion) {
  TestKey key;
  FeedServer feed;
  TempDir dir("probe");
  const fs::path exe = dir / "kestovane_client", report = dir / "report.txt";
  // Works on a copy, since the update overwrites the file it runs from and the built probe must
  // stay as it is for the next run.
  fs::copy_file(KESTOVANE_UPDATE_PROBE_OLD, exe);
  const std::string package = read_file(KESTOVANE_UPDATE_PROBE_NEW);
  // An empty file could be signed and installed like any other, so a bad read is caught here and
  // not later as a failed restart.
  ASSERT_FALSE(package.empty());
  feed.set_package(package);
  feed.offer(release_json("0.2.0", feed.package_url(), key.sign(package, "version:0.2.0")));

  // The probe takes its settings from these three variables and exits with 64 if one is missing.
  // They have to survive the restart, because the new version reads them again.
  auto env = kestovane_base::process::environment_with({{"PROBE_FEED", feed.endpoint()},
                                                        {"PROBE_PUBKEY", key.public_key()},
                                                        {"PROBE_REPORT", report.string()}});
  kestovane_base::process::SpawnOptions options;
  options.env = env;
  auto pid = kestovane_base::process::spawn(exe, {}, options);
  ASSERT_TRUE(pid) << pid.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The probe returns 0 only after reporting that it is up to date, so this is the exit code of
  // the new version; a failed update gives 2 and a failed restart 3. The report is printed because
  // it holds the probe's own error text.
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(report);

  const std::string p = std::to_string(*pid);
  // The same process (exec keeps the pid) ran the old version, then the new one, which found
  // itself up to date.
  EXPECT_EQ(read_file(report), "0.1.0 " + p + "\nrestarting\n0.2.0 " + p + "\nup to date\n");
  EXPECT_EQ(read_file(exe), package);
  EXPECT_TRUE(others_in(dir, "kestovane_client").size() == 1);  // the report only
  auto requests = feed.feed_requests();
  // One check from each version. The second request carries 0.2.0 in its path, which shows that
  // the restarted program is the new build and asks on its own behalf.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/app/update/linux/x86_64/0.1.0");
  EXPECT_EQ(requests[1].path, "/v1/app/update/linux/x86_64/0.2.0");
}
