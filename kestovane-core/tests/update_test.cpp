// The update-service client against the loopback service: request lines, reply reading and
// its texts, telemetry, the verified download and the installation report.

#include "kestovane_core/update.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/digest.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_platform/known_folders.hpp"
#include "support/update_service.hpp"

namespace kestovane_core::update {
namespace {

namespace async = kestovane_base::async;
namespace json = kestovane_base::json;
namespace klog = kestovane_base::log;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using kestovane_base::test_support::read_file;
using kestovane_base::test_support::TempDir;
using testing::LoopbackUpdateService;
using testing::ReleaseFlaw;
using testing::ScriptedReply;

// Built on first use and kept until the process ends, so the tests in this program share one
// runtime instead of starting their own.
async::Runtime& runtime() {
  static async::Runtime rt;
  return rt;
}

// Blocks the test thread until the coroutine has finished and hands back its result. Requests made
// through it therefore reach the service one after another, which the checks on the latest
// recorded request depend on.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return async::block_on(runtime(), std::move(task));
}

// An address where nothing listens: a port that was just free.
std::string unreachable_base() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick a free one at bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The length goes in as the buffer size. The call then replaces port 0 in addr with the port
  // that was assigned, which has to be read before the socket is closed.
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  // The port is stored in network byte order. The text ends without a slash so that callers can
  // append a path such as /fw.bin.
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// For addresses that create is expected to accept; tests of refused addresses call create
// themselves. EXPECT is used because the ASSERT macros return without a value and cannot stand in
// a function that returns one.
UpdateClient client_for(const std::string& base, UpdateClientOptions options = {}) {
  auto client = UpdateClient::create(base, options);
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

// Gives the same bytes for the same length, so contents and digests can be compared across calls.
// The values run 3, 10, 17 and so on, wrapping at 256 (index 36 gives 255, index 37 gives 6). As 7
// and 256 share no factor, 256 bytes in a row cover each byte value once, including zero and line
// breaks, which a text-mode write or a C string would damage.
std::string firmware_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Text and path helpers

TEST(UpdateHelpers, Encodings) {
  struct Case {
    std::string value, url, form;
  };
  // The two encodings differ in three characters: a space is %20 or +, the tilde is kept or
  // escaped, and the star is escaped or kept. Other text is escaped byte by byte from its UTF-8
  // form, so one Chinese character yields three escapes.
  const Case cases[] = {
      {"a b~*", "a%20b~%2A", "a+b%7E*"},
      {"1.2.0+3", "1.2.0%2B3", "1.2.0%2B3"},
      {"&=?/#%", "%26%3D%3F%2F%23%25", "%26%3D%3F%2F%23%25"},
      {"固件", "%E5%9B%BA%E4%BB%B6", "%E5%9B%BA%E4%BB%B6"},
      {"Az09-._", "Az09-._", "Az09-._"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlencode(c.value), c.url) << c.value;
    EXPECT_EQ(form_urlencode(c.value), c.form) << c.value;
  }
}

// The limit counts bytes, not characters, and a cut that would fall inside a character moves back
// to its start.
TEST(UpdateHelpers, TruncateAtCharacterBoundary) {
  const std::string chinese = "固件";  // two characters of three bytes
  EXPECT_EQ(truncate("abc", 5), "abc");
  EXPECT_EQ(truncate("abc", 3), "abc");
  EXPECT_EQ(truncate("abc", 0), "");
  // The second character ends at byte 6, so a limit of 5 leaves just the first one's three bytes.
  EXPECT_EQ(truncate(chinese, 5), "固");
  EXPECT_EQ(truncate(chinese, 2), "");
  EXPECT_EQ(truncate(chinese, 6), chinese);
  // Byte 3 lies inside the first Chinese character, which covers bytes 2 to 4, so the result
  // shrinks to the letter before it.
  EXPECT_EQ(truncate("a" + chinese, 3), "a");
}

TEST(UpdateHelpers, SafeFileName) {
  // The name is what follows the last slash of either kind, with spaces and non-ASCII characters
  // dropped and dots stripped from both ends. "/tmp/固件.bin" goes to "固件.bin", then ".bin", then
  // "bin". If nothing is left, as for "..." or "dir/", the fixed name firmware.bin takes over.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/fw 2.bin", "fw2.bin"},
      {"a\\b\\fw.bin", "fw.bin"},
      {"/tmp/固件.bin", "bin"},
      {"...", "firmware.bin"},
      {"", "firmware.bin"},
      {"  ../../etc/passwd  ", "passwd"},
      {"dir/", "firmware.bin"},
      {".hidden.", "hidden"},
      {"fw+1.2-rc_3.bin", "fw+1.2-rc_3.bin"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(safe_file_name(name), safe) << name;
}

// Just the last extension is replaced, so the dot inside the version number survives. A name
// without an extension gains one, and the directory stays that of the target.
TEST(UpdateHelpers, PartialPath) {
  EXPECT_EQ(partial_path("/u/fw-1.2.bin"), fs::path("/u/fw-1.2.partial"));
  EXPECT_EQ(partial_path("/u/firmware"), fs::path("/u/firmware.partial"));
}

TEST(UpdateHelpers, DownloadPercent) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t received, total;
    int percent;
  };
  // Downloading fills the band from 10 to 50, rounded down: 3 of 100 is 10 + 40 * 0.03 = 11.2,
  // shown as 11, and 99 of 100 is 49.6, shown as 49. More bytes than the total stay at 50, as does
  // a total of zero. The largest values guard the arithmetic: multiplying by 40 first would
  // overflow 64 bits, and doubles would round max - 1 up to max and give 50.
  const Case cases[] = {
      {0, 100, 10},   {1, 100, 10},   {3, 100, 11}, {50, 100, 30},      {99, 100, 49},
      {100, 100, 50}, {150, 100, 50}, {1, 0, 50},   {max - 1, max, 49}, {max, max, 50},
  };
  for (const auto& c : cases)
    EXPECT_EQ(download_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
}

TEST(UpdateHelpers, UpdatesDirFollowsLocalData) {
  namespace kf = kestovane_platform::known_folders;
  {
    // The second folder is the local data one, and the expected path hangs below it. The inner
    // block ends this override before the next one is installed.
    kf::ScopedOverride folders(std::make_shared<kf::FakeKnownFolders>("/r", "/l"));
    EXPECT_EQ(updates_dir(), fs::path("/l/kestovane/KestovaneClient/data/updates"));
  }
  kf::ScopedOverride none(std::make_shared<kf::FakeKnownFolders>());
  // With no known folder to build on, the result is a relative path, not an error or an empty
  // path.
  EXPECT_EQ(updates_dir(), fs::path("updates"));
}

// ---------------------------------------------------------------------------------------------
// The service gate and the client's address

TEST(UpdateGate, ResolveCloudBase) {
  const std::string refused(NOT_CONFIGURED_TEXT);
  EXPECT_EQ(resolve_cloud_base("").error(), refused);
  // The last character is the ideographic space U+3000, so blank means Unicode blanks and not just
  // ASCII ones.
  EXPECT_EQ(resolve_cloud_base(" \t\u3000").error(), refused);
  EXPECT_EQ(resolve_cloud_base("https://api.kestovane.com").error(), refused);
  // The refused address counts even when it is merely part of a longer one, here inside the query
  // of another host.
  EXPECT_EQ(resolve_cloud_base("http://relay.example/?to=https://api.kestovane.com/").error(),
            refused);
  // A whole run of trailing slashes is cut, not just one.
  EXPECT_EQ(resolve_cloud_base("http://10.0.0.2:8080///").value(), "http://10.0.0.2:8080");
  // Blanks are UpdateClient::create's business; a trailing blank keeps the slash before it.
  EXPECT_EQ(resolve_cloud_base(" http://h/ ").value(), " http://h/ ");
}

// Blanks go first and trailing slashes after them, which is why slashes in front of trailing
// blanks are still removed. A path such as /v2 is part of the base and stays.
TEST(UpdateGate, CreateTrimsAndRefuses) {
  EXPECT_EQ(client_for("  http://h:8080///  ").base_url(), "http://h:8080");
  EXPECT_EQ(client_for("https://h/v2/").base_url(), "https://h/v2");
  // Slashes alone leave nothing after trimming, so these get the text for an empty address and not
  // the one about the scheme.
  for (const char* empty : {"", "   ", "///", " / "})
    EXPECT_EQ(UpdateClient::create(empty).error(), "更新服务地址为空，请在设置中填写云服务地址")
        << empty;
  // The scheme is matched in lower case only, and the message quotes the address after trimming,
  // without its blanks and final slash.
  EXPECT_EQ(UpdateClient::create(" HTTP://h/ ").error(),
            "更新服务地址必须以 http:// 或 https:// 开头: HTTP://h");
  EXPECT_EQ(UpdateClient::create("ftp://h").error(),
            "更新服务地址必须以 http:// 或 https:// 开头: ftp://h");
  EXPECT_EQ(UpdateClient::create("h:8080").error(),
            "更新服务地址必须以 http:// 或 https:// 开头: h:8080");
}

// ---------------------------------------------------------------------------------------------
// Request lines

TEST(UpdateRequests, CheckQueryAsSent) {
  LoopbackUpdateService service;
  // The added slash has to disappear, or the targets below would start with two.
  auto client = client_for(service.base_url() + "/");
  struct Case {
    std::string product, channel;
    std::optional<std::string> current, hw_rev;
    std::string install_id;
    std::string target;
  };
  // Product and channel are sent even when empty, as in "channel=". The version, hardware revision
  // and install id are left out when absent or blank. The blank test does not trim what is sent: "
  // 1.2 " goes out as %201.2%20.
  const Case cases[] = {
      {"mouse_fw", "stable", "1.2.0+3", "", "ab12",
       "/v1/firmware/check?product=mouse_fw&channel=stable&current=1.2.0%2B3&install_id=ab12"},
      {"mouse_fw", "stable", std::nullopt, std::nullopt, "",
       "/v1/firmware/check?product=mouse_fw&channel=stable"},
      {"mouse_fw", "stable", "   ", "\t", "  ",
       "/v1/firmware/check?product=mouse_fw&channel=stable"},
      {"mouse_fw", "stable", " 1.2 ", "B 2", " id ",
       "/v1/firmware/check?product=mouse_fw&channel=stable&current=%201.2%20&hw_rev=B%202"
       "&install_id=%20id%20"},
      {"mouse fw", "测试 beta&x=1", "1.0", std::nullopt, "a/b?c#d",
       "/v1/firmware/check?product=mouse%20fw&channel=%E6%B5%8B%E8%AF%95%20beta%26x%3D1"
       "&current=1.0&install_id=a%2Fb%3Fc%23d"},
      {"mouse_fw", "", std::nullopt, std::nullopt, "ab12",
       "/v1/firmware/check?product=mouse_fw&channel=&install_id=ab12"},
  };
  for (const auto& c : cases) {
    auto reply =
        run(client.check_firmware(c.product, c.channel, c.current, c.hw_rev, c.install_id));
    EXPECT_TRUE(reply) << reply.error();
    // The service keeps its requests across the loop, so the newest is the last one. The ASSERT on
    // the next line is needed because back() on an empty vector is undefined.
    auto seen = service.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().user_agent, "kestovane-client/0.1.0");
    // check_url must name exactly the address that was requested, so the URL it builds cannot
    // drift from the one in use.
    EXPECT_EQ(client.check_url(c.product, c.channel, c.current, c.hw_rev, c.install_id),
              service.base_url() + c.target);
  }
}

TEST(UpdateRequests, PolicyQueryAsSent) {
  LoopbackUpdateService service;
  auto client = client_for(service.base_url());
  // This query is form-encoded, unlike the firmware check: a space becomes +, the tilde is escaped
  // and the star is kept. The current version is the client's own, the same 0.1.0 as in its user
  // agent, and an empty channel still appears.
  const std::pair<std::string, std::string> cases[] = {
      {"stable", "/v1/app/policy?current=0.1.0&channel=stable"},
      {"beta 测", "/v1/app/policy?current=0.1.0&channel=beta+%E6%B5%8B"},
      {"a~b*&c", "/v1/app/policy?current=0.1.0&channel=a%7Eb*%26c"},
      {"", "/v1/app/policy?current=0.1.0&channel="},
  };
  for (const auto& [channel, target] : cases) {
    auto passed = run(client.require_supported_app(channel));
    EXPECT_TRUE(passed) << passed.error();
    auto seen = service.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().target, target);
    EXPECT_EQ(seen.back().user_agent, "kestovane-client/0.1.0");
  }
}

// ---------------------------------------------------------------------------------------------
// Replies

TEST(UpdateReplies, CheckReplyDefaultsAndFields) {
  LoopbackUpdateService service;
  auto client = client_for(service.base_url());
  // The replies are handed out in order, one for each of the three checks below, so those calls
  // must keep their sequence.
  service.script_check(std::vector<Json>{
      Json::object(),
      Json{{"update_available", true},
           {"version", "1.3.0"},
           {"force", true},
           {"min_from_version", "1.0.0"},
           {"blocked", false},
           {"revoked_current", true},
           {"notes", "说明"},
           {"message", "请更新"},
           {"artifact",
            {{"filename", "fw.bin"}, {"size", 12}, {"sha256", "AB"}, {"url", "http://x/fw"}}},
           {"unknown", {1, 2}}},
      Json{{"version", nullptr}, {"artifact", nullptr}, {"min_from_version", nullptr}},
  });
  auto empty = run(client.check_firmware("mouse_fw", "stable", {}, {}, ""));
  ASSERT_TRUE(empty) << empty.error();
  // No field of the answer itself is mandatory: an empty object reads as a default-built response.
  EXPECT_EQ(*empty, FirmwareCheckResponse{});

  // The reply also carries an unknown field, which must not make the reading fail.
  auto full = run(client.check_firmware("mouse_fw", "stable", {}, {}, ""));
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->update_available);
  EXPECT_EQ(full->version, "1.3.0");
  EXPECT_TRUE(full->force);
  EXPECT_EQ(full->min_from_version, "1.0.0");
  EXPECT_FALSE(full->blocked);
  EXPECT_TRUE(full->revoked_current);
  EXPECT_EQ(full->notes, "说明");
  EXPECT_EQ(full->message, "请更新");
  // The digest keeps the case it was sent in; differences in case are settled when the download is
  // compared, not while reading.
  EXPECT_EQ(full->artifact, (FirmwareArtifact{"fw.bin", 12, "AB", "http://x/fw"}));

  auto nulls = run(client.check_firmware("mouse_fw", "stable", {}, {}, ""));
  ASSERT_TRUE(nulls) << nulls.error();
  // A null in these three optional fields means the same as leaving them out. That does not extend
  // to plain fields: the next test has a null in notes refused.
  EXPECT_EQ(*nulls, FirmwareCheckResponse{});
}

TEST(UpdateReplies, CheckFailureTexts) {
  LoopbackUpdateService service;
  auto client = client_for(service.base_url());
  // Only the trickling reply is meant to meet a time limit.
  auto impatient = client_for(service.base_url(), {.timeout = 400ms});
  // One hundred characters of three bytes make 300 bytes, more than the 200 an error message
  // quotes. Byte 200 falls inside character 67, so the expected quote ends after 66 whole
  // characters, at byte 198.
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "错";
  const std::string parse = "解析更新服务响应失败: ";
  struct Case {
    ScriptedReply reply;
    std::string prefix;  // the whole text when `contains` is empty and `exact`
    std::string contains;
    bool exact = false;
  };
  auto body = [](std::string text, int status = 200) {
    return ScriptedReply{.status = status,
                         .body = std::move(text),
                         .content_type = "application/json",
                         .declare_length = true,
                         .trickle = false};
  };
  // An error status is reported with a quote of the body, in which each invalid byte turns into
  // U+FFFD. With status 200 the body must parse strictly: duplicate fields, wrong types and an
  // artifact lacking a field are refused rather than replaced by defaults. The body of the last
  // case is acceptable JSON, so what fails it is the slow delivery.
  std::vector<Case> cases = {
      {body(chinese, 503), "更新服务返回 HTTP 503: " + chinese.substr(0, 198), "", true},
      {body("bad \xff\xfe body", 404), "更新服务返回 HTTP 404: bad \uFFFD\uFFFD body", "", true},
      {body("", 500), "更新服务返回 HTTP 500: ", "", true},
      {body(""), parse, "EOF while parsing"},
      {body("[]"), parse, "invalid type: sequence, expected struct FirmwareCheckResponse"},
      {body(R"({"blocked":true,"blocked":false})"), parse, "duplicate field `blocked`"},
      {body(R"({"force":"yes"})"), parse, "invalid type: string \"yes\", expected a boolean"},
      {body(R"({"notes":null})"), parse, "invalid type: null"},
      {body(R"({"artifact":{"filename":"a","size":1,"sha256":"x"}})"), parse,
       "missing field `url`"},
      {body(R"({"artifact":{"filename":"a","size":-1,"sha256":"x","url":"u"}})"), parse,
       "expected u64"},
      {body(R"({"artifact":"fw.bin"})"), parse, "expected struct FirmwareArtifact"},
      {ScriptedReply{.status = 200,
                     .body = "{}",
                     .content_type = "application/json",
                     .declare_length = true,
                     .trickle = true},
       "连接更新服务失败: ", "timed out"},
  };
  for (const auto& c : cases) {
    // Scripted anew for each case, so that the single request below meets this reply.
    service.script_check(std::vector<ScriptedReply>{c.reply});
    auto& asking = c.reply.trickle ? impatient : client;
    auto reply = run(asking.check_firmware("mouse_fw", "stable", {}, {}, ""));
    ASSERT_FALSE(reply) << c.reply.body;
    // Parse and time-out texts contain wording from below the client, so for these just the prefix
    // and one telling part are held fixed.
    if (c.exact) {
      EXPECT_EQ(reply.error(), c.prefix);
    } else {
      EXPECT_TRUE(reply.error().starts_with(c.prefix)) << reply.error();
      EXPECT_NE(reply.error().find(c.contains), std::string::npos) << reply.error();
    }
  }

  // A refused connection shares its prefix with the time-out above: both count as failing to reach
  // the service.
  auto nobody = client_for(unreachable_base());
  auto refused = run(nobody.check_firmware("mouse_fw", "stable", {}, {}, ""));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("连接更新服务失败: ")) << refused.error();
}

TEST(UpdateReplies, PolicyOutcomes) {
  LoopbackUpdateService service;
  auto client = client_for(service.base_url());
  // The two prefixes tell apart where the policy check failed: the first stands for a request that
  // failed or drew an error status, the second for a reply that arrived but could not be
  // understood.
  const std::string send = "无法获取更新服务的客户端版本要求：";
  const std::string read = "无法读取客户端版本要求：";
  struct Case {
    ScriptedReply reply;
    std::optional<std::string> error;  // nullopt: passes
    bool prefix_only = false;
  };
  // The decision rests on update_required alone. A min_supported above the running 0.1.0 passes
  // when the flag is false, and when the flag is true the field merely fills the text, leaving a
  // gap if absent. The flag itself is mandatory and may not appear twice. The 503 case carries a
  // body that would pass, which shows that the status is judged first.
  const Case cases[] = {
      {testing::json_reply({{"update_required", false}}), std::nullopt},
      {testing::json_reply({{"update_required", false}, {"min_supported", "0.2.0"}, {"x", 1}}),
       std::nullopt},
      {testing::json_reply({{"update_required", true}, {"min_supported", "0.2.0"}}),
       "请先将桌面客户端更新至 0.2.0 或更高版本，再更新鼠标固件"},
      {testing::json_reply({{"update_required", true}}),
       "请先将桌面客户端更新至  或更高版本，再更新鼠标固件"},
      {testing::json_reply({{"min_supported", "0.2.0"}}), read + "missing field `update_required`",
       true},
      {ScriptedReply{.status = 200, .body = R"({"update_required":false,"update_required":true})"},
       read + "duplicate field `update_required`", true},
      {ScriptedReply{.status = 200, .body = "not json"}, read, true},
      {ScriptedReply{.status = 503, .body = R"({"update_required":false})"},
       send + "GET " + service.base_url() +
           "/v1/app/policy?current=0.1.0&channel=stable failed: HTTP 503 Service Unavailable"},
      {ScriptedReply{.status = 404, .body = ""}, send, true},
      // Only 4xx and 5xx refuse before reading.
      {ScriptedReply{.status = 203, .body = R"({"update_required":false})"}, std::nullopt},
  };
  for (const auto& c : cases) {
    service.set_policy(c.reply);
    auto passed = run(client.require_supported_app("stable"));
    if (!c.error) {
      EXPECT_TRUE(passed) << c.reply.body << ": " << passed.error();
    } else if (c.prefix_only) {
      ASSERT_FALSE(passed) << c.reply.body;
      EXPECT_TRUE(passed.error().starts_with(*c.error)) << passed.error();
    } else {
      ASSERT_FALSE(passed) << c.reply.body;
      EXPECT_EQ(passed.error(), *c.error);
    }
  }
  // An unreachable service blocks as well: without an answer the check fails instead of letting
  // the update go on.
  auto nobody = client_for(unreachable_base());
  auto refused = run(nobody.require_supported_app("stable"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(send)) << refused.error();
}

TEST(UpdateReplies, BodiesPastTheCapAreRefused) {
  LoopbackUpdateService service;
  auto client = client_for(service.base_url(), {.timeout = 10s});
  // 1048576 is MAX_REPLY_BYTES spelled out, so changing the constant also means changing this
  // text.
  const std::string too_large = "更新服务响应过大：超过 1048576 B 上限";
  // A reply of exactly the cap is read; its text fills it with `notes`.
  auto notes_reply = [](std::size_t total, std::string content_type, bool declare_length) {
    // The frame is 12 bytes long, and the letters make up the rest: a total of 1048576 takes
    // 1048564 of them. The total must not be below 12, as the subtraction is unsigned.
    const std::string frame = R"({"notes":""})";
    return ScriptedReply{.status = 200,
                         .body = R"({"notes":")" + std::string(total - frame.size(), 'n') + "\"}",
                         .content_type = std::move(content_type),
                         .declare_length = declare_length,
                         .trickle = false};
  };
  struct Case {
    const char* label;
    ScriptedReply reply;
    bool refused;
  };
  // The cap has to hold however the size comes to light: after decompression, while chunks of
  // unknown total arrive, or from an announced length. One byte over the cap is enough to be
  // refused.
  const Case cases[] = {
      {"exactly the cap", notes_reply(MAX_REPLY_BYTES, "application/json", true), false},
      // JSON goes out gzip-compressed: a few kilobytes on the wire, counted as decoded.
      {"compressed past the cap", notes_reply(MAX_REPLY_BYTES + 1, "application/json", true), true},
      {"chunked past the cap", notes_reply(8 * MAX_REPLY_BYTES, "application/json", false), true},
      {"announced past the cap", notes_reply(MAX_REPLY_BYTES + 1, "application/octet-stream", true),
       true},
  };
  for (const auto& c : cases) {
    service.script_check(std::vector<ScriptedReply>{c.reply});
    auto reply = run(client.check_firmware("mouse_fw", "stable", {}, {}, ""));
    if (c.refused) {
      ASSERT_FALSE(reply) << c.label;
      EXPECT_EQ(reply.error(), too_large) << c.label;
    } else {
      ASSERT_TRUE(reply) << c.label << ": " << reply.error();
      // The 12 bytes taken off are the frame around the notes, so this confirms that nothing was
      // cut from a reply of exactly the cap.
      EXPECT_EQ(reply->notes.size(), MAX_REPLY_BYTES - 12) << c.label;
    }
    // The policy request gets the same body, which has no update_required, so it fails in each
    // case. What matters is the text: the cap's own message, or a complaint about the missing
    // field that shows the body was read to its end.
    service.set_policy(c.reply);
    auto policy = run(client.require_supported_app("stable"));
    ASSERT_FALSE(policy) << c.label;
    if (c.refused)
      EXPECT_EQ(policy.error(), "无法获取更新服务的客户端版本要求：" + too_large) << c.label;
    else  // read whole, and then found wanting
      EXPECT_TRUE(policy.error().starts_with("无法读取客户端版本要求：missing field"))
          << c.label << ": " << policy.error();
  }

  // An error reply is only quoted: a long one still names its status.
  ScriptedReply error = notes_reply(4 * MAX_REPLY_BYTES, "text/plain", false);
  // The helper builds replies with status 200, so the error status is set afterwards. At four
  // times the cap, this body would get the too-large text if the cap were applied as it is to good
  // replies.
  error.status = 503;
  service.script_check(std::vector<ScriptedReply>{error});
  auto failed = run(client.check_firmware("mouse_fw", "stable", {}, {}, ""));
  ASSERT_FALSE(failed);
  // The body is ASCII, so the 200-byte quote needs no shortening at a character boundary.
  EXPECT_EQ(failed.error(), "更新服务返回 HTTP 503: " + error.body.substr(0, 200));
}

// ---------------------------------------------------------------------------------------------
// Telemetry

TEST(UpdateTelemetry, OtaReportBody) {
  LoopbackUpdateService service;
  auto client = client_for(service.base_url());
  klog::CaptureForTests log;
  // The blanks around the id and the empty target version are there on purpose: the report must
  // pass its values on untouched, without trimming or leaving out empty ones.
  run(client.report_ota(OtaReport{.install_id = " ab12 ",
                                  .product = "mouse_fw",
                                  .from_version = "1.2.0",
                                  .to_version = "",
                                  .result = "failed",
                                  .error = "下载固件失败: HTTP 404",
                                  .duration_ms = 1234}));
  auto seen = service.requests_to("/v1/telemetry/ota");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/telemetry/ota");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].user_agent, "kestovane-client/0.1.0");
  auto body = json::parse_strict(seen[0].body);
  ASSERT_TRUE(body) << body.error();
  // Collected in document order, so the comparison covers the sequence of the fields as well as
  // their names, and an extra field would fail it.
  std::vector<std::string> keys;
  for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"install_id", "product", "from_version", "to_version",
                                            "result", "error", "duration_ms"}));
  EXPECT_EQ((*body)["install_id"], " ab12 ");
  EXPECT_EQ((*body)["product"], "mouse_fw");
  EXPECT_EQ((*body)["from_version"], "1.2.0");
  EXPECT_EQ((*body)["to_version"], "");
  EXPECT_EQ((*body)["result"], "failed");
  EXPECT_EQ((*body)["error"], "下载固件失败: HTTP 404");
  // Equality alone would also accept 1234.0, so the number's type is checked separately.
  EXPECT_TRUE((*body)["duration_ms"].is_number_unsigned());
  EXPECT_EQ((*body)["duration_ms"], 1234);
  // A report that went through leaves no log record.
  EXPECT_TRUE(log.records_for("kestovane_core").empty());
}

TEST(UpdateTelemetry, InstallReportBody) {
  LoopbackUpdateService service;
  auto client = client_for(service.base_url());
  run(client.report_install("ab12"));
  auto seen = service.requests_to("/v1/telemetry/install");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // Compared as raw text, which rules out extra fields and a different order. The os is windows
  // although this test is built on POSIX sockets, so it is not taken from the host.
  EXPECT_EQ(seen[0].body,
            R"({"install_id":"ab12","app_version":"0.1.0","os":"windows","arch":"x86_64"})");
}

// A report for the tests that look at delivery and logging, where its contents play no part.
OtaReport success_report() {
  return OtaReport{.install_id = "ab12",
                   .product = "mouse_fw",
                   .from_version = "1.2.0",
                   .to_version = "1.3.0",
                   .result = "success",
                   .error = "",
                   .duration_ms = 10};
}

TEST(UpdateTelemetry, FailuresStayOutOfTheWay) {
  klog::CaptureForTests log;
  // The two reports differ in how they fail: a lost installation report leaves no trace at all, a
  // lost OTA report leaves one debug record. Neither returns an error to the caller.
  auto nobody = client_for(unreachable_base());
  run(nobody.report_install("ab12"));
  EXPECT_TRUE(log.records().empty());

  run(nobody.report_ota(success_report()));
  auto records = log.records_for("kestovane_core::update");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, klog::Level::debug);
  EXPECT_TRUE(records[0].message.starts_with("ota telemetry failed: ")) << records[0].message;
  // The default filter keeps it out of the process log.
  EXPECT_FALSE(
      klog::Filter::default_filter().enabled(klog::Level::debug, "kestovane_core::update"));

  // Any reply status is fine and unread.
  LoopbackUpdateService service;
  service.set_telemetry(ScriptedReply{.status = 500, .body = "boom"});
  // Drops the debug record of the failed report above, which would otherwise break the final check
  // that the log is empty.
  log.clear();
  auto client = client_for(service.base_url());
  run(client.report_ota(success_report()));
  run(client.report_install("ab12"));
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_TRUE(log.records().empty());
}

TEST(UpdateTelemetry, RepliesAreDroppedUnread) {
  // A reply body that never ends: a report that read it would wait for the time-out and log
  // the failure.
  LoopbackUpdateService service;
  service.set_telemetry(ScriptedReply{.status = 200,
                                      .body = "x",
                                      .content_type = "text/plain",
                                      .declare_length = false,
                                      .trickle = true});
  klog::CaptureForTests log;
  // Keeps a report that did wait for the body from hanging the test: it would give up after three
  // seconds.
  auto client = client_for(service.base_url(), {.timeout = 3s});
  run(client.report_ota(success_report()));
  run(client.report_install("ab12"));
  EXPECT_EQ(service.requests().size(), 2u);
  // This speaks for the OTA report, which logs its failures. The installation report fails
  // silently, so for that one the check proves just that it was sent and came back.
  EXPECT_TRUE(log.records_for("kestovane_core::update").empty());
}

TEST(UpdateTelemetry, InstallReportOnlyWhenAllowed) {
  LoopbackUpdateService service;
  // Builds settings from the three values that decide about the report: the user's switch, the
  // install id and the service address.
  auto settings_with = [&](bool enabled, std::string id, std::string base) {
    config::AppConfig c;
    c.telemetry_enabled = enabled;
    c.install_id = std::move(id);
    c.cloud_base_url = std::move(base);
    return c;
  };
  struct Case {
    config::AppConfig settings;
    bool sent;
  };
  // All three must be in order for a report to go out: telemetry switched on, an id that is not
  // blank, and an address that both the service gate and the client accept. Each refused case
  // spoils one of them and leaves the other two good.
  const Case cases[] = {
      {settings_with(true, "ab12", service.base_url() + "//"), true},
      {settings_with(false, "ab12", service.base_url()), false},
      {settings_with(true, "", service.base_url()), false},
      {settings_with(true, " \t\u3000", service.base_url()), false},
      {settings_with(true, "ab12", ""), false},
      {settings_with(true, "ab12", "ftp://127.0.0.1"), false},
      // The same gate as every other request: an address never configured gets nothing.
      {settings_with(true, "ab12", "https://api.kestovane.com"), false},
  };
  klog::CaptureForTests log;
  for (const auto& c : cases) {
    // The service goes on counting through the loop, so each case is judged by the increase: one
    // request if sent, otherwise none.
    const auto before = service.requests().size();
    // The gate is asked directly as well, so that a missing request is explained by the settings
    // and not by a failed delivery.
    EXPECT_EQ(telemetry_client(c.settings).has_value(), c.sent) << c.settings.cloud_base_url;
    run(send_install_report(c.settings));
    EXPECT_EQ(service.requests().size(), before + (c.sent ? 1 : 0)) << c.settings.cloud_base_url;
  }
  auto seen = service.requests_to("/v1/telemetry/install");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            R"({"install_id":"ab12","app_version":"0.1.0","os":"windows","arch":"x86_64"})");

  // These settings pass the gate, so the request is tried and fails, and that must stay out of the
  // log too.
  run(send_install_report(settings_with(true, "ab12", unreachable_base())));
  EXPECT_TRUE(log.records().empty());
}

// ---------------------------------------------------------------------------------------------
// The verified download

struct DownloadProgressLog {
  // Held by shared pointer because the callback is handed over to the download. Copies of the
  // callback then still write to the one list that the test reads afterwards.
  std::shared_ptr<std::vector<std::pair<std::uint64_t, std::uint64_t>>> calls =
      std::make_shared<std::vector<std::pair<std::uint64_t, std::uint64_t>>>();
  UpdateClient::DownloadProgress callback() const {
    // The capture copies the pointer, not the list, and keeps the list alive for as long as the
    // callback exists.
    return [calls = calls](std::uint64_t received, std::uint64_t total) {
      calls->emplace_back(received, total);
    };
  }
};

// Goes through the reader for service replies, so the tests download with the same record a client
// would get. The tests then change single fields of their copy.
FirmwareArtifact artifact_of(const testing::Release& release) {
  auto a = FirmwareArtifact::from_json(release.artifact);
  EXPECT_TRUE(a) << a.error();
  return *a;
}

TEST(UpdateDownload, SavesFileAndReportsEveryChunk) {
  LoopbackUpdateService service;
  TempDir dir;
  auto client = client_for(service.base_url());
  // Large enough to arrive in several chunks, which the check for at least two progress calls
  // relies on.
  const std::string bytes = firmware_bytes(300'000);
  // The second round sends no content length, so the total must come from the size in the
  // artifact. A version of its own keeps the two releases apart.
  for (ReleaseFlaw flaw : {ReleaseFlaw::none, ReleaseFlaw::no_length}) {
    auto release =
        service.publish_release(flaw == ReleaseFlaw::none ? "1.3.0" : "1.3.1", bytes, flaw);
    // Neither directory exists in the first round, so the download has to create both levels.
    const fs::path target = dir / "nested" / "updates" / "fw.bin";
    DownloadProgressLog progress;
    auto saved = run(client.download_verified(artifact_of(release), target, progress.callback()));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, target);
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_FALSE(fs::exists(partial_path(target)));

    // Received counts grow to the whole file against a total of the file's size (declared, or
    // announced when undeclared); the percents run from 10 up to 50.
    ASSERT_GE(progress.calls->size(), 2u) << "one status per chunk";
    // Starting at zero also rules out a first call that reports no bytes, and the strict
    // comparison rules out repeated counts.
    std::uint64_t last = 0;
    for (auto [received, total] : *progress.calls) {
      EXPECT_GT(received, last);
      EXPECT_EQ(total, bytes.size());
      last = received;
    }
    EXPECT_EQ(last, bytes.size());
    std::vector<int> percents;
    for (auto [received, total] : *progress.calls)
      percents.push_back(download_percent(received, total));
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_GE(percents.front(), 10);
    EXPECT_EQ(percents.back(), 50);
  }
}

TEST(UpdateDownload, FollowsARedirectToTheFile) {
  LoopbackUpdateService service;
  TempDir dir;
  auto client = client_for(service.base_url());
  const std::string bytes = firmware_bytes(5000);
  auto release = service.publish_release("1.3.0", bytes);
  auto artifact = artifact_of(release);
  // The real address is read into the Location header before the assignment replaces it, so the
  // redirect leads to the published file.
  artifact.url = service.publish("moved", ScriptedReply{.status = 302,
                                                        .body = "see elsewhere",
                                                        .content_type = "text/plain",
                                                        .declare_length = true,
                                                        .trickle = false,
                                                        .headers = {{"Location", artifact.url}}});
  DownloadProgressLog progress;
  auto saved = run(client.download_verified(artifact, dir / "fw.bin", progress.callback()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(dir / "fw.bin"), bytes);
  ASSERT_FALSE(progress.calls->empty());
  // The body of the redirect itself must be neither saved nor counted; the last call shows the
  // file's 5000 bytes and nothing more.
  EXPECT_EQ(progress.calls->back(), std::make_pair(std::uint64_t{5000}, std::uint64_t{5000}));
}

TEST(UpdateDownload, NoSizeAnywhereCountsAgainstOne) {
  LoopbackUpdateService service;
  TempDir dir;
  auto client = client_for(service.base_url());
  auto release = service.publish_release("1.3.0", firmware_bytes(4000), ReleaseFlaw::no_length);
  auto artifact = artifact_of(release);
  artifact.size = 0;  // no size test, and the total falls back to 1
  // The digest is still compared without a size, and upper case or blanks around it must not cause
  // a mismatch.
  artifact.sha256 = " " + kestovane_base::text::ascii_to_upper(artifact.sha256) + "\n";
  DownloadProgressLog progress;
  auto saved = run(client.download_verified(artifact, dir / "fw.bin", progress.callback()));
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_FALSE(progress.calls->empty());
  EXPECT_EQ(progress.calls->front().second, 1u);
  // Whatever the first chunk holds, it is at least 1 of 1, so the percentage stands at 50 from the
  // start instead of dividing by zero.
  EXPECT_EQ(download_percent(progress.calls->front().first, progress.calls->front().second), 50);
}

TEST(UpdateDownload, DiscardsWhatDoesNotMatch) {
  LoopbackUpdateService service;
  TempDir dir;
  // The low cap of 1000 lets a file of 4000 bytes go past it. It matters just in the case that
  // announces no size anywhere, because the others are measured against their announced size.
  auto client = client_for(service.base_url(), {.timeout = 60s, .undeclared_firmware_cap = 1000});
  const std::string bytes = firmware_bytes(4000);
  const std::string digest = kestovane_base::digest::sha256_hex(bytes);
  struct Case {
    ReleaseFlaw flaw;
    bool drop_size;
    std::string text;
  };
  // A short file and a wrong digest are found at the end, so their texts can name the real size or
  // digest. The over-long and the uncapped body are stopped on the way, so their texts say merely
  // that the limit was passed.
  const Case cases[] = {
      {ReleaseFlaw::wrong_digest, false,
       "固件校验失败：期望 SHA-256 " + kestovane_base::digest::sha256_hex("other") + "，实际 " +
           digest + "，已丢弃文件"},
      {ReleaseFlaw::wrong_size, false, "固件大小不符：期望 4016 B，实际 4000 B，已丢弃文件"},
      // The body may not outgrow what was announced, nor the cap when nothing was.
      {ReleaseFlaw::over_long, false, "固件大小不符：期望 2000 B，实际超过 2000 B，已丢弃文件"},
      {ReleaseFlaw::no_length, true, "固件文件过大：超过 1000 B 上限，已丢弃文件"},
  };
  const fs::path target = dir / "fw.bin";
  // Stands for a good file from before. A failed download must leave it as it was, which shows
  // that new bytes do not go to the target until they have been checked.
  std::ofstream(target) << "earlier download";
  for (const auto& c : cases) {
    auto release = service.publish_release("1.3.0", bytes, c.flaw);
    auto artifact = artifact_of(release);
    if (c.drop_size) artifact.size = 0;
    DownloadProgressLog progress;
    auto saved = run(client.download_verified(artifact, target, progress.callback()));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.text);
    EXPECT_FALSE(fs::exists(partial_path(target))) << c.text;
    EXPECT_EQ(read_file(target), "earlier download") << c.text;
    // The limit is tested before progress is reported, so a chunk that would pass it does not show
    // up in the counts.
    for (auto [received, total] : *progress.calls)
      EXPECT_LE(received, c.drop_size ? 1000u : artifact.size) << c.text;
  }
}

TEST(UpdateDownload, TransferFailures) {
  LoopbackUpdateService service;
  TempDir dir;
  // Only the trickling file is meant to meet the time limit: a loaded machine may take longer
  // than a short one for any other answer, so the short limit has a client of its own.
  auto client = client_for(service.base_url());
  auto impatient = client_for(service.base_url(), {.timeout = 300ms});
  const fs::path target = dir / "fw.bin";
  const fs::path partial = partial_path(target);

  // A left-over of an earlier attempt is cleared first, and a refused file leaves none.
  std::ofstream(partial) << "left over";
  auto missing = service.publish_release("1.3.0", firmware_bytes(100), ReleaseFlaw::missing_file);
  // An empty callback is allowed; the download then runs without reporting progress.
  auto refused = run(client.download_verified(artifact_of(missing), target, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "下载固件失败: HTTP 404");
  EXPECT_FALSE(fs::exists(partial));

  // Cut short by the time limit: the partial file stays for the next attempt to clear.
  auto slow = service.publish_release("1.3.1", firmware_bytes(100), ReleaseFlaw::slow_body);
  auto cut = run(impatient.download_verified(artifact_of(slow), target, {}));
  ASSERT_FALSE(cut);
  // This prefix marks a break while the body was arriving. Failures before that, such as an error
  // status or a refused connection, use the other prefix.
  EXPECT_TRUE(cut.error().starts_with("下载中断: ")) << cut.error();
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(target));

  // Borrowed as a complete record; the next two attempts fail at the address, before its size and
  // digest matter.
  auto artifact = artifact_of(missing);
  artifact.url = unreachable_base() + "/fw.bin";
  auto unreachable = run(client.download_verified(artifact, target, {}));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("下载固件失败: ")) << unreachable.error();
  // No reply came, so the text must not look like one that quotes an HTTP status.
  EXPECT_FALSE(unreachable.error().starts_with("下载固件失败: HTTP")) << unreachable.error();

  // An address outside the web ends in the same error, so an artifact cannot have a local file
  // copied as its download.
  artifact.url = "file:///etc/hostname";
  auto not_web = run(client.download_verified(artifact, target, {}));
  ASSERT_FALSE(not_web);
  EXPECT_TRUE(not_web.error().starts_with("下载固件失败: ")) << not_web.error();

  // A regular file stands where a directory is needed, which makes creating it fail whatever
  // rights the test runs with. The release used here would answer 404, so the text also shows that
  // the directory is prepared before the request is made.
  std::ofstream(dir / "plain-file") << "x";
  auto no_dir =
      run(client.download_verified(artifact_of(missing), dir / "plain-file" / "fw.bin", {}));
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("创建下载目录失败: ")) << no_dir.error();
}

}  // namespace
}  // namespace kestovane_core::update
