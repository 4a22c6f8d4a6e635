// The self-updater's readers of what the release feed sends: the feed reply, the minisign
// signature it carries, and the version and date inside it. The input is the feed reply; its
// signature text, when the reply reads, is parsed and checked against a fixed key.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "kestovane_desktop/updater.hpp"

namespace json = kestovane_base::json;
namespace updater = kestovane_desktop::updater;
using kestovane_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestovane_fuzz::text_of(data, size);
  // Every reader also takes the raw bytes, so the corpus serves all of them.
  (void)updater::PublicKey::parse(text);
  (void)updater::DateTime::parse_rfc3339(text);
  if (auto v = updater::SemVer::parse(text)) check((*v <=> *v) == 0, "a version equals itself");
  if (auto sig = updater::Signature::parse(text))
    (void)updater::signed_version(sig->trusted_comment);

  auto release = json::read_text<updater::Release>(text);
  if (!release) return 0;
  if (auto v = updater::SemVer::parse(release->version)) {
    auto base = updater::SemVer::parse("0.1.0");
    check((*v <=> *base) == 0 || (*v < *base) != (*v > *base), "versions are ordered");
  }
  if (auto sig = updater::Signature::parse(release->signature)) {
    static const auto key =
        updater::PublicKey::parse("RWQBAgMEBQYHCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    if (key) (void)updater::verify_comment(*key, *sig, release->version);
  }
  return 0;
}
