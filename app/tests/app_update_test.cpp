// The self-update commands against a loopback feed, with packages signed in the test.
#include "kestovane_client_lib/app_update.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "engine_support.hpp"
#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/test_support.hpp"
#include "update_test_support.hpp"

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
namespace app = kestovane_client_lib;
namespace updater = kestovane_desktop::updater;
using kestovane_base::test_support::read_file;
using kestovane_base::test_support::TempDir;
using update_test::FeedServer;
using update_test::release_json;
using update_test::TestKey;

namespace {

constexpr std::string_view kResolveText =
    "尚未配置更新服务地址：请在设置中填写云服务地址后再检查更新";

// Records what an install emits. The mutex is needed because events arrive on the download's
// thread while the test reads them from its own.
struct Events {
  std::mutex m;
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  std::function<void()> on_first_chunk;  // runs (on the download's thread) before it is kept

  // The returned closure holds a pointer to this object, so the Events must outlive the install
  // that uses it.
  app::EmitEvent emit() {
    return [this](std::string event, nlohmann::json payload) {
      // The first event is recognised under the lock, but the hook runs with the lock released: it
      // may block for a long time, and all() must still work meanwhile. The hook itself is read
      // without the lock, so it has to be set before the install starts.
      bool first = false;
      {
        std::lock_guard lock(m);
        first = seen.empty();
      }
      if (first && on_first_chunk) on_first_chunk();
      std::lock_guard lock(m);
      seen.emplace_back(std::move(event), std::move(payload));
    };
  }
  // Hands out a copy, so the caller can walk it while further events arrive.
  std::vector<std::pair<std::string, nlohmann::json>> all() {
    std::lock_guard lock(m);
    return seen;
  }
};

// One client with its own feed, key, folder, runtime and engine. The order of the members matters:
// the engine is built from the feed's address and the runtime, so both stand before it, and in
// destruction it goes before them.
struct Fixture {
  TestKey key;
  FeedServer feed;
  TempDir dir{"app-update"};
  fs::path exe = dir / "kestovane_client";
  async::Runtime rt{async::Runtime::Options{2, 2}};
  engine_test::TestEngine engine;
  int restarts = 0;
  fs::path restarted;

  // An empty base means the fixture's own feed, so a truly blank address cannot be given here and
  // has to be written into the engine's config afterwards.
  explicit Fixture(std::string base = "", std::string install_id = "ab12")
      : engine(make(rt, base.empty() ? feed.base() : base, std::move(install_id))) {
    // The content that the refusal tests expect to find unchanged.
    std::ofstream(exe, std::ios::binary) << "old client";
  }

  // Static, because it runs in the constructor's initializer list, before the engine member
  // exists.
  static engine_test::TestEngine make(async::Runtime& rt, std::string base,
                                      std::string install_id) {
    auto cfg = engine_test::fixed_config("/recordings");
    cfg.cloud_base_url = std::move(base);
    cfg.update_channel = "stable";
    cfg.install_id = std::move(install_id);
    // Off on purpose: the feed test relies on it to show that the installation id is sent
    // regardless.
    cfg.telemetry_enabled = false;
    return engine_test::make_engine(rt, std::move(cfg));
  }

  // The public key belongs to the key offer() signs with, and the executable is a file in the
  // temporary folder, so an install replaces that file and not the running test.
  app::AppUpdaterSettings settings() {
    app::AppUpdaterSettings s;
    s.pubkey = key.public_key();
    s.executable = exe;
    return s;
  }

  // Serves a package together with a release signed over the same bytes, with "version:" plus the
  // version as the signed comment. Tests that need the two to disagree set up the feed themselves.
  // Without a length, the download's total is unknown to the client.
  void offer(const std::string& version, const std::string& package,
             std::optional<std::string> notes = std::nullopt,
             std::optional<std::string> date = std::nullopt, bool with_length = true) {
    feed.set_package(package, with_length);
    feed.offer(release_json(version, feed.package_url(), key.sign(package, "version:" + version),
                            std::move(notes), std::move(date)));
  }

  std::expected<std::optional<app::AppUpdateInfo>, std::string> check(
      std::optional<app::AppUpdaterSettings> s = std::nullopt) {
    return async::block_on(rt, app::check_app_update(engine.engine, s ? *s : settings()));
  }
  // Blocks until the install has ended. The restart callback only counts and keeps the path, so
  // nothing is really restarted.
  std::expected<void, std::string> install(
      Events& events, std::optional<app::AppUpdaterSettings> s = std::nullopt) {
    return async::block_on(rt, app::install_app_update(engine.engine, s ? *s : settings(),
                                                       events.emit(), [this](const fs::path& p) {
                                                         ++restarts;
                                                         restarted = p;
                                                       }));
  }
};

// Repeatable content without a random source: byte 9 is 279 % 251 = 28. As 31 and 251 share no
// factor, the pattern runs through 251 different values before it repeats.
std::string package_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 % 251);
  return s;
}

}  // namespace

// The hour loses its leading zero while minutes and seconds keep theirs. A missing fraction
// becomes ".0", and trailing zeros go, so ".250" becomes ".25". The time stays in the feed's own
// offset and is not turned into UTC or local time.
TEST(AppUpdateDate, IsWrittenWithTheHourUnpaddedAndTheOffsetInSeconds) {
  struct Case {
    const char* feed;
    const char* shown;
  } cases[] = {
      {"2025-03-01T09:05:00+08:00", "2025-03-01 9:05:00.0 +08:00:00"},
      {"2025-03-01T01:05:00Z", "2025-03-01 1:05:00.0 +00:00:00"},
      {"2024-12-31T23:59:07.250Z", "2024-12-31 23:59:07.25 +00:00:00"},
      {"2024-06-30T00:00:00.000000001-05:30", "2024-06-30 0:00:00.000000001 -05:30:00"},
      {"0999-01-02T10:20:30.5+14:00", "0999-01-02 10:20:30.5 +14:00:00"},
  };
  for (const auto& c : cases) {
    auto d = updater::DateTime::parse_rfc3339(c.feed);
    ASSERT_TRUE(d) << c.feed;
    EXPECT_EQ(app::format_release_date(*d), c.shown) << c.feed;
  }
}

// The expected order is not alphabetical, so a JSON object that sorts its keys would fail here. A
// missing date is written as null, not left out.
TEST(AppUpdateInfo, KeepsItsKeysInOrder) {
  app::AppUpdateInfo info{.version = "0.2.0", .notes = "", .date = std::nullopt};
  EXPECT_EQ(info.to_json().dump(), R"({"version":"0.2.0","notes":"","date":null})");
  info.date = "2025-03-01 9:05:00.0 +08:00:00";
  EXPECT_EQ(info.to_json().dump(),
            R"({"version":"0.2.0","notes":"","date":"2025-03-01 9:05:00.0 +08:00:00"})");
}

// Both keys are sent even when their values are empty. Form encoding turns a space into "+",
// escapes "~" as %7E, keeps "*", and writes 测 as its three UTF-8 bytes, %E6%B5%8B.
TEST(AppUpdateFeed, SendsChannelAndInstallationIdAlwaysFormEncoded) {
  struct Case {
    const char* channel;
    const char* id;
    const char* query;
  } cases[] = {
      {"stable", "ab12", "channel=stable&install_id=ab12"},
      {"stable", "", "channel=stable&install_id="},
      {"", "", "channel=&install_id="},
      {"beta one", "a~b*c/测", "channel=beta+one&install_id=a%7Eb*c%2F%E6%B5%8B"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::app_update_feed_url("https://u.example", c.channel, c.id),
              std::string("https://u.example/v1/app/update/{{target}}/{{arch}}/"
                          "{{current_version}}?") +
                  c.query);

  // And on the wire, with the placeholders filled in, even with telemetry switched off.
  Fixture f;
  f.feed.answer(204);
  ASSERT_TRUE(f.check());
  // An empty base again means a feed of its own, so the requests of the two fixtures do not mix.
  Fixture empty_id("", "");
  empty_id.feed.answer(204);
  ASSERT_TRUE(empty_id.check());
  auto seen = f.feed.feed_requests();
  ASSERT_EQ(seen.size(), 1u);
  // The client's own version here is 0.1.0; later tests count on that when they offer 0.1.0 as
  // nothing new and 0.2.0 as newer.
  EXPECT_EQ(seen[0].path, "/v1/app/update/linux/x86_64/0.1.0");
  EXPECT_EQ(seen[0].raw_query, "channel=stable&install_id=ab12");
  EXPECT_EQ(empty_id.feed.feed_requests().at(0).raw_query, "channel=stable&install_id=");
}

// Each row spoils the address or the public key. Check and install must refuse with the same text,
// and the feed must not see a single request.
TEST(AppUpdateGates, RefuseBeforeAnythingIsFetched) {
  TestKey key;
  struct Case {
    std::string base;  // "feed": the loopback feed
    // "key" stands for the fixture's real public key; any other text is used as it is.
    std::string pubkey;
    std::string error;
  } cases[] = {
      {"", "key", std::string(kResolveText)},
      {"  ", "key", std::string(kResolveText)},
      {"https://api.kestovane.com", "key", std::string(kResolveText)},
      {"feed", "", "此客户端构建尚未配置更新验签公钥"},
      {"feed", " \t ", "此客户端构建尚未配置更新验签公钥"},
      {"http://bad host", "key",
       "更新服务地址无效: invalid address `http://bad host/v1/app/update/{{target}}/{{arch}}/"
       "{{current_version}}`: Bad hostname"},
      {"http://updates.example", "key",
       "配置更新源失败: update addresses must use https: http://updates.example/v1/app/update/"
       "{{target}}/{{arch}}/{{current_version}}?channel=stable&install_id=ab12"},
      {"feed", "RWQ=",
       "初始化更新器失败（是否尚未配置签名公钥？）: invalid public key: the public "
       "key is not a minisign key"},
  };
  for (const auto& c : cases) {
    Fixture f(c.base == "feed" ? "" : c.base);
    // A good, newer release is on offer, so the refusal can only come from the settings.
    f.offer("0.2.0", "pkg");
    auto s = f.settings();
    s.pubkey = c.pubkey == "key" ? f.key.public_key() : c.pubkey;
    // Only the empty string needs this; the row of blanks is not empty, so the constructor keeps
    // it.
    if (c.base.empty()) {
      // A blank address would fall back to the fixture's feed: store it as given.
      async::block_on(f.rt, f.engine.engine.write([&](kestovane_core::engine::EngineInner& st) {
        st.config.cloud_base_url = c.base;
      }));
    }
    auto checked = f.check(s);
    ASSERT_FALSE(checked) << c.base << " " << c.pubkey;
    EXPECT_EQ(checked.error(), c.error);
    Events events;
    auto installed = f.install(events, s);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    // Checked after both calls, so it covers the check and the install.
    EXPECT_TRUE(f.feed.feed_requests().empty()) << c.base << " " << c.pubkey;
    EXPECT_EQ(read_file(f.exe), "old client");
  }
}

// Having nothing newer is a success with an empty value, while a failing feed is an error. The
// install step differs: for it, nothing newer is an error with its own text.
TEST(AppUpdateCheck, RepliesWithTheNewerReleaseOrNull) {
  Fixture f;
  f.feed.answer(204);
  auto none = f.check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  // The same version as the client's: a release in the feed's answer is not enough, it has to be
  // newer.
  f.offer("0.1.0", "pkg");
  auto equal = f.check();
  ASSERT_TRUE(equal) << equal.error();
  EXPECT_EQ(*equal, std::nullopt);
  Events events;
  EXPECT_EQ(f.install(events).error(), "当前已是最新版本");

  f.offer("0.2.0", "pkg", "修复若干问题", "2025-03-01T09:05:00+08:00");
  auto newer = f.check();
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(*newer, (app::AppUpdateInfo{.version = "0.2.0",
                                        .notes = "修复若干问题",
                                        .date = "2025-03-01 9:05:00.0 +08:00:00"}));

  // Missing notes become an empty string, but a missing date becomes null.
  f.offer("0.2.1", "pkg");
  auto bare = f.check();
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ((*bare)->to_json().dump(), R"({"version":"0.2.1","notes":"","date":null})");

  f.feed.answer(500);
  EXPECT_EQ(f.check().error(),
            "检查客户端更新失败: update feed answered HTTP 500 Internal Server Error");
  // Covers the whole test: neither the checks nor the refused install fetched the package.
  EXPECT_EQ(f.feed.package_requests(), 0);
  EXPECT_TRUE(events.all().empty());
}

// Run with and without a declared length, since the progress events have to work when the total is
// unknown.
TEST(AppUpdateInstall, ReportsEveryChunkThenInstallsAndRestarts) {
  for (bool with_length : {true, false}) {
    Fixture f;
    const std::string package = package_bytes(400'000);
    f.offer("0.2.0", package, std::nullopt, std::nullopt, with_length);
    Events events;
    auto done = f.install(events);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(f.exe), package);
    EXPECT_EQ(f.restarts, 1);
    EXPECT_EQ(f.restarted, f.exe);

    auto seen = events.all();
    // At least two chunks and the closing "installing" event, so the run really covers a download
    // in several pieces.
    ASSERT_GE(seen.size(), 3u);
    std::size_t sum = 0;
    // Stops before the last event, which is the "installing" one and is checked after the loop.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
      const auto& [event, payload] = seen[i];
      EXPECT_EQ(event, "kestovane:app-update");
      const auto chunk = payload.at("chunk").get<std::size_t>();
      // Each event carries the size of its own piece, not a running total, so the pieces must add
      // up to the package.
      sum += chunk;
      // An unknown length is reported as a JSON null; the key stays.
      const std::string total = with_length ? std::to_string(package.size()) : "null";
      EXPECT_EQ(payload.dump(), R"({"chunk":)" + std::to_string(chunk) +
                                    R"(,"phase":"downloading","total":)" + total + "}");
    }
    EXPECT_EQ(sum, package.size());
    EXPECT_EQ(seen.back().first, "kestovane:app-update");
    EXPECT_EQ(seen.back().second.dump(), R"({"phase":"installing"})");
  }
}

// A client the package manager installed (or one this user cannot replace) still hears of the
// new version, and its install step points to the package manager before anything is fetched;
// a user's own copy is replaced as before (the real check: a file in a temporary folder).
TEST(AppUpdateInstall, APackagedOrUnwritableClientIsUpdatedThroughThePackageManager) {
  struct Case {
    const char* name;
    std::optional<app::InstallCheck> installed;  // nullopt: the system's own check
    std::string error;                           // empty: installed in place
  };
  const std::vector<Case> cases = {
      {"owned by a package", app::InstallCheck{app::InstallOwner::Package, "kestovane-client"},
       "新版本 0.2.0 请通过系统的软件包管理器更新（例如 sudo apt update && sudo apt upgrade）："
       "此客户端由软件包 kestovane-client 安装"},
      {"not writable", app::InstallCheck{app::InstallOwner::NotReplaceable, ""},
       "新版本 0.2.0 请通过系统的软件包管理器更新：当前用户无法替换此客户端的程序文件 "},
      {"a user's own copy", std::nullopt, ""},
  };
  const std::string package = package_bytes(50'000);
  for (const auto& c : cases) {
    Fixture f;
    f.offer("0.2.0", package);
    auto s = f.settings();
    std::vector<fs::path> inspected;
    // Set only for the rows that name an owner; otherwise the settings keep their own check. The
    // lambda refers to inspected and c, which both outlive the calls in this round.
    if (c.installed)
      s.inspect_install = [&](const fs::path& exe) {
        inspected.push_back(exe);
        return *c.installed;
      };
    // The check succeeds for each row: who owns the program file matters only to the install step.
    auto info = f.check(s);
    ASSERT_TRUE(info && *info) << c.name;
    EXPECT_EQ((*info)->version, "0.2.0") << c.name;

    Events events;
    auto done = f.install(events, s);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << c.name << ": " << done.error();
      EXPECT_EQ(read_file(f.exe), package) << c.name;
      EXPECT_EQ(f.restarts, 1) << c.name;
      continue;
    }
    ASSERT_FALSE(done) << c.name;
    // Only the start is compared, as the text for the file that cannot be replaced goes on after
    // its prefix.
    EXPECT_TRUE(done.error().starts_with(c.error)) << c.name << ": " << done.error();
    // Exactly one entry for the check and the install together, and it is the executable from the
    // settings.
    EXPECT_EQ(inspected, std::vector<fs::path>{f.exe}) << c.name;
    EXPECT_EQ(f.feed.package_requests(), 0) << c.name;
    EXPECT_TRUE(events.all().empty()) << c.name;
    EXPECT_EQ(read_file(f.exe), "old client") << c.name;
    EXPECT_EQ(f.restarts, 0) << c.name;
  }
  // Nothing newer: the packaged client hears that it is up to date, as any other.
  Fixture f;
  f.feed.answer(204);
  auto s = f.settings();
  s.inspect_install = [](const fs::path&) {
    return app::InstallCheck{app::InstallOwner::Package, "kestovane-client"};
  };
  Events events;
  EXPECT_EQ(f.install(events, s).error(), "当前已是最新版本");
}

// Each row breaks one condition and expects its own error. Whatever the stage of the refusal, the
// old program stays, nothing restarts and no extra file remains.
TEST(AppUpdateInstall, RefusalsLeaveTheRunningClientUntouched) {
  const std::string package = package_bytes(100'000);
  TestKey other;
  std::string changed = package;
  // Flips one bit and keeps the length, so only the signature over the content can tell the
  // difference.
  changed[99] ^= 1;
  struct Case {
    const char* name;
    // A function, because the package address and the signing key exist only once the row's
    // fixture has been built.
    std::function<std::string(Fixture&)> release;
    // What the feed really serves; in the last row it differs from what was signed.
    std::string served;
    std::uint64_t limit;
    std::string error_start;
  };
  std::vector<Case> cases = {
      {"over the size limit",
       [&](Fixture& f) {
         // The release is in order; the 100,000 bytes served exceed this row's limit of 60,000.
         return release_json("0.2.0", f.feed.package_url(), f.key.sign(package, "version:0.2.0"));
       },
       package, 60'000, "安装客户端更新失败: GET http://127.0.0.1:"},
      {"package over plain http",
       [&](Fixture& f) {
         // The fixture's feed also speaks plain http, but on the loopback address, which the other
         // tests show is accepted; this host is not.
         return release_json("0.2.0", "http://mirror.example/pkg",
                             f.key.sign(package, "version:0.2.0"));
       },
       package, 1 << 20,
       "安装客户端更新失败: update addresses must use https: http://mirror.example/pkg"},
      {"another key",
       [&](Fixture& f) {
         // The signature fits the package, but the settings hold the public key of f.key, not of
         // other.
         return release_json("0.2.0", f.feed.package_url(), other.sign(package, "version:0.2.0"));
       },
       package, 1 << 20, "安装客户端更新失败: the package was signed with another key"},
      {"edited trusted comment",
       [&](Fixture& f) {
         // Expects the failure of the comment's own signature, which is reported apart from the
         // one over the package.
         return release_json("0.2.0", f.feed.package_url(),
                             f.key.sign(package, "version:0.2.0", false, std::string("beta")));
       },
       package, 1 << 20, "安装客户端更新失败: the trusted comment's signature does not verify"},
      {"version differs from the feed's",
       [&](Fixture& f) {
         // Signed with the right key over the right bytes, but for 0.1.9: the feed cannot pass off
         // a package signed for one version as another.
         return release_json("0.2.0", f.feed.package_url(), f.key.sign(package, "version:0.1.9"));
       },
       package, 1 << 20, "安装客户端更新失败: the signature is for version 0.1.9, not 0.2.0"},
      {"package changed",
       [&](Fixture& f) {
         // Signed over the unchanged bytes, while the feed serves the changed ones.
         return release_json("0.2.0", f.feed.package_url(), f.key.sign(package, "version:0.2.0"));
       },
       changed, 1 << 20, "安装客户端更新失败: the package's signature does not verify"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Set directly and not through f.offer(), which would sign whatever it serves and hide the
    // mismatch.
    f.feed.set_package(c.served);
    f.feed.offer(c.release(f));
    auto s = f.settings();
    // The rows with 1 << 20 allow 1,048,576 bytes, well above the package, so the limit plays no
    // part in them.
    s.limits.max_package_bytes = c.limit;
    Events events;
    auto done = f.install(events, s);
    ASSERT_FALSE(done) << c.name;
    // Compares the start only: the size error carries the loopback port, which the row leaves out.
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << c.name << ": " << done.error();
    EXPECT_EQ(read_file(f.exe), "old client") << c.name;
    EXPECT_EQ(f.restarts, 0) << c.name;
    // Chunks may have been reported before the refusal, but "installing" must not have been.
    for (const auto& [event, payload] : events.all())
      EXPECT_EQ(payload.at("phase"), "downloading") << c.name;
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.dir.path())) ++files;
    EXPECT_EQ(files, 1u) << c.name;  // no temporary file left beside it
  }
}

// The hook holds the first install at its first chunk, so the second surely starts while the first
// is under way, without relying on timing.
TEST(AppUpdateInstall, ASecondInstallWhileOneRunsIsRefusedAtOnce) {
  Fixture f;
  const std::string package = package_bytes(300'000);
  f.offer("0.2.0", package);
  Events events;
  std::promise<void> reached, release;
  // Shared, because the hook is stored in a std::function, which needs a copyable callable, and a
  // plain future can only be moved.
  auto released = release.get_future().share();
  events.on_first_chunk = [&reached, released] {
    // A promise can be set only once; the hook is run for the first event alone, so this holds.
    reached.set_value();
    released.wait();
  };
  // Spawned, not blocked on, so the test's thread is free to try the second install.
  auto first = f.rt.spawn(app::install_app_update(f.engine.engine, f.settings(), events.emit(),
                                                  [&f](const fs::path&) { ++f.restarts; }));
  // Past this point the first install is known to be in its download. The time limit turns a
  // download that never starts into a failed test.
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // A separate recorder without a hook, so the second attempt cannot block on the first one's
  // gate.
  Events second_events;
  auto second = f.install(second_events);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "客户端更新已在进行中");
  EXPECT_TRUE(second_events.all().empty());
  EXPECT_EQ(f.feed.feed_requests().size(), 1u);  // the second never asked the feed

  // Must come before the join, which would otherwise wait for a download that is itself waiting
  // here.
  release.set_value();
  auto done = first.join_blocking();
  // Two layers: first that the task itself ended properly, then that the install it ran succeeded.
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << done->error();
  EXPECT_EQ(read_file(f.exe), package);
  EXPECT_EQ(f.restarts, 1);

  // Once the first has ended, a new one may run (and finds nothing newer to do here).
  f.offer("0.1.0", package);
  Events third;
  // The text is "up to date" and not "already running", which shows that the finished install gave
  // up its claim.
  EXPECT_EQ(f.install(third).error(), "当前已是最新版本");
}
