// The application's self-updater: a release feed, a signed package, an atomic replacement of
// the executable and a restart into the new one.
//
//   UpdaterBuilder builder({.current_version = "0.1.0", .pubkey = key});
//   if (auto r = builder.endpoints({feed}); !r) ...            // address refused
//   auto updater = std::move(builder).build();                  // key unreadable, ...
//   auto release = co_await updater->check();                   // nullopt: nothing newer
//   co_await (*release)->download_and_install(on_chunk, on_downloaded);
//   restart_into(updater->executable());                        // only returns on failure
//
// The feed is asked with GET on each endpoint in turn (the first that answers wins), its
// "{{target}}", "{{arch}}" and "{{current_version}}" filled in. 204 means no release; 200
// carries {"version", "notes"?, "pub_date"? (RFC 3339), "url", "signature"} where the signature
// is the text of a minisign ".minisig" file. A release counts only when its semantic version
// is greater than the running one.
//
// The package is streamed to a temporary file beside the executable and checked against the
// build's minisign public key: the key id, the file signature ("Ed" over the file, or "ED"
// over its BLAKE2b-512 hash), the trusted comment's global signature and, when signed
// versions are required, the version the trusted comment states (a field "version:<v>"
// separated by blanks or tabs, e.g. "version:0.2.0 file:kestovane_client"), which must equal
// the feed's. Everything that can be checked before the download is checked first; nothing is
// replaced until the whole file passed. Every failure is an English text that the caller puts
// into its own message.
//
// Feeds and packages must be https; plain http is accepted only on the loopback interface
// (127.0.0.0/8, ::1, localhost), for tests and local mirrors. The rule holds for every
// redirect too, and a redirect never lowers the scheme: once an exchange is on https, a hop to
// plain http (loopback included) ends it with its text, unasked. So plain http is reachable
// only from a plain loopback start.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestovane_base/http.hpp"
#include "kestovane_base/json.hpp"

namespace kestovane_desktop::updater {

inline constexpr std::string_view TARGET = "linux";
inline constexpr std::string_view ARCH = "x86_64";

// ---- versions and dates ------------------------------------------------------------------

// A semantic version (major.minor.patch[-pre][+build]); ordered by precedence, so the build
// part takes no part in comparisons.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;

  static std::expected<SemVer, std::string> parse(std::string_view text);
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// An RFC 3339 date-time as written, with its UTC offset kept.
struct DateTime {
  std::int32_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  std::int32_t offset_seconds = 0;  // east of UTC

  // "2025-03-01T09:05:00+08:00", "2025-03-01t01:05:00.25Z", ...; a leap second (60) is
  // refused, as are impossible days.
  static std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);
  bool operator==(const DateTime&) const = default;
};

// ---- minisign ------------------------------------------------------------------------------

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // The Base64 line of a minisign public key, or the whole ".pub" file text.
  static std::expected<PublicKey, std::string> parse(std::string_view text);
};

struct Signature {
  enum class Algorithm {
    Legacy,     // "Ed": the file itself was signed
    Prehashed,  // "ED": its BLAKE2b-512 hash was signed
  };
  Algorithm algorithm = Algorithm::Prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  // The four lines of a ".minisig" file (a final line break is optional).
  static std::expected<Signature, std::string> parse(std::string_view text);
};

// A key id as minisign shows it: the 8 bytes as a little-endian number in upper-case hex.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// The version a trusted comment states ("version:<v>" field), when it states exactly one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// What can be checked without the file: the key id, the trusted comment's global signature
// and, when `required_version` is given, that the comment states that version.
std::expected<void, std::string> verify_comment(const PublicKey& key, const Signature& signature,
                                                std::optional<std::string_view> required_version);
// The file signature, given the whole file.
std::expected<void, std::string> verify_message(const PublicKey& key, const Signature& signature,
                                                std::span<const std::uint8_t> message);
// The file signature of a prehashed ("ED") signature, given the file's BLAKE2b-512 hash.
std::expected<void, std::string> verify_prehashed(const PublicKey& key, const Signature& signature,
                                                  std::span<const std::uint8_t, 64> hash);

// ---- the feed ------------------------------------------------------------------------------

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  std::string url;
  std::string signature;

  // Unknown keys are ignored; a key given twice, a wrong type or a bad date is refused.
  static std::expected<Release, std::string> from_json(kestovane_base::json::ValueRef v);
};

// ---- the updater ---------------------------------------------------------------------------

struct Limits {
  std::uint64_t max_feed_bytes = 64 * 1024;
  std::uint64_t max_package_bytes = 256ull * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds feed_timeout{60'000};  // the whole feed exchange
  // A package download that moves less than this ends instead of hanging.
  kestovane_base::http::LowSpeedLimit low_speed{.bytes_per_second = 1024,
                                                .window = std::chrono::milliseconds(30'000)};
};

struct UpdaterConfig {
  std::string current_version;  // the running version
  std::string pubkey;           // minisign public key (see PublicKey::parse)
  bool require_signed_version = true;
  std::filesystem::path executable;  // what an install replaces; empty: the running executable
  std::string target = std::string(TARGET);
  std::string arch = std::string(ARCH);
  std::string user_agent;
  Limits limits;
};

// (bytes in this chunk, Content-Length of the reply or nullopt). Called on the blocking-pool
// thread that performs the download, so it must be safe to call from any thread.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
// Once, when the whole package has arrived (before it is checked).
using DownloadedCallback = std::function<void()>;

class Updater;
struct UpdaterState;

// A release newer than the running version, as the feed offered it.
class Update {
 public:
  const std::string& version() const { return release_.version; }
  const std::optional<std::string>& notes() const { return release_.notes; }
  const std::optional<DateTime>& date() const { return release_.pub_date; }
  const std::string& download_url() const { return release_.url; }

  // Downloads the package to a temporary file beside the executable and verifies it; the
  // verified file's path, or the failure (the temporary file removed).
  boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> download_verified(
      ChunkCallback on_chunk, DownloadedCallback on_downloaded) const;
  // Renames a verified file over the executable with the executable's permissions.
  std::expected<void, std::string> install(const std::filesystem::path& verified) const;
  // Both, in order. The executable is untouched unless everything passed.
  boost::asio::awaitable<std::expected<void, std::string>> download_and_install(
      ChunkCallback on_chunk, DownloadedCallback on_downloaded) const;

 private:
  friend class Updater;
  Update(Release release, std::shared_ptr<const UpdaterState> state)
      : release_(std::move(release)), state_(std::move(state)) {}
  Release release_;
  std::shared_ptr<const UpdaterState> state_;
};

class Updater {
 public:
  // nullopt: no release, or none newer than the running version.
  boost::asio::awaitable<std::expected<std::optional<Update>, std::string>> check() const;

  // The endpoints with their placeholders filled in, in the order they are asked.
  std::vector<std::string> feed_urls() const;
  const std::filesystem::path& executable() const;

 private:
  friend class UpdaterBuilder;
  explicit Updater(std::shared_ptr<const UpdaterState> state) : state_(std::move(state)) {}
  std::shared_ptr<const UpdaterState> state_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterConfig config);

  // Refuses an address that does not parse, or that is neither https nor loopback http.
  std::expected<void, std::string> endpoints(std::vector<std::string> urls);
  // Refuses a missing endpoint, an unreadable public key, an unparsable running version or
  // an executable that cannot be found.
  std::expected<Updater, std::string> build() &&;

 private:
  UpdaterConfig config_;
  std::vector<std::string> endpoints_;
};

// Whether `url` is an address at all (libcurl's parser): nothing, or "invalid address `url`: "
// followed by the parser's message.
std::expected<void, std::string> parse_address(std::string_view url);

// Whether `url` may be fetched: https anywhere, http only to a loopback host. The failure
// names the address.
std::expected<void, std::string> check_transport(std::string_view url);

// The rule for the addresses of one exchange, judged in the order they are asked (the first,
// then each redirect's): each passes check_transport, and none after an https one is plain
// http. Keeps state: one per exchange.
using AddressRule = std::function<std::expected<void, std::string>(std::string_view url)>;
AddressRule exchange_rule();

// The executable this process runs, resolved before anything replaces it.
std::expected<std::filesystem::path, std::string> running_executable();

// Replaces this process by `executable` with the same arguments (read from /proc/self/cmdline)
// and the same environment. Returns only when the exec failed, with the reason.
std::string restart_into(const std::filesystem::path& executable);

}  // namespace kestovane_desktop::updater
