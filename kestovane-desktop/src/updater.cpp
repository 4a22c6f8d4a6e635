/*
 * Finds, downloads, verifies and installs a newer build of the running program, and can then
 * restart into it. UpdaterBuilder checks the configuration and packs it into one UpdaterState,
 * shared by the Updater and the Update objects it yields. Updater::check asks the feed endpoints
 * in turn and returns an Update if the offered version is newer. Update::download_verified checks
 * address, signature text and signed comment first, then fetches through spawn_blocking into a
 * temporary file beside the executable. Update::install renames that file over the executable, and
 * restart_into replaces the process. Signatures are in minisign's format and are checked with
 * libsodium.
 */
#include "kestovane_desktop/updater.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include "kestovane_base/async.hpp"
#include "kestovane_base/digest.hpp"
#include "kestovane_base/text.hpp"

// The process environment, which restart_into hands on unchanged to the new program.
extern char** environ;

namespace kestovane_desktop::updater {

namespace fs = std::filesystem;
namespace http = kestovane_base::http;
namespace json = kestovane_base::json;
namespace async = kestovane_base::async;
namespace text = kestovane_base::text;

// Filled once by UpdaterBuilder::build and only read afterwards. It is held through a shared
// pointer, so a download job can keep using it after the Updater and Update that started it are
// gone.
struct UpdaterState {
  UpdaterConfig config;
  PublicKey key;
  // The parsed form of config.current_version, kept so that check() compares versions without
  // parsing it again.
  SemVer current;
  // Stored with their {{...}} placeholders still in place; feed_urls() fills them.
  std::vector<std::string> endpoints;
  fs::path executable;
};

namespace {

// ---- small parsers ---------------------------------------------------------------------------

bool is_digit(char c) {
  // Compares against ASCII directly, so the result depends neither on the locale nor on the
  // signedness of char.
  return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Keeps empty parts, so callers can reject them: "1..2" gives "1", "" and "2", and an empty input
// gives one empty part. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A numeric version field: digits only, no leading zero, fits in 64 bits.
std::optional<std::uint64_t> numeric_field(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  // "0" passes and "01" does not.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a value above 64 bits as an error, so 18446744073709551616 is refused
  // instead of wrapping round.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Unlike numeric_field this sets no upper limit: a pre-release number may have more digits than 64
// bits hold, which is why the ordering compares such identifiers as text.
bool is_numeric_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Exactly `n` digits as a number.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  // Callers pass fixed offsets, so the bounds check lives here. With the widths used, 2 and 4, the
  // int cannot overflow.
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// `month` must be 1 to 12, because it indexes the table unchecked. By the leap rule 2000 and 2024
// have 29 days in February, 1900 has 28.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Decodes base64 that must yield exactly N bytes; a shorter or longer result counts as unreadable.
// Callers can therefore copy from fixed offsets without further length checks.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view b64) {
  auto bytes = kestovane_base::digest::base64_decode(text::trim_white_space(b64));
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Lets files with CRLF line ends parse after a split on '\n'. One '\r' is removed at most.
std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// ---- addresses -------------------------------------------------------------------------------

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Owns a string allocated by libcurl, which has to go back through curl_free. A pointer that was
// never filled stays null, and curl_free accepts that.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Lets libcurl's own parser split the address. Flags of 0 mean that a missing scheme is an error
// instead of being guessed. Scheme and host come back in lower case, so callers can compare them
// with plain ==.
std::expected<UrlParts, std::string> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::unexpected(std::string("out of memory"));
  // libcurl needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(url);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected("invalid address `" + copy + "`: " + curl_url_strerror(rc));
  CurlString scheme, host;
  if (auto rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0); rc != CURLUE_OK)
    return std::unexpected("invalid address `" + copy + "`: " + curl_url_strerror(rc));
  if (auto rc = curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0); rc != CURLUE_OK)
    return std::unexpected("invalid address `" + copy + "`: " + curl_url_strerror(rc));
  return UrlParts{text::ascii_to_lower(scheme.p), text::ascii_to_lower(host.p)};
}

// Expects the host as parse_url returns it: lower case, with an IPv6 address in brackets.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  const std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string fill_placeholders(std::string url, const UpdaterConfig& config) {
  auto replace_all = [&url](std::string_view key, std::string_view value) {
    // The search resumes after the inserted value, so a value that contains the placeholder itself
    // cannot make the loop run forever.
    for (auto at = url.find(key); at != std::string::npos; at = url.find(key, at + value.size()))
      url.replace(at, key.size(), value);
  };
  replace_all("{{target}}", config.target);
  replace_all("{{arch}}", config.arch);
  replace_all("{{current_version}}", config.current_version);
  return url;
}

// ---- the download ----------------------------------------------------------------------------

// A file beside the executable that is removed unless it was handed on.
class TempFile {
 public:
  // The file has to share the executable's directory, because rename() in Update::install works
  // only within one file system. For an executable named `app` the name is `.app.update-` plus six
  // characters that mkostemp picks.
  static std::expected<TempFile, std::string> create_beside(const fs::path& target) {
    std::string templ =
        (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    // mkostemp writes the chosen name back into `templ`, so the path is built from it only
    // afterwards. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0)
      return std::unexpected("could not create a file beside " + target.string() + ": " +
                             errno_text(errno));
    return TempFile(fs::path(templ), fd);
  }
  // Leaves the source with no descriptor and with keep_ set, so its destructor neither closes nor
  // unlinks what the new object now owns. Returning a TempFile inside std::expected relies on
  // this.
  TempFile(TempFile&& o) noexcept
      : path_(std::move(o.path_)),
        fd_(std::exchange(o.fd_, -1)),
        keep_(std::exchange(o.keep_, true)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!keep_) ::unlink(path_.c_str());
  }

  // write() may take only part of the bytes, so the loop drops what was taken and goes on. A call
  // interrupted by a signal before it wrote anything is simply repeated.
  std::expected<void, std::string> write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("could not write " + path_.string() + ": " + errno_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Flushes the data to disk before the file can be renamed into place; otherwise a crash could
  // leave the executable's name on incomplete contents. No write() may follow.
  std::expected<void, std::string> finish() {
    // fd_ becomes -1 before the result of close() is known, so the destructor never closes the
    // same number twice. If fsync fails, close is skipped here and left to the destructor.
    if (::fsync(fd_) != 0 || ::close(std::exchange(fd_, -1)) != 0)
      return std::unexpected("could not write " + path_.string() + ": " + errno_text(errno));
    return {};
  }
  const fs::path& path() const { return path_; }
  // Passes ownership of the file on disk to the caller, who must rename or remove it.
  fs::path release() {
    keep_ = true;
    return path_;
  }

 private:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_ = -1;
  bool keep_ = false;
};

// Loads the whole package into memory. Only legacy signatures need this, since they cover the raw
// bytes and not a hash.
std::expected<std::vector<std::uint8_t>, std::string> read_back(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("could not read " + path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("could not read " + path.string());
  return bytes;
}

// Marks the blocking download cancelled unless the awaiting coroutine got its result.
struct CancelOnUnwind {
  // Shared with the job, which may still be reading the flag after the coroutine frame that holds
  // this guard has been destroyed.
  std::shared_ptr<std::atomic<bool>> flag;
  bool done = false;
  ~CancelOnUnwind() {
    if (!done) flag->store(true);
  }
};

// Runs on a blocking worker: streams the package into a temporary file, then checks its signature
// and returns the path. Whatever fails before the final release(), the TempFile destructor deletes
// the partial or unverified file. sodium_init must already have run, as it has in verify_comment,
// which download_verified calls first.
std::expected<fs::path, std::string> download_blocking(const UpdaterState& state,
                                                       const Release& release,
                                                       const Signature& signature,
                                                       const ChunkCallback& on_chunk,
                                                       const DownloadedCallback& on_downloaded,
                                                       const std::atomic<bool>* cancel) {
  auto file = TempFile::create_beside(state.executable);
  if (!file) return std::unexpected(std::move(file).error());

  const auto& limits = state.config.limits;
  http::ClientOptions options;
  options.connect_timeout = limits.connect_timeout;
  options.user_agent = state.config.user_agent;
  // Unlike the feed request in Updater::check, this one sets no total_timeout; connect_timeout and
  // low_speed are the time limits passed on.
  options.low_speed = limits.low_speed;
  options.max_body_bytes = limits.max_package_bytes;
  // Every redirect keeps to the rule the package address itself passed, and none leaves https.
  options.address_rule = exchange_rule();
  http::Client client(std::move(options));
  crypto_generichash_state hash;
  // The output length is part of BLAKE2b's parameters, so the value given here has to match the
  // one given to crypto_generichash_final below. Both are 64.
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  const bool prehashed = signature.algorithm == Signature::Algorithm::Prehashed;

  // Holds the reason when one of the two callbacks below stops the transfer by returning false.
  std::optional<std::string> failure;
  std::optional<std::uint64_t> total;
  auto on_head = [&](const http::ResponseHead& head) {
    // Stops before any body is written, so an error page never lands in the package file.
    if (!head.is_success()) {
      failure = "update package answered HTTP " + http::status_text(head.status);
      return false;
    }
    total = head.content_length;
    return true;
  };
  auto on_body = [&](std::string_view chunk) {
    if (auto w = file->write(chunk); !w) {
      failure = std::move(w).error();
      return false;
    }
    // Hashing while the data arrives spares a prehashed package a second pass over the file.
    if (prehashed)
      crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(chunk.data()),
                                chunk.size());
    // The callback runs inside libcurl's, which an exception must not cross.
    try {
      // The callback gets the size of this chunk, not a running sum, together with the length the
      // response head gave, if it gave one.
      if (on_chunk) on_chunk(chunk.size(), total);
    } catch (const std::exception& e) {
      failure = std::string("the progress callback failed: ") + e.what();
      return false;
    } catch (...) {
      failure = "the progress callback failed";
      return false;
    }
    return true;
  };
  http::Request request;
  request.url = release.url;
  auto done = client.stream(request, on_head, on_body, cancel);
  // Checked before `done`, so the caller sees the specific reason a callback recorded and not the
  // client's report of a stopped transfer.
  if (failure) return std::unexpected(*failure);
  if (!done) return std::unexpected(std::move(done).error());
  if (auto f = file->finish(); !f) return std::unexpected(std::move(f).error());
  // Signals the end of the transfer only. The signature has not been checked yet, and the call may
  // still fail.
  if (on_downloaded) on_downloaded();

  if (prehashed) {
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash_final(&hash, digest.data(), digest.size());
    if (auto ok = verify_prehashed(state.key, signature, digest); !ok)
      return std::unexpected(std::move(ok).error());
  } else {
    auto bytes = read_back(file->path());
    if (!bytes) return std::unexpected(std::move(bytes).error());
    if (auto ok = verify_message(state.key, signature, *bytes); !ok)
      return std::unexpected(std::move(ok).error());
  }
  // Reached only after the signature check passed; from here on the file belongs to the caller.
  return file->release();
}

}  // namespace

// ---- SemVer ----------------------------------------------------------------------------------

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  auto bad = [&] {
    return std::unexpected("`" + std::string(text) + "` is not a semantic version");
  };
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return bad();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return bad();
      // Numeric identifiers may not have leading zeros. The ordering below relies on that when it
      // compares them by length.
      if (is_numeric_identifier(id) && id.size() > 1 && id[0] == '0') return bad();
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return bad();
  auto major = numeric_field(core[0]), minor = numeric_field(core[1]),
       patch = numeric_field(core[2]);
  if (!major || !minor || !patch) return bad();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Orders versions by SemVer precedence, for example 1.0.0-alpha < 1.0.0-rc.2 < 1.0.0-rc.10 <
// 1.0.0. The build part is not looked at, so versions that differ only there compare as equal.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() <=> b.pre_release.empty();
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool xn = is_numeric_identifier(x), yn = is_numeric_identifier(y);
    // For rc.2 and rc.10 the first identifiers tie, then "2" has one digit and "10" has two, so
    // "2" ranks lower. A plain text comparison would put "10" first.
    if (xn && yn) {
      // No leading zeros, so the longer number is the larger.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // With equal leading identifiers the longer list is higher: 1.0.0-rc < 1.0.0-rc.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

// ---- DateTime --------------------------------------------------------------------------------

std::expected<DateTime, std::string> DateTime::parse_rfc3339(std::string_view s) {
  auto bad = [&] {
    return std::unexpected("`" + std::string(s) + "` is not an RFC 3339 date-time");
  };
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return bad();
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return bad();
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2),
       hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return bad();
  // The month is tested before days_in_month is called, and || stops at the first hit, so the
  // table index stays in range.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59)
    return bad();
  DateTime d;
  d.year = *year;
  d.month = static_cast<std::uint8_t>(*month);
  d.day = static_cast<std::uint8_t>(*day);
  d.hour = static_cast<std::uint8_t>(*hour);
  d.minute = static_cast<std::uint8_t>(*minute);
  d.second = static_cast<std::uint8_t>(*second);
  std::size_t at = 19;
  if (s[at] == '.') {
    const std::size_t start = ++at;
    // The weight of the first fraction digit in nanoseconds: ".25" gives 2 * 100,000,000 + 5 *
    // 10,000,000 = 250,000,000. After nine digits the scale has been divided down to 0, so further
    // digits add nothing.
    std::uint32_t scale = 100'000'000;
    while (at < s.size() && is_digit(s[at])) {
      d.nanosecond += static_cast<std::uint32_t>(s[at] - '0') * scale;  // beyond 9 digits: dropped
      scale /= 10;
      ++at;
    }
    if (at == start) return bad();
  }
  if (at >= s.size()) return bad();
  if (s[at] == 'Z' || s[at] == 'z') {
    if (at + 1 != s.size()) return bad();
    return d;
  }
  // A numeric offset is exactly six characters, such as "+05:30", and nothing may follow it.
  if ((s[at] != '+' && s[at] != '-') || at + 6 != s.size() || s[at + 3] != ':') return bad();
  auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
  if (!oh || !om || *oh > 23 || *om > 59) return bad();
  // "+05:30" becomes 5 * 3600 + 30 * 60 = 19800 seconds, and "-05:30" becomes -19800. The date and
  // time fields are kept as written, not shifted to UTC.
  d.offset_seconds = (*oh * 3600 + *om * 60) * (s[at] == '-' ? -1 : 1);
  return d;
}

// ---- minisign --------------------------------------------------------------------------------

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = (v << 8) | key_id[i];
  char buf[17];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string out(buf, end);
  return text::ascii_to_upper(out);
}

// Accepts either the bare base64 line or a whole key file with its comment line; blank lines after
// the key are ignored.
std::expected<PublicKey, std::string> PublicKey::parse(std::string_view input) {
  std::string_view line = text::trim_white_space(input);
  // A whole ".pub" file: the comment line, then the key.
  if (line.starts_with("untrusted comment:")) {
    auto lines = split(line, '\n');
    if (lines.size() < 2) return std::unexpected(std::string("the public key has no key line"));
    line = text::trim_white_space(strip_cr(lines[1]));
    for (std::size_t i = 2; i < lines.size(); ++i)
      if (!text::trim_white_space(lines[i]).empty())
        return std::unexpected(std::string("the public key has more than two lines"));
  }
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the Ed25519 key.
  auto bytes = decode_exact<42>(line);
  if (!bytes) return std::unexpected(std::string("the public key is not a minisign key"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

// Expects an untrusted comment, the signature, the trusted comment and the signature over that
// comment, in this order. Empty lines at the end are dropped first. This only parses;
// verify_comment and verify_message or verify_prehashed do the cryptographic checks.
std::expected<Signature, std::string> Signature::parse(std::string_view input) {
  auto lines = split(input, '\n');
  while (!lines.empty() && strip_cr(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4) return std::unexpected(std::string("a signature has four lines"));
  if (!strip_cr(lines[0]).starts_with("untrusted comment:"))
    return std::unexpected(std::string("the signature's first line is not an untrusted comment"));
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
  auto sig = decode_exact<74>(strip_cr(lines[1]));
  if (!sig) return std::unexpected(std::string("the signature line is not a minisign signature"));
  Signature out;
  // The case of the second letter decides what was signed: 'd' means the file's raw bytes, 'D'
  // means their 64-byte BLAKE2b hash.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    out.algorithm = Algorithm::Legacy;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    out.algorithm = Algorithm::Prehashed;
  else
    return std::unexpected(std::string("unknown signature algorithm"));
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  constexpr std::string_view prefix = "trusted comment: ";
  auto comment = strip_cr(lines[2]);
  if (!comment.starts_with(prefix))
    return std::unexpected(std::string("the signature's third line is not a trusted comment"));
  // Kept byte for byte, without trimming, because the global signature covers exactly these
  // characters.
  out.trusted_comment = std::string(comment.substr(prefix.size()));
  auto global = decode_exact<64>(strip_cr(lines[3]));
  if (!global)
    return std::unexpected(std::string("the trusted comment's signature is not readable"));
  out.global_signature = *global;
  return out;
}

// Finds the value of the `version:` field among fields separated by spaces or tabs: "timestamp:1
// version:1.2.0" gives "1.2.0". A missing, empty or repeated field gives nothing.
std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view key = "version:";
  std::optional<std::string> found;
  std::size_t at = 0;
  while (at < comment.size()) {
    while (at < comment.size() && (comment[at] == ' ' || comment[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    std::string_view field = comment.substr(at, end - at);
    if (field.starts_with(key)) {
      if (found) return std::nullopt;  // two statements: neither counts
      found = std::string(field.substr(key.size()));
    }
    at = end;
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

// Checks the parts of a signature that need no package, so download_verified can refuse a release
// before fetching it. The package's own bytes still have to pass verify_message or
// verify_prehashed.
std::expected<void, std::string> verify_comment(const PublicKey& key, const Signature& signature,
                                                std::optional<std::string_view> required_version) {
  // sodium_init may be called repeatedly; it returns 1 if the library is already set up, so only a
  // negative result is a failure.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
  // The key id is just a label and a match proves nothing. Testing it first gives a clearer
  // message than the failed signature check that would follow.
  if (signature.key_id != key.key_id)
    return std::unexpected("the package was signed with another key (key id " +
                           key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) +
                           ")");
  // The global signature covers the 64 signature bytes followed by the comment text, which ties
  // the comment to this one package signature.
  std::vector<std::uint8_t> signed_part(signature.signature.begin(), signature.signature.end());
  signed_part.insert(signed_part.end(), signature.trusted_comment.begin(),
                     signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_part.data(),
                                  signed_part.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the trusted comment's signature does not verify"));
  // The comment is read only after its signature has been verified. The versions are compared as
  // text, so "v1.2.0" does not match "1.2.0".
  if (required_version) {
    auto stated = signed_version(signature.trusted_comment);
    if (!stated)
      return std::unexpected(
          "the signature states no version (the trusted comment needs "
          "version:" +
          std::string(*required_version) + ")");
    if (*stated != *required_version)
      return std::unexpected("the signature is for version " + *stated + ", not " +
                             std::string(*required_version));
  }
  return {};
}

// For callers that hold the whole message in memory: a legacy signature is checked against the
// bytes themselves, a prehashed one against their hash, computed here.
std::expected<void, std::string> verify_message(const PublicKey& key, const Signature& signature,
                                                std::span<const std::uint8_t> message) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
  int rc = -1;
  if (signature.algorithm == Signature::Algorithm::Legacy) {
    rc = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                     key.key.data());
  } else {
    std::array<std::uint8_t, 64> hash{};
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                     key.key.data());
  }
  if (rc != 0) return std::unexpected(std::string("the package's signature does not verify"));
  return {};
}

// For callers that hashed the data while streaming it. A legacy signature is refused outright,
// since it covers the raw message and not a hash.
std::expected<void, std::string> verify_prehashed(const PublicKey& key, const Signature& signature,
                                                  std::span<const std::uint8_t, 64> hash) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
  if (signature.algorithm != Signature::Algorithm::Prehashed ||
      crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("the package's signature does not verify"));
  return {};
}

// ---- the feed --------------------------------------------------------------------------------

std::expected<Release, std::string> Release::from_json(json::ValueRef v) {
  auto obj = json::ObjectReader::open(v, "struct Release");
  if (!obj) return std::unexpected(obj.error());
  Release r;
  KV_TRY(r.version, obj->required<std::string>("version"));
  KV_TRY(r.notes, obj->optional<std::string>("notes"));
  std::optional<std::string> date;
  KV_TRY(date, obj->optional<std::string>("pub_date"));
  if (date) {
    auto parsed = DateTime::parse_rfc3339(*date);
    // The date may be absent, but one that is present and malformed makes the whole release
    // invalid.
    if (!parsed) return std::unexpected((*obj->get("pub_date")).at_end(parsed.error()));
    r.pub_date = *parsed;
  }
  KV_TRY(r.url, obj->required<std::string>("url"));
  KV_TRY(r.signature, obj->required<std::string>("signature"));
  return r;
}

// ---- addresses and the process ---------------------------------------------------------------

std::expected<void, std::string> parse_address(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return std::unexpected(std::move(parts).error());
  return {};
}

std::expected<void, std::string> check_transport(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return std::unexpected(std::move(parts).error());
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && is_loopback_host(parts->host)) return {};
  return std::unexpected("update addresses must use https: " + std::string(url));
}

// Builds a rule with memory: once one address was https, a later http address is refused, even a
// loopback one. The sequence http loopback, https, http loopback therefore fails at the third
// step. Use a new rule for each exchange, or the memory of one carries over into the next.
AddressRule exchange_rule() {
  // Held by shared pointer so that copies of the returned callable share one memory.
  auto secure = std::make_shared<bool>(false);
  return [secure](std::string_view url) -> std::expected<void, std::string> {
    if (auto ok = check_transport(url); !ok) return ok;
    // The result is dereferenced unchecked because check_transport has just parsed the same
    // address.
    const bool https = parse_url(url)->scheme == "https";
    if (*secure && !https)
      return std::unexpected("update redirects must not leave https: " + std::string(url));
    *secure = *secure || https;
    return {};
  };
}

// Should be read before an install: once the running file has been replaced, Linux appends "
// (deleted)" to this link's target. UpdaterBuilder::build therefore stores the path at the start.
std::expected<fs::path, std::string> running_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("could not find the running executable: " + ec.message());
  return path;
}

// Replaces the process image, keeping the original arguments and environment. On success execve
// does not return, so getting a string back always means failure.
std::string restart_into(const fs::path& executable) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (auto arg : split(cmdline, '\0')) args.emplace_back(arg);
  // The kernel ends each argument with NUL, so "app", "-x" splits into "app", "-x" and "". Only
  // that last empty part is dropped; a genuine empty final argument stays.
  if (!args.empty() && args.back().empty()) args.pop_back();  // after the final NUL
  if (args.empty()) args.push_back(executable.string());
  // These pointers point into the strings of `args`, which must not change between here and
  // execve.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(executable.c_str(), argv.data(), environ);
  return "could not start " + executable.string() + ": " + errno_text(errno);
}

// ---- builder, updater, update ----------------------------------------------------------------

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config) : config_(std::move(config)) {}

// All or nothing: the addresses are stored only after the whole list has passed, so a failed call
// leaves the earlier endpoints in place.
std::expected<void, std::string> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  if (urls.empty()) return std::unexpected(std::string("no update endpoint given"));
  for (const auto& url : urls)
    if (auto ok = check_transport(url); !ok) return ok;
  endpoints_ = std::move(urls);
  return {};
}

// Consumes the builder. Everything that can be refused is checked before config_ and endpoints_
// are moved out.
std::expected<Updater, std::string> UpdaterBuilder::build() && {
  if (endpoints_.empty()) return std::unexpected(std::string("no update endpoint configured"));
  auto key = PublicKey::parse(config_.pubkey);
  if (!key) return std::unexpected("invalid public key: " + key.error());
  auto current = SemVer::parse(config_.current_version);
  if (!current) return std::unexpected("invalid running version: " + current.error());
  // An empty path in the configuration means the program that is running now.
  fs::path executable = config_.executable;
  if (executable.empty()) {
    auto running = running_executable();
    if (!running) return std::unexpected(std::move(running).error());
    executable = std::move(*running);
  }
  // The members are initialised by position, so this order has to follow the declaration of
  // UpdaterState.
  auto state = std::make_shared<UpdaterState>(UpdaterState{
      std::move(config_), *key, std::move(*current), std::move(endpoints_), std::move(executable)});
  return Updater(std::move(state));
}

std::vector<std::string> Updater::feed_urls() const {
  std::vector<std::string> urls;
  for (const auto& e : state_->endpoints) urls.push_back(fill_placeholders(e, state_->config));
  return urls;
}

const fs::path& Updater::executable() const {
  return state_->executable;
}

// The first endpoint that gives a usable answer decides, even if the answer is that there is no
// update. Transport errors, other statuses and unreadable replies move on to the next one, and if
// none is usable the last error is returned. The coroutine reads state_ after suspending, so the
// Updater must outlive the await.
boost::asio::awaitable<std::expected<std::optional<Update>, std::string>> Updater::check() const {
  const auto& limits = state_->config.limits;
  std::string last_error;
  for (const auto& url : feed_urls()) {
    http::ClientOptions options;
    options.connect_timeout = limits.connect_timeout;
    options.total_timeout = limits.feed_timeout;
    options.user_agent = state_->config.user_agent;
    options.max_body_bytes = limits.max_feed_bytes;
    // Every hop of the feed keeps to the endpoints' rule, not only the first, and none leaves
    // https: a rule of its own for each endpoint's exchange.
    options.address_rule = exchange_rule();
    http::Client client(std::move(options));
    http::Request request;
    request.url = url;
    request.headers.emplace_back("Accept", "application/json");
    auto reply = co_await client.send(std::move(request));
    if (!reply) {
      last_error = std::move(reply).error();
      continue;
    }
    // 204 is the feed's way of saying that there is nothing newer.
    if (reply->status == 204) co_return std::nullopt;
    if (reply->status != 200) {
      last_error = "update feed answered HTTP " + http::status_text(reply->status);
      continue;
    }
    auto release = json::read_text<Release>(reply->body);
    if (!release) {
      last_error = "invalid update feed reply: " + release.error();
      continue;
    }
    auto offered = SemVer::parse(release->version);
    if (!offered) {
      last_error = "invalid version in the update feed: " + offered.error();
      continue;
    }
    // Equal and older versions both count as no update: with 1.2.0 running, 1.2.0 and 1.2.0-rc.1
    // give nothing, while 1.10.0 is offered.
    if (*offered <= state_->current) co_return std::nullopt;
    co_return Update(std::move(*release), state_);
  }
  co_return std::unexpected(std::move(last_error));
}

boost::asio::awaitable<std::expected<fs::path, std::string>> Update::download_verified(
    ChunkCallback on_chunk, DownloadedCallback on_downloaded) const {
  // What can be refused without the package is refused before a byte is fetched.
  if (auto ok = check_transport(release_.url); !ok) co_return std::unexpected(ok.error());
  auto signature = Signature::parse(release_.signature);
  if (!signature) co_return std::unexpected("invalid package signature: " + signature.error());
  std::optional<std::string_view> version;
  // Ties the version the feed names to the one inside the signed comment; without this a correctly
  // signed older package could be offered under a newer number. If the setting is off, the
  // comment's version is not looked at.
  if (state_->config.require_signed_version) version = release_.version;
  if (auto ok = verify_comment(state_->key, *signature, version); !ok)
    co_return std::unexpected(ok.error());

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Lives in the coroutine frame across the co_await below. If the frame is destroyed while
  // suspended, the guard's destructor sets the flag that the running download was given.
  CancelOnUnwind guard{cancel};
  // The job owns copies of what it touches: an aborted caller does not wait for it.
  auto job = [state = state_, release = release_, signature = *signature,
              on_chunk = std::move(on_chunk), on_downloaded = std::move(on_downloaded), cancel] {
    return download_blocking(*state, release, signature, on_chunk, on_downloaded, cancel.get());
  };
  auto result = co_await async::spawn_blocking(std::move(job));
  // Set only once the result is here, so a normal finish does not raise the cancel flag.
  guard.done = true;
  co_return result;
}

// Uses up the file at `verified`: it either becomes the executable or, on failure, is deleted.
// Does no signature check of its own, so the path should come from download_verified.
std::expected<void, std::string> Update::install(const fs::path& verified) const {
  const fs::path& target = state_->executable;
  // The error number comes in as an argument because the unlink below may overwrite errno.
  auto fail = [&](int err) {
    ::unlink(verified.c_str());
    return std::unexpected("could not replace " + target.string() + ": " + errno_text(err));
  };
  // The new file takes the old one's permissions; rename() then swaps the two in one step, so
  // the old executable stays whole until the new one is in its place.
  struct stat st {};
  // Applies when there is no old file to copy the mode from. Setting a mode is needed in any case,
  // as mkostemp creates files that only their owner can read and write and nobody can execute.
  mode_t mode = 0755;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (::chmod(verified.c_str(), mode) != 0) return fail(errno);
  // Works while the old program is running: only the directory entry changes, and the running
  // process keeps its old file until it exits.
  if (::rename(verified.c_str(), target.c_str()) != 0) return fail(errno);
  // Flushing the directory makes the rename itself survive a crash. Errors are ignored here,
  // because the swap has already happened.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// On success the new file is in place but the old program is still running; restart_into is the
// separate step that starts the new one.
boost::asio::awaitable<std::expected<void, std::string>> Update::download_and_install(
    ChunkCallback on_chunk, DownloadedCallback on_downloaded) const {
  auto verified = co_await download_verified(std::move(on_chunk), std::move(on_downloaded));
  if (!verified) co_return std::unexpected(std::move(verified).error());
  co_return install(*verified);
}

}  // namespace kestovane_desktop::updater
