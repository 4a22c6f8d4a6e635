// The Secret Service back end against a real gnome-keyring-daemon, each test on a private bus
// of its own (KeyringTestSession), read back with secret-tool as a user would.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "kestovane_base/digest.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_platform/data_protection.hpp"
#include "kestovane_platform/secret/keyring_test_session.hpp"

namespace dp = kestovane_platform::data_protection;
namespace fs = std::filesystem;

namespace {

using kestovane_base::test_support::TempDir;

dp::Bytes bytes(std::string_view text) {
  return dp::Bytes(text.begin(), text.end());
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// secret-tool's arguments that name our item.
std::vector<std::string> our_attributes(const fs::path& settings) {
  std::vector<std::string> args;
  for (auto& [k, v] : dp::secret_service_item_attributes(settings)) {
    args.push_back(k);
    args.push_back(v);
  }
  return args;
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct ListedItem {
  std::string path;
  std::string label;
  std::string schema;
  std::map<std::string, std::string> attributes;
  std::string secret;
};

// Every item secret-tool finds for these attributes (a superset of them matches too).
std::vector<ListedItem> listed_items(const dp::KeyringTestSession& session,
                                     const std::vector<std::string>& attributes) {
  std::vector<ListedItem> items;
  auto listed = session.secret_tool(with({"search", "--all", "--unlock"}, attributes));
  if (!listed) return items;
  std::istringstream lines(listed->out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("[/")) {
      items.emplace_back();
      items.back().path = line.substr(1, line.find(']') - 1);
      continue;
    }
    const auto eq = line.find(" = ");
    if (items.empty() || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 3);
    if (key == "label") items.back().label = value;
    if (key == "schema") items.back().schema = value;
    if (key == "secret") items.back().secret = value;
    if (key.starts_with("attribute.")) items.back().attributes[key.substr(10)] = value;
  }
  return items;
}

// The items that are exactly ours for these settings.
std::vector<ListedItem> our_items(const dp::KeyringTestSession& session, const fs::path& settings) {
  std::map<std::string, std::string> wanted;
  for (auto& [k, v] : dp::secret_service_item_attributes(settings)) wanted[k] = v;
  std::vector<ListedItem> ours;
  for (auto& item : listed_items(session, our_attributes(settings))) {
    if (item.attributes == wanted && item.schema == dp::kSecretServiceSchema) ours.push_back(item);
  }
  return ours;
}

// The key the keyring holds for these settings, as secret-tool prints it.
std::optional<std::string> stored_key(const dp::KeyringTestSession& session,
                                      const fs::path& settings) {
  auto ours = our_items(session, settings);
  if (ours.size() != 1) return std::nullopt;
  return ours.front().secret;
}

// The object paths of every item with our attributes (secret-tool shows them cut short).
std::set<std::string> item_paths(const dp::KeyringTestSession& session, const fs::path& settings) {
  std::set<std::string> paths;
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      session.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return paths;
  }
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  for (auto& [k, v] : dp::secret_service_item_attributes(settings))
    g_variant_builder_add(&attributes, "{ss}", k.c_str(), v.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply) {
    for (int i = 0; i < 2; ++i) {
      GVariant* list = g_variant_get_child_value(reply, static_cast<gsize>(i));
      GVariantIter iter;
      const gchar* path = nullptr;
      g_variant_iter_init(&iter, list);
      while (g_variant_iter_next(&iter, "&o", &path)) paths.insert(path);
      g_variant_unref(list);
    }
    g_variant_unref(reply);
  } else {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return paths;
}

// Another program of the same user puts an item with our attributes (and our schema) into a
// collection: the key a value sealed under it would open with, or junk. The item's path.
std::string plant(const dp::KeyringTestSession& session, const fs::path& settings,
                  const std::string& collection, const std::string& secret) {
  const auto before = item_paths(session, settings);
  auto stored = session.secret_tool(
      with({"store", "--label=" + std::string(dp::kSecretServiceLabel),
            "--collection=" + collection},
           with(our_attributes(settings), {"xdg:schema", dp::kSecretServiceSchema})),
      secret);
  EXPECT_TRUE(stored && stored->exit_code == 0) << (stored ? stored->out : stored.error());
  for (const auto& path : item_paths(session, settings)) {
    if (path.starts_with(collection + "/") && !before.contains(path)) return path;
  }
  ADD_FAILURE() << "planted item not found";
  return {};
}

constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
constexpr const char* kSessionCollection = "/org/freedesktop/secrets/collection/session";

// A key file holding `key`: what that key opens, a program that knows it opens too.
std::unique_ptr<dp::SodiumKeyFileProtection> key_file_holding(const fs::path& path,
                                                              const std::string& key) {
  {
    std::ofstream out(path, std::ios::binary);
    out << key;
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return std::make_unique<dp::SodiumKeyFileProtection>(path);
}

struct Notices {
  std::vector<dp::Notice> heard;
  dp::NoticeSink sink() {
    return [this](const dp::Notice& n) { heard.push_back(n); };
  }
  std::size_t containing(std::string_view text) const {
    return static_cast<std::size_t>(std::count_if(heard.begin(), heard.end(), [&](const auto& n) {
      return n.text.find(text) != std::string::npos;
    }));
  }
};

class SecretServiceRealPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = dp::KeyringTestSession::start();
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
    settings_ = dir_.path() / "config" / "config.json";
    key_file_ = dp::key_file_for(settings_);
  }

  dp::SecretServiceOptions options() const { return {session_->address()}; }
  dp::UserDataProtection fresh() const { return dp::UserDataProtection(settings_, options()); }

  TempDir dir_;
  std::unique_ptr<dp::KeyringTestSession> session_;
  fs::path settings_;
  fs::path key_file_;
};

}  // namespace

TEST_F(SecretServiceRealPeer, FirstUseCreatesTheItemAndALaterRunOpensWithIt) {
  auto protection = fresh();
  auto sealed = protection.protect(bytes("sk-secret"));
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(protection.choice(), dp::UserDataProtection::Choice::SecretService);
  EXPECT_FALSE(fs::exists(key_file_));

  auto key = stored_key(*session_, settings_);
  ASSERT_TRUE(key);
  auto decoded = kestovane_base::digest::base64_decode(*key);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 32u);

  // What the keyring's manager shows.
  auto ours = our_items(*session_, settings_);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours.front().label, dp::kSecretServiceLabel);

  auto later = fresh();
  auto opened = later.unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, bytes("sk-secret"));
  // A second seal takes the same item.
  ASSERT_TRUE(later.protect(bytes("again")));
  EXPECT_EQ(stored_key(*session_, settings_), key);
}

TEST_F(SecretServiceRealPeer, KeyFileIsMovedIntoTheKeyringAndRemovedOnceAValueOpens) {
  dp::SodiumKeyFileProtection before(key_file_);
  auto sealed = before.protect(bytes("sk-from-the-file"));
  ASSERT_TRUE(sealed) << sealed.error();
  const std::string file_key = file_bytes(key_file_);
  ASSERT_EQ(file_key.size(), 32u);

  auto protection = fresh();
  auto opened = protection.unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, bytes("sk-from-the-file"));
  EXPECT_FALSE(fs::exists(key_file_));
  EXPECT_EQ(stored_key(*session_, settings_), kestovane_base::digest::base64_encode(file_key));

  // Without the file, a later run still opens it.
  auto later = fresh();
  auto again = later.unprotect(*sealed);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, bytes("sk-from-the-file"));
}

TEST_F(SecretServiceRealPeer, SaveBeforeAnyLoadTakesTheKeyFileKeySoOldValuesStillOpen) {
  dp::SodiumKeyFileProtection before(key_file_);
  auto old_value = before.protect(bytes("old"));
  ASSERT_TRUE(old_value);

  auto protection = fresh();
  auto new_value = protection.protect(bytes("new"));
  ASSERT_TRUE(new_value) << new_value.error();
  // The file stays until a value has opened with the keyring's copy.
  EXPECT_TRUE(fs::exists(key_file_));
  auto later = fresh();
  auto opened = later.unprotect(*old_value);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, bytes("old"));
  EXPECT_FALSE(fs::exists(key_file_));
}

TEST_F(SecretServiceRealPeer, LockedKeyringIsAClearErrorAndLosesNothing) {
  auto sealed = fresh().protect(bytes("sk-secret"));
  ASSERT_TRUE(sealed) << sealed.error();
  const auto key = stored_key(*session_, settings_);
  ASSERT_TRUE(key);
  ASSERT_TRUE(session_->lock());

  auto locked = fresh();
  auto opened = locked.unprotect(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("locked"), std::string::npos) << opened.error();
  auto resealed = locked.protect(bytes("new key"));
  ASSERT_FALSE(resealed);
  EXPECT_NE(resealed.error().find("locked"), std::string::npos) << resealed.error();
  // No downgrade: no key file was made, and no second item.
  EXPECT_FALSE(fs::exists(key_file_));

  ASSERT_TRUE(session_->restart_unlocked());
  EXPECT_EQ(stored_key(*session_, settings_), key);
  auto unlocked = fresh();
  auto back = unlocked.unprotect(*sealed);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, bytes("sk-secret"));
}

TEST_F(SecretServiceRealPeer, UnlockPromptLeftOpenEndsAtTheTimeLimit) {
  auto sealed = fresh().protect(bytes("sk-secret"));
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_TRUE(session_->lock());
  ASSERT_TRUE(session_->hold_prompts());

  dp::UserDataProtection waiting(settings_, {session_->address(), std::chrono::milliseconds(300)});
  auto opened = waiting.unprotect(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("did not answer within 300 ms"), std::string::npos)
      << opened.error();
  EXPECT_FALSE(fs::exists(key_file_));

  ASSERT_TRUE(session_->restart_unlocked());
  auto back = fresh().unprotect(*sealed);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, bytes("sk-secret"));
}

TEST_F(SecretServiceRealPeer, LockedKeyringLeavesAnUnmovedKeyFileInPlace) {
  auto sealed = dp::SodiumKeyFileProtection(key_file_).protect(bytes("sk-file"));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(session_->lock());

  auto opened = fresh().unprotect(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("locked"), std::string::npos) << opened.error();
  EXPECT_TRUE(fs::exists(key_file_));
  EXPECT_FALSE(stored_key(*session_, settings_));

  ASSERT_TRUE(session_->restart_unlocked());
  auto moved = fresh().unprotect(*sealed);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, bytes("sk-file"));
  EXPECT_FALSE(fs::exists(key_file_));
}

TEST_F(SecretServiceRealPeer, ItemsOfOtherSettingsOrUsersAreNotTaken) {
  const std::string theirs = kestovane_base::digest::base64_encode(std::string(32, 'x'));
  const auto attributes = dp::secret_service_item_attributes(settings_);
  // The same schema and purpose for another user's settings file, and one with an attribute
  // more than ours.
  const std::vector<std::vector<std::string>> others = {
      {"application", attributes[0].second, "purpose", attributes[1].second, "settings",
       "/home/someone-else/.config/kestovane/KestovaneClient/config/config.json"},
      with(our_attributes(settings_), {"user", "someone-else"}),
  };
  for (const auto& other : others) {
    auto stored = session_->secret_tool(
        with({"store", "--label=theirs"}, with(other, {"xdg:schema", dp::kSecretServiceSchema})),
        theirs);
    ASSERT_TRUE(stored && stored->exit_code == 0);
  }
  const dp::Bytes their_key(32, 'x');
  dp::SodiumKeyFileProtection their_file(dir_.path() / "theirs.key");
  {
    std::ofstream out(dir_.path() / "theirs.key", std::ios::binary);
    out.write(reinterpret_cast<const char*>(their_key.data()), 32);
  }
  fs::permissions(dir_.path() / "theirs.key", fs::perms::owner_read | fs::perms::owner_write);
  auto their_value = their_file.protect(bytes("their secret"));
  ASSERT_TRUE(their_value) << their_value.error();

  auto protection = fresh();
  EXPECT_FALSE(protection.unprotect(*their_value));
  auto sealed = protection.protect(bytes("mine"));
  ASSERT_TRUE(sealed) << sealed.error();
  const auto mine = stored_key(*session_, settings_);
  ASSERT_TRUE(mine);
  EXPECT_NE(*mine, theirs);
  EXPECT_FALSE(fresh().unprotect(*their_value));
  // Theirs are untouched.
  std::size_t theirs_left = 0;
  for (const auto& item : listed_items(*session_, {"purpose", attributes[1].second})) {
    if (item.label == "theirs") {
      ++theirs_left;
      EXPECT_EQ(item.secret, theirs);
    }
  }
  EXPECT_EQ(theirs_left, others.size());
}

// A session whose bus is there but has no Secret Service, and one without a bus at all: the key
// file, said once.
TEST(SecretServiceAbsentRealPeer, WithoutASecretServiceTheKeyFileIsUsed) {
  auto bus = dp::KeyringTestSession::start_bus_only();
  ASSERT_TRUE(bus) << bus.error();
  for (const bool have_bus : {true, false}) {
    SCOPED_TRACE(have_bus ? "bus without a Secret Service" : "no bus");
    TempDir dir;
    const fs::path settings = dir.path() / "config.json";
    std::optional<std::string> saved_address;
    std::optional<std::string> saved_runtime;
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_address = a;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR")) saved_runtime = r;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);  // holds no bus socket

    int told = 0;
    fs::path told_file;
    dp::UserDataProtection protection(settings, {have_bus ? (*bus)->address() : std::string()},
                                      [&](const fs::path& key_file) {
                                        ++told;
                                        told_file = key_file;
                                      });
    auto sealed = protection.protect(bytes("sk"));
    auto opened = sealed ? protection.unprotect(*sealed) : std::expected<dp::Bytes, std::string>();

    if (saved_address) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address->c_str(), 1);
    if (saved_runtime) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }

    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, bytes("sk"));
    EXPECT_EQ(protection.choice(), dp::UserDataProtection::Choice::KeyFile);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(told_file, dir.path() / "config.key");
    EXPECT_TRUE(fs::exists(dir.path() / "config.key"));
  }
}

// Items that another program of the user plants with our attributes. Their keys are known to
// that program; nothing may ever be sealed under them, and none may stop a save.
TEST_F(SecretServiceRealPeer, ItemPlantedWhileOurCollectionIsLockedIsNeverTaken) {
  auto sealed = fresh().protect(bytes("sk-secret"));
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_TRUE(session_->lock());
  const std::string planted_key(32, 'p');
  const std::string planted = plant(*session_, settings_, kSessionCollection,
                                    kestovane_base::digest::base64_encode(planted_key));
  ASSERT_FALSE(planted.empty());

  // The value names our (locked) item: the lookup ends there, as locked.
  auto protection = fresh();
  auto opened = protection.unprotect(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("locked"), std::string::npos) << opened.error();
  // And a new key is not sealed under the planted one.
  auto resealed = protection.protect(bytes("typed again"));
  ASSERT_FALSE(resealed);
  EXPECT_NE(resealed.error().find("locked"), std::string::npos) << resealed.error();

  ASSERT_TRUE(session_->restart_unlocked());
  auto back = fresh();
  auto again = back.unprotect(*sealed);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, bytes("sk-secret"));
  auto next = back.protect(bytes("next"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(key_file_holding(dir_.path() / "planted.key", planted_key)->unprotect(*next));
}

TEST_F(SecretServiceRealPeer, ItemPlantedBeforeTheFirstSaveIsIgnoredAndReported) {
  // A key that program knows, and junk that is no key at all (which once made every save fail).
  const std::string planted_key(32, 'k');
  for (const std::string& secret :
       {kestovane_base::digest::base64_encode(planted_key), std::string("not a key")}) {
    SCOPED_TRACE(secret);
    auto started = dp::KeyringTestSession::start();
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
    const std::string planted = plant(*session_, settings_, kLogin, secret);
    ASSERT_FALSE(planted.empty());

    Notices notices;
    dp::UserDataProtection protection(
        settings_, {session_->address(), std::chrono::seconds(30), notices.sink()});
    auto sealed = protection.protect(bytes("sk-mine"));
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_FALSE(key_file_holding(dir_.path() / "planted.key", planted_key)->unprotect(*sealed));
    EXPECT_EQ(notices.containing("ignored the keyring item " + planted), 1u);
    // The planted item is left as it was, beside ours.
    const auto items = our_items(*session_, settings_);
    EXPECT_EQ(items.size(), 2u);
    EXPECT_EQ(std::count_if(items.begin(), items.end(),
                            [&](const ListedItem& item) { return item.secret == secret; }),
              1);

    auto later = fresh();
    auto opened = later.unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, bytes("sk-mine"));
    ASSERT_TRUE(later.protect(bytes("again")));
  }
}

TEST_F(SecretServiceRealPeer, OlderBuildsValueOpensOnlyWithTheItemThatHoldsItsKey) {
  // An older build sealed without naming its item; another program has since planted one with
  // our attributes in the session collection (a store there with the same attributes would
  // replace ours, which the client's own lookup could not tell from it either).
  const std::string ours_key(32, 'o');
  const auto legacy = key_file_holding(dir_.path() / "legacy.key", ours_key)->protect(bytes("old"));
  ASSERT_TRUE(legacy) << legacy.error();
  fs::remove(dir_.path() / "legacy.key");
  const std::string planted_key(32, 'x');
  const std::string ours =
      plant(*session_, settings_, kLogin, kestovane_base::digest::base64_encode(ours_key));
  const std::string planted = plant(*session_, settings_, kSessionCollection,
                                    kestovane_base::digest::base64_encode(planted_key));

  Notices notices;
  dp::UserDataProtection protection(
      settings_, {session_->address(), std::chrono::seconds(30), notices.sink()});
  auto opened = protection.unprotect(*legacy);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, bytes("old"));
  EXPECT_EQ(notices.containing(ours), 0u);
  EXPECT_EQ(notices.containing("ignored the keyring item " + planted), 1u);
  // The next value is sealed under the key that opened, in the item that holds it.
  auto next = protection.protect(bytes("new"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(key_file_holding(dir_.path() / "planted.key", planted_key)->unprotect(*next));
  auto own = key_file_holding(dir_.path() / "ours.key", ours_key)->unprotect(*next);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, bytes("new"));
  EXPECT_EQ(item_paths(*session_, settings_), (std::set<std::string>{ours, planted}));
}

// A keyring without a default collection (a fresh daemon, a wallet set up without one): the
// service is asked to make one, and where it does not, the key file is used, as without a
// Secret Service; said once.
TEST_F(SecretServiceRealPeer, WithoutADefaultCollectionTheKeyFileIsUsedAndSaidOnce) {
  auto started = dp::KeyringTestSession::start_without_default();
  ASSERT_TRUE(started) << started.error();
  session_ = std::move(*started);
  auto& session = *session_;
  const fs::path& settings = settings_;
  const fs::path& key_file = key_file_;

  Notices notices;
  dp::UserDataProtection protection(settings,
                                    {session.address(), std::chrono::seconds(30), notices.sink()});
  auto sealed = protection.protect(bytes("sk-secret"));
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_TRUE(protection.protect(bytes("again")));
  EXPECT_EQ(protection.choice(), dp::UserDataProtection::Choice::SecretService);
  ASSERT_EQ(notices.heard.size(), 1u);
  EXPECT_EQ(notices.heard[0].level, dp::Notice::Level::Warning);
  EXPECT_NE(notices.heard[0].text.find("no default collection"), std::string::npos);
  EXPECT_NE(notices.heard[0].text.find(key_file.string()), std::string::npos);
  EXPECT_TRUE(fs::exists(key_file));
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Nothing went to the in-memory "session" collection, which the end of the session empties.
  EXPECT_TRUE(our_items(session, settings).empty());

  Notices later_notices;
  dp::UserDataProtection later(settings,
                               {session.address(), std::chrono::seconds(30), later_notices.sink()});
  auto opened = later.unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, bytes("sk-secret"));
  ASSERT_TRUE(later.protect(bytes("new")));
  EXPECT_EQ(later_notices.containing("no default collection"), 1u);
  EXPECT_TRUE(fs::exists(key_file));
}
