// The model download against a loopback service: the progress it reports, the failures, the
// target folder, and archives that try to write where they should not.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "install_support.hpp"
#include "kestovane_asr/model_download.hpp"
#include "kestovane_base/digest.hpp"

namespace kestovane_asr::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// One call of the progress callback; the fixture keeps them in the order they arrived.
struct Report {
  int percent;
  std::string detail;
};

// Every test has its own temporary root and loopback server. source() describes what to fetch,
// download() runs it to its end and collects the progress, and the test then looks at the result,
// the reports and the folders left under root_.
class ModelDownload : public ::testing::Test {
 protected:
  fs::path model_dir() const { return root_ / "models" / "sensevoice"; }

  // The digest is taken from the body passed in, not from what the server holds under that path. A
  // test whose transfer stops early may pass any body; the others must pass the bytes they serve,
  // or the digest check fails first.
  ModelSource source(const std::string& path, const std::string& body) const {
    ModelSource s;
    s.url = server_.url(path);
    s.sha256 = kestovane_base::digest::sha256_hex(body);
    s.connect_timeout = 5s;
    // Generous, so that a loaded machine never trips it; the slow cases set a short window.
    s.low_speed = {.bytes_per_second = 1000, .window = 60s};
    return s;
  }

  // Blocks until the download has ended; an empty dir stands for model_dir(). Reports add up over
  // the downloads of one test, so a test that downloads repeatedly has to clear them before
  // counting.
  std::expected<void, AsrError> download(ModelSource s, fs::path dir = {}) {
    if (dir.empty()) dir = model_dir();
    auto progress = [this](std::uint8_t p, std::string detail) {
      // The lock keeps the vector whole whichever thread the callback runs on.
      std::lock_guard lock(mutex_);
      reports_.push_back({p, std::move(detail)});
    };
    return async::block_on(shared_runtime(), download_sensevoice_model(dir, progress, s));
  }

  // Returns a copy made under the lock, so a test can index it without holding the mutex.
  std::vector<Report> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  // After any download: no scratch folder stays beside the model folder.
  void expect_no_scratch() const {
    for (const auto& name : names_in(model_dir().parent_path()))
      EXPECT_FALSE(name.starts_with(".tmp")) << name;
  }

  TempDir root_;
  FakeServer server_;
  std::mutex mutex_;
  std::vector<Report> reports_;
};

// The received share is spread over 2 to 87 as 2 + 85 * received / total, rounded down and capped:
// 50 of 100 gives 44.5, so 44. With the assumed size one step takes 163,002,883 / 85 =
// 1,917,680.98 bytes, so 1,917,680 still gives 2 and one byte more gives 3.
TEST(ModelDownloadPercent, FollowsTheReceivedShare) {
  struct Case {
    std::uint64_t received, total;
    int percent;
  };
  for (auto c : std::vector<Case>{{0, 100, 2},
                                  {1, 100, 2},
                                  {2, 100, 3},
                                  {50, 100, 44},
                                  {100, 100, 87},
                                  {150, 100, 87},  // a body longer than announced
                                  {5, 0, 87},      // a total of 0 counts as 1
                                  {1'917'680, SENSEVOICE_ASSUMED_SIZE, 2},
                                  {1'917'681, SENSEVOICE_ASSUMED_SIZE, 3},
                                  {SENSEVOICE_ASSUMED_SIZE - 1, SENSEVOICE_ASSUMED_SIZE, 86},
                                  {1ull << 40, SENSEVOICE_ASSUMED_SIZE, 87}})
    EXPECT_EQ(model_download_percent(c.received, c.total), c.percent)
        << c.received << " of " << c.total;
}

// From 60 s on, a download is too slow when it has received less than elapsed time times the
// floor. At 60 s that is 3,932,160 bytes: exactly that many pass, one fewer does not. At 61 s it
// is 3,997,696, so the same count fails.
TEST(ModelDownloadPace, AverageJudgedOnlyAfterTheFirstMinute) {
  const ModelSource::MinimumAverage floor{};  // 64 KiB/s after 60 s
  const std::uint64_t minute_at_floor = 60ull * 64 * 1024;
  struct Case {
    std::uint64_t received;
    std::chrono::nanoseconds elapsed;
    bool too_slow;
  };
  // 163,002,883 bytes in 2400 s are about 67,900 a second, above the floor of 65,536; in 3000 s
  // they are about 54,300, below it. The last row's twelve days are 1.0368e15 ns, which times
  // 65,536 no longer fits 64 bits, so a plain 64-bit product of the two would wrap there.
  const Case cases[] = {
      {0, 0s, false},
      {0, 59'999ms, false},  // a slow start is the low-speed rule's, not this one's
      {0, 60s, true},
      {minute_at_floor - 1, 60s, true},
      {minute_at_floor, 60s, false},
      {minute_at_floor, 61s, true},
      // Just above the low-speed limit of 1 KiB/s: stopped at the first minute, not days on.
      {61ull * 1100, 61s, true},
      {SENSEVOICE_ASSUMED_SIZE, 2400s, false},  // the 163 MB archive in 40 minutes
      {SENSEVOICE_ASSUMED_SIZE, 3000s, true},
      {1ull << 30, std::chrono::hours(24 * 12), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(model_download_too_slow(c.received, c.elapsed, floor), c.too_slow)
        << c.received << " B in " << c.elapsed.count() << " ns";
}

TEST_F(ModelDownload, InstalledModelIsReportedWithoutARequest) {
  make_model_dir(model_dir());
  // The path is served so that a needless download would go through and show in the request count,
  // not end as an error.
  server_.serve("/model", model_archive());
  ASSERT_TRUE(download(source("/model", model_archive())));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].percent, 100);
  EXPECT_EQ(reports()[0].detail, "SenseVoiceSmall INT8 模型已就绪");
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(ModelDownload, ProgressSequence) {
  // Incompressible model bytes, so the archive is large enough for many reports.
  auto noise = kestovane_base::digest::random_bytes(600'000);
  const auto archive = model_archive(std::string(noise.begin(), noise.end()));
  // The MB of the reports counts 1,048,576 bytes, so the archive size is divided the same way
  // before it is compared as text.
  const double mib = static_cast<double>(archive.size()) / 1048576.0;
  struct Case {
    FakeServer::Mode mode;
    std::string total;  // the second number of every download report
    // 0 means that no download report came between the opening one and the three closing ones.
    int last_download_report;
  };
  // Some 600,000 bytes out of 163,002,883 add only about 0.3 to the opening 2, so without a length
  // no whole percentage is passed.
  const std::vector<Case> cases{
      {FakeServer::Mode::Length, fmt::format("{:.1f}", mib), 87},
      // Without a length the share follows the real archive's 163,002,883 bytes: far below 3
      // for this body.
      {FakeServer::Mode::NoLength, "155.5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // A model installed by the round before would end the download at once with a single report.
    fs::remove_all(model_dir());
    reports_.clear();
    const std::string path = "/model" + std::to_string(static_cast<int>(c.mode));
    server_.serve(path, archive, c.mode);
    auto result = download(source(path, archive));
    ASSERT_TRUE(result) << display(result);
    EXPECT_EQ(read_file(model_dir() / "tokens.txt"), "tok\n");
    EXPECT_EQ(read_file(model_dir() / "README.md"), "readme");
    expect_no_scratch();

    auto seen = reports();
    // The opening report and the three closing ones are the least a download gives.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front().percent, 2);
    EXPECT_EQ(seen.front().detail, "正在下载 SenseVoiceSmall INT8 (~163 MB)…");
    const std::vector<std::pair<int, std::string>> tail{
        {90, "正在校验 SHA-256 摘要…"},
        {93, "正在解压 SenseVoiceSmall INT8 模型…"},
        {100, "SenseVoiceSmall INT8 模型安装完成"}};
    // Matched from the end, since the number of download reports before the tail depends on how
    // the body arrives.
    for (std::size_t i = 0; i < tail.size(); ++i) {
      const auto& r = seen[seen.size() - tail.size() + i];
      EXPECT_EQ(r.percent, tail[i].first);
      EXPECT_EQ(r.detail, tail[i].second);
    }
    const std::regex detail(R"(正在下载模型: (\d+\.\d) / (\d+\.\d) MB)");
    // Starts at the opening report's 2, so the first download report has to be 3 or more.
    int last = 2;
    for (std::size_t i = 1; i + tail.size() < seen.size(); ++i) {
      const auto& r = seen[i];
      EXPECT_GE(r.percent, 3);
      EXPECT_LE(r.percent, 87);
      EXPECT_GT(r.percent, last) << "reports only when the whole percentage rises";
      last = r.percent;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(r.detail, m, detail)) << r.detail;
      EXPECT_EQ(m[2].str(), c.total);
    }
    // Still 2 means the loop saw no download report, which the table writes as 0.
    EXPECT_EQ(last == 2 ? 0 : last, c.last_download_report);
    if (c.last_download_report == 87) {
      EXPECT_EQ(seen[seen.size() - tail.size() - 1].detail,
                "正在下载模型: " + c.total + " / " + c.total + " MB");
    }
  }
}

// Each setup registers its answer on the server just before its own download and returns the
// source to try, so rows that share a path do not disturb each other.
TEST_F(ModelDownload, FailuresLeaveTheModelFolderAndNoScratch) {
  const auto archive = model_archive();
  std::string big(4096, 'x');
  struct Case {
    std::string name;
    std::function<ModelSource()> setup;
    std::string error;  // the whole display text, or its start when it ends in "*"
  };
  const std::vector<Case> cases{
      {"404",
       [&] {
         server_.status("/gone", 404);
         return source("/gone", archive);
       },
       "model download failed: HTTP 状态异常: 404 Not Found"},
      {"wrong digest",
       [&] {
         server_.serve("/model", archive);
         auto s = source("/model", archive);
         s.sha256 = std::string(64, '0');
         return s;
       },
       "model download failed: 模型 SHA-256 校验失败: 期望 " + std::string(64, '0') +
           ", 实际 " + kestovane_base::digest::sha256_hex(archive)},
      {"unpinned digest",
       [&] {
         server_.serve("/model", archive);
         auto s = source("/model", archive);
         s.sha256.clear();
         return s;
       },
       "model download failed: 模型 SHA-256 校验失败: 期望 , 实际 " +
           kestovane_base::digest::sha256_hex(archive)},
      {"cut off",
       [&] {
         server_.serve("/cut", archive, FakeServer::Mode::CutOff);
         return source("/cut", archive);
       },
       "model download failed: GET " + server_.url("/cut") + " failed: *"},
      {"slow",
       [&] {
         server_.serve("/slow", std::string(10'000, 'x'), FakeServer::Mode::Slow);
         auto s = source("/slow", archive);
         // The message repeats both numbers, so they have to change together with the expected
         // text.
         s.low_speed = {.bytes_per_second = 1000, .window = 300ms};
         return s;
       },
       "model download failed: GET " + server_.url("/slow") +
           " failed: Operation too slow: less than 1000 bytes per second over 300 ms"},
      {"announced too long",
       [&] {
         // The digest fits the 4096 bytes, so it is the limit of 1000 and not the digest that
         // stops this row and the next.
         server_.serve("/big", big);
         auto s = source("/big", big);
         s.max_bytes = 1000;
         return s;
       },
       "model download failed: GET " + server_.url("/big") +
           " failed: response body larger than the limit of 1000 bytes"},
      {"goes on too long",
       [&] {
         // With no length announced, the limit can only be noticed by counting the bytes as they
         // come in.
         server_.serve("/endless", big, FakeServer::Mode::NoLength);
         auto s = source("/endless", big);
         s.max_bytes = 1000;
         return s;
       },
       "model download failed: GET " + server_.url("/endless") +
           " failed: response body larger than the limit of 1000 bytes"},
      {"crawls above the low-speed limit",
       [&] {
         // 50 bytes a second: enough for the low-speed rule, far below the average asked for.
         server_.serve("/crawl", std::string(100, 'x'), FakeServer::Mode::Slow);
         auto s = source("/crawl", archive);
         s.low_speed = {.bytes_per_second = 1, .window = 60s};
         // After 200 ms this average asks for about 410 bytes, more than the whole body of 100,
         // which itself needs two seconds. The message gives the rate in units of 1024 bytes,
         // hence 2 KB/s.
         s.min_average = {.bytes_per_second = 2048, .after = 200ms};
         return s;
       },
       "model download failed: 模型下载过慢：平均速度低于 2 KB/s，已停止下载，请检查网络后重试"},
      {"no inner folder",
       [&] {
         // Both files are present but at the top level. They are looked for in the archive's inner
         // folder, so they count as missing.
         auto flat = make_archive(ArchiveKind::TarBz2, {{.path = "model.int8.onnx", .content = "m"},
                                                        {.path = "tokens.txt", .content = "t"}});
         server_.serve("/flat", flat);
         return source("/flat", flat);
       },
       "model download failed: 解压后缺少 model.int8.onnx 或 tokens.txt"},
      {"no tokens",
       [&] {
         auto partial = make_archive(
             ArchiveKind::TarBz2, {{.path = std::string(kInner) + "/model.int8.onnx", .content = "m"}});
         server_.serve("/partial", partial);
         return source("/partial", partial);
       },
       "model download failed: 解压后缺少 model.int8.onnx 或 tokens.txt"},
      {"not an archive",
       [&] {
         // The digest fits this text, so it is not a mismatch that makes the row fail.
         server_.serve("/text", "plain text");
         return source("/text", "plain text");
       },
       "model download failed: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = download(c.setup());
    ASSERT_FALSE(result);
    const auto text = result.error().to_string();
    if (c.error.ends_with("*"))
      EXPECT_THAT(text, StartsWith(c.error.substr(0, c.error.size() - 1)));
    else
      EXPECT_EQ(text, c.error);
    // This also lets the next row start without cleaning up.
    EXPECT_FALSE(fs::exists(model_dir()));
    expect_no_scratch();
  }
}

TEST_F(ModelDownload, TargetFolder) {
  const auto archive = model_archive();
  server_.serve("/model", archive);

  // An empty folder is replaced by the unpacked one.
  fs::create_directories(model_dir());
  ASSERT_TRUE(download(source("/model", archive)));
  EXPECT_TRUE(is_sensevoice_installed(model_dir()));

  // A folder with other files in it, or a file in its place, stays as it is.
  fs::remove_all(model_dir());
  write_file(model_dir() / "notes.txt", "mine");
  // The folder holds no complete model, so it is not taken as installed, and it is refused rather
  // than replaced.
  auto busy = download(source("/model", archive));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), "model download failed: 模型目录含有其他文件，请选择空目录");
  EXPECT_EQ(read_file(model_dir() / "notes.txt"), "mine");
  EXPECT_EQ(names_in(model_dir()), std::vector<std::string>{"notes.txt"});

  fs::remove_all(model_dir());
  write_file(model_dir(), "a file");
  EXPECT_FALSE(download(source("/model", archive)));
  EXPECT_EQ(read_file(model_dir()), "a file");
  expect_no_scratch();

  // A model folder without a parent lands in the working folder... which the test keeps to
  // its own temporary one.
  const auto cwd = fs::current_path();
  fs::current_path(root_.path());
  auto here = download(source("/model", archive), "plain");
  // Restored before the assertion: the working folder belongs to the whole process, and a failing
  // ASSERT returns at once, which would leave later tests in the temporary folder.
  fs::current_path(cwd);
  ASSERT_TRUE(here) << display(here);
  EXPECT_TRUE(is_sensevoice_installed(root_ / "plain"));
}

// The bad entry follows a complete model, so it alone causes the refusal, and the files packed
// before it must not stay behind either.
TEST_F(ModelDownload, HostileArchivesWriteNothingOutside) {
  const std::string inner(kInner);
  const std::vector<ArchiveEntry> model{{.path = inner + "/model.int8.onnx", .content = "m"},
                                        {.path = inner + "/tokens.txt", .content = "t"}};
  struct Case {
    std::string name;
    ArchiveEntry entry;
    std::string error;
  };
  // From a scratch folder inside models, two steps up lead to root_, so an entry that got out
  // would land at this path. The entry that starts in the inner folder needs one step more.
  const auto outside = (root_ / "outside").string();
  const std::vector<Case> cases{
      {"dot-dot", {.path = "../../outside", .content = "x"}, "压缩包条目路径越出解压目录: ../../outside"},
      {"dot-dot inside", {.path = inner + "/../../../outside", .content = "x"},
       "压缩包条目路径越出解压目录: " + inner + "/../../../outside"},
      {"absolute", {.path = outside, .content = "x"}, "压缩包条目路径越出解压目录: " + outside},
      {"symlink out", {.path = inner + "/link", .type = AE_IFLNK, .link = outside},
       "压缩包含有不允许的条目类型: " + inner + "/link"},
      {"hard link", {.path = inner + "/hard", .hardlink = "/etc/passwd"},
       "压缩包含有不允许的条目类型: " + inner + "/hard"},
      {"device", {.path = inner + "/null", .type = AE_IFCHR},
       "压缩包含有不允许的条目类型: " + inner + "/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = model;
    entries.push_back(c.entry);
    // Something written through the link, when there is one.
    if (c.entry.type == AE_IFLNK) entries.push_back({.path = inner + "/link/x", .content = "x"});
    const auto archive = make_archive(ArchiveKind::TarBz2, entries);
    // The row's index, taken from its address, gives each archive its own path. This works only
    // while c is a reference into cases, not a copy.
    const std::string path = "/hostile" + std::to_string(&c - cases.data());
    server_.serve(path, archive);
    auto result = download(source(path, archive));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "model download failed: " + c.error);
    // symlink_status does not follow links, so even a dangling link left at this place would be
    // found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "outside")));
    EXPECT_EQ(names_in(root_), (std::vector<std::string>{"models"}));
    EXPECT_EQ(names_in(root_ / "models"), std::vector<std::string>{});
  }
}

// Both caps are inclusive: 1010 bytes in 4 entries pass, and lowering either limit by one fails
// with that limit in the text.
TEST_F(ModelDownload, UnpackedSizeAndEntryCountAreCapped) {
  // Four entries holding 1010 bytes: 1000 of model, "tok\n" and "readme".
  const auto archive = model_archive(std::string(1000, 'm'));
  struct Case {
    std::uint64_t max_bytes, max_entries;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {1010, 4, std::nullopt},
      {1009, 4, "model download failed: 压缩包解压后的总大小超过 1009 B 上限"},
      {1010, 3, "model download failed: 压缩包条目数超过 3 个上限"},
  };
  server_.serve("/model", archive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    // The first row installs a model, which would otherwise let the following rows succeed without
    // unpacking anything.
    fs::remove_all(model_dir());
    auto s = source("/model", archive);
    s.max_unpacked_bytes = c.max_bytes;
    s.max_archive_entries = c.max_entries;
    auto result = download(s);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(result) << result.error().to_string();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), *c.error);
    EXPECT_FALSE(fs::exists(model_dir()));
    expect_no_scratch();
  }

  // A few kilobytes that would unpack to far more than allowed stop at the cap.
  const auto bomb = model_archive(std::string(16u << 20, '\0'));
  // Guards the premise of the test: 16 MiB of zeros must pack into less than 16 KiB, over a
  // thousand to one.
  ASSERT_LT(bomb.size(), 16u << 10);
  server_.serve("/bomb", bomb);
  auto s = source("/bomb", bomb);
  s.max_unpacked_bytes = 1u << 20;
  auto result = download(s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "model download failed: 压缩包解压后的总大小超过 1048576 B 上限");
  EXPECT_FALSE(fs::exists(model_dir()));
}

TEST_F(ModelDownload, AbandonedDownloadStopsTheTransferAndCleansUp) {
  server_.serve("/slow", std::string(100'000, 'x'), FakeServer::Mode::Slow);
  auto s = source("/slow", "");
  // At 50 bytes a second the body would take over half an hour, and this low limit keeps the
  // low-speed rule from ending the transfer before the abort does.
  s.low_speed = {.bytes_per_second = 1, .window = 60s};
  auto task = shared_runtime().spawn(
      download_sensevoice_model(model_dir(), [](std::uint8_t, std::string) {}, s));
  // Waits for the request to arrive, so that the abort meets a running transfer and not a task
  // that has yet to start.
  ASSERT_TRUE(eventually([&] { return server_.requests() == 1; }));
  task.abort();
  auto joined = task.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_TRUE(eventually([&] { return server_.client_went_away(); }));
  // Empty means that neither a scratch folder nor a model folder is left. Like the closed
  // connection, this is polled, so it need not be finished when the join returns.
  EXPECT_TRUE(eventually([&] { return names_in(model_dir().parent_path()).empty(); }));
}

}  // namespace
}  // namespace kestovane_asr::testing
