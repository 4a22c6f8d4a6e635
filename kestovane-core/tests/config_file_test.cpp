/*
 * Checks how the settings file is loaded, repaired, sealed and saved, using real files in a
 * temporary folder. The fixture points the per-user folders there, and write_settings puts down a
 * valid record that a test changes before load_or_default reads it. Tests then look at the
 * returned record, the captured log, and the folder itself through names, modes and inodes.
 * load_or_default opens the stored API key, while from_json_str hands back its stored form, so
 * together they show both sides of a key. The keyring tests repeat the load and save steps against
 * a private keyring daemon.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kestovane_base/digest.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_core/config.hpp"
#include "kestovane_platform/data_protection.hpp"
#include "kestovane_platform/secret/keyring_test_session.hpp"
#include "kestovane_platform/known_folders.hpp"

namespace fs = std::filesystem;
namespace json = kestovane_base::json;
namespace klog = kestovane_base::log;
namespace kf = kestovane_platform::known_folders;
namespace dp = kestovane_platform::data_protection;
using kestovane_core::config::AppConfig;
using kestovane_core::config::ThemeMode;

namespace {

using kestovane_base::test_support::read_file;

// Makes the parent folders too, so a test can put a file into a profile that does not exist yet.
// The stream is a temporary, so the bytes are flushed and the file closed when the statement ends.
void spit(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Tells a rewritten file from an untouched one even when the bytes are the same: a save replaces
// the file by a rename, which brings a new inode. 0 when the path cannot be examined.
ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Permission bits alone, without the file type. A missing file gives 0, which fails a comparison
// with 0600.
unsigned mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Sorted, because a directory iterator promises no order. A folder that cannot be opened gives an
// empty list. Comparing the whole list is how the tests show that no temporary file was left.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Per-user folders inside a fresh temporary folder for every test.
class SettingsFiles : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into the buffer it is given, so the template has to be a
  // modifiable string. XDG_RUNTIME_DIR goes to the empty root because a bus client without an
  // address may look for a socket there.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-settings-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    folders_ = std::make_unique<kf::ScopedOverride>(
        std::make_shared<kf::FakeKnownFolders>(root_ / "roaming", root_ / "local"));
    // No session bus, so no keyring: the key file beside the settings. The keyring tests below
    // name a bus of their own.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      // Only variables that were set are remembered. TearDown first unsets both and then restores
      // these, so one that was absent before the test is absent after it.
      if (const char* value = std::getenv(name)) saved_env_.emplace_back(name, value);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    for (const auto& [name, value] : saved_env_) ::setenv(name.c_str(), value.c_str(), 1);
    // The override goes before the folders it points to are removed.
    folders_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Spelled out here instead of asked from AppConfig, so the tests would notice if the real
  // locations moved.
  fs::path settings_dir() const { return root_ / "roaming/kestovane/KestovaneClient/config"; }
  fs::path settings() const { return settings_dir() / "config.json"; }
  fs::path data_dir() const { return root_ / "local/kestovane/KestovaneClient/data"; }

  // A valid file at the current preset with an installation id, changed by `edit`.
  void write_settings(const std::function<void(json::Json&)>& edit = {}) {
    AppConfig c;
    c.recordings_dir = "/rec";
    c.asr = kestovane_asr::AsrConfig::default_with_dirs("/user/models", std::nullopt);
    c.voice_macros = kestovane_core::macros::default_voice_macros();
    c.cloud_base_url = kestovane_core::config::default_cloud_base_url();
    c.update_channel = "stable";
    // A fixed identity, so a load has none to create. Together with the current preset this means
    // a load rewrites the file only because of what `edit` changed.
    c.install_id = "0123456789abcdef0123456789abcdef";
    json::Json value = c.to_json().value();
    if (edit) edit(value);
    spit(settings(), json::dump_pretty(value));
  }

  fs::path root_;
  std::unique_ptr<kf::ScopedOverride> folders_;
  std::vector<std::pair<std::string, std::string>> saved_env_;
};

// The form of a generated identity: 32 lower-case hex digits. Identities already in a file need
// not have it, as IdentityIsCreatedOnlyWhenBlank shows with "abc".
bool is_install_id(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

TEST_F(SettingsFiles, FoldersFollowTheUserFolders) {
  EXPECT_EQ(AppConfig::config_file_path(), settings());
  auto [recordings, models] = AppConfig::default_dirs();
  EXPECT_EQ(recordings, data_dir() / "recordings");
  EXPECT_EQ(models, data_dir() / "models/sensevoice-int8");
  // Only the first folder is missing here, yet the recordings and models also fall back to
  // relative paths, although a local folder is given.
  kf::ScopedOverride none(std::make_shared<kf::FakeKnownFolders>(std::nullopt, root_));
  EXPECT_EQ(AppConfig::config_file_path(), fs::path("kestovane-config.json"));
  EXPECT_EQ(AppConfig::default_dirs().first, fs::path("recordings"));
  EXPECT_EQ(AppConfig::default_dirs().second, fs::path("models/sensevoice-int8"));
}

TEST_F(SettingsFiles, FirstStartWritesDefaultsWithANewIdentityOnce) {
  klog::CaptureForTests logs;
  const AppConfig c = AppConfig::load_or_default();
  EXPECT_TRUE(is_install_id(c.install_id)) << c.install_id;
  EXPECT_EQ(c.recordings_dir, data_dir() / "recordings");
  EXPECT_EQ(c.asr.model_dir, data_dir() / "models/sensevoice-int8");
  EXPECT_EQ(c.asr.worker_python, std::nullopt);
  EXPECT_EQ(c.macro_preset_version, 3u);
  EXPECT_EQ(c.voice_macros.size(), 56u);
  EXPECT_EQ(c.theme_mode, ThemeMode::System);
  EXPECT_EQ(c.injection_mode, kestovane_input::InjectionMode::AutoPasteRestore);
  EXPECT_TRUE(c.telemetry_enabled);
  // Having no file is the normal first start, so nothing is logged about it.
  EXPECT_TRUE(logs.records().empty());

  ASSERT_TRUE(fs::exists(settings()));
  EXPECT_EQ(mode(settings()), 0600u);
  // The file holds exactly what was returned, including the new identity; otherwise the next start
  // would make another one.
  EXPECT_EQ(read_file(settings()), c.to_json_pretty().value());
  EXPECT_EQ(names_in(settings_dir()), std::vector<std::string>{"config.json"});

  // The second start finds everything in place and writes nothing.
  const auto written = inode(settings());
  EXPECT_EQ(AppConfig::load_or_default(), c);
  // Equal content would not prove this, since a needless save would write the same bytes. An
  // unchanged inode does.
  EXPECT_EQ(inode(settings()), written);
}

TEST_F(SettingsFiles, DamagedFileIsKeptAsideAndDefaultsUsed) {
  spit(settings(), "{");
  klog::CaptureForTests logs;
  const AppConfig first = AppConfig::load_or_default();
  EXPECT_TRUE(is_install_id(first.install_id));
  const fs::path copy = settings_dir() / "config.json.corrupt.bak";
  EXPECT_EQ(read_file(copy), "{");
  EXPECT_EQ(read_file(settings()), first.to_json_pretty().value());
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{
                "failed to parse config " + settings().string() +
                ": EOF while parsing an object at line 1 column 1; backed up to " + copy.string()});
  EXPECT_EQ(logs.records().front().level, klog::Level::warn);
  EXPECT_EQ(logs.records().front().target, "kestovane_core::config");

  // A later damaged file replaces that copy: copies do not pile up.
  spit(settings(), "\xEF\xBB\xBF{}");  // a byte-order mark is not JSON
  const AppConfig second = AppConfig::load_or_default();
  // The damaged bytes replaced the file that held the first identity, so the second load has none
  // to find and makes a new one.
  EXPECT_NE(second.install_id, first.install_id);
  EXPECT_EQ(read_file(copy), "\xEF\xBB\xBF{}");
  EXPECT_EQ(names_in(settings_dir()),
            (std::vector<std::string>{"config.json", "config.json.corrupt.bak"}));
  EXPECT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(logs.messages()[1], "failed to parse config " + settings().string() +
                                    ": expected value at line 1 column 1; backed up to " +
                                    copy.string());
}

TEST_F(SettingsFiles, InvalidRecordIsTreatedAsDamaged) {
  // Still valid JSON, but the accepted spelling is "dark". This gets past the parser and fails
  // where the fields are read, and the file must end up set aside all the same.
  write_settings([](json::Json& v) { v["theme_mode"] = "Dark"; });
  klog::CaptureForTests logs;
  const AppConfig c = AppConfig::load_or_default();
  EXPECT_EQ(c.theme_mode, ThemeMode::System);
  EXPECT_TRUE(fs::exists(settings_dir() / "config.json.corrupt.bak"));
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_NE(logs.messages()[0].find("unknown variant `Dark`"), std::string::npos);
}

// A good record with a byte-order mark before it, or bytes after a NUL behind it, is not one
// JSON value: the file is kept aside like any damaged one.
TEST_F(SettingsFiles, GoodRecordWithMoreAroundItIsTreatedAsDamaged) {
  write_settings();
  const std::string good = read_file(settings());
  // Newlines plus one is the number of the last line: two newlines make three lines. The record
  // ends with its closing brace alone in column 1 there, so the NUL added behind it is at column
  // 2.
  const std::size_t last_line =
      static_cast<std::size_t>(std::count(good.begin(), good.end(), '\n')) + 1;
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The second case gives its length, 18, because a plain literal would end at the leading NUL:
  // one for the NUL and 17 for the small object after it.
  const Case cases[] = {
      {"\xEF\xBB\xBF" + good, "expected value at line 1 column 1"},
      {good + std::string("\0{\"theme_mode\": 7}", 18),
       "trailing characters at line " + std::to_string(last_line) + " column 2"},
  };
  for (const Case& c : cases) {
    spit(settings(), c.bytes);
    klog::CaptureForTests logs;
    const AppConfig loaded = AppConfig::load_or_default();
    // This is the identity write_settings put into the good part. Finding it here would mean the
    // readable part had been used after all.
    EXPECT_NE(loaded.install_id, "0123456789abcdef0123456789abcdef");
    const fs::path copy = settings_dir() / "config.json.corrupt.bak";
    EXPECT_EQ(read_file(copy), c.bytes);
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"failed to parse config " + settings().string() + ": " +
                                       c.error + "; backed up to " + copy.string()});
    // Removed so that the next case has to make its own copy.
    fs::remove(copy);
  }
}

TEST_F(SettingsFiles, UnusableFileIsNeverOverwrittenUntilTheUserChangesASetting) {
  // The two bytes in the name are not valid UTF-8. Such a file is handled apart from a damaged
  // one: defaults are used, but nothing is logged, copied aside or written at load.
  const std::string bytes = "{\"theme_mode\": \"dark\", \"name\": \"\xff\xfe\"}";
  spit(settings(), bytes);
  const auto before = inode(settings());
  klog::CaptureForTests logs;
  AppConfig c = AppConfig::load_or_default();
  // A new identity normally triggers a save. Here it must not, as the checks below on bytes, inode
  // and names show.
  EXPECT_TRUE(is_install_id(c.install_id));  // for this run only
  EXPECT_EQ(read_file(settings()), bytes);
  EXPECT_EQ(inode(settings()), before);
  EXPECT_EQ(names_in(settings_dir()), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(logs.records().empty());

  // The first change saves, after copying the old file aside.
  c.theme_mode = ThemeMode::Light;
  // c has to remember from its load that the file on disk was not used, because this save is the
  // first chance to set it aside.
  ASSERT_TRUE(c.save());
  EXPECT_EQ(read_file(settings_dir() / "config.json.corrupt.bak"), bytes);
  EXPECT_EQ(AppConfig::load_or_default().theme_mode, ThemeMode::Light);
  // Only once: later saves just replace the file.
  ASSERT_TRUE(c.save());
  EXPECT_EQ(names_in(settings_dir()),
            (std::vector<std::string>{"config.json", "config.json.corrupt.bak"}));
}

TEST_F(SettingsFiles, UnreadableFileGivesDefaultsAndRefusesSavesItCannotPreserve) {
  // A folder where the file should be: it exists, but cannot be read (nor copied).
  fs::create_directories(settings() / "inside");
  AppConfig c = AppConfig::load_or_default();
  EXPECT_TRUE(is_install_id(c.install_id));
  // The save must first keep what is at the path, and a folder cannot be copied as a file. So it
  // is refused before anything is replaced, and no temporary file or half-made copy remains.
  auto saved = c.save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(fs::is_directory(settings() / "inside"));
  EXPECT_EQ(names_in(settings_dir()), std::vector<std::string>{"config.json"});
}

TEST_F(SettingsFiles, NonRegularFileIsUnreadableWithoutBlocking) {
  // A FIFO would block the read until a writer came; a device might never end.
  const std::function<void(const fs::path&)> makers[] = {
      [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
      [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
  };
  for (const auto& make : makers) {
    fs::create_directories(settings_dir());
    make(settings());
    klog::CaptureForTests logs;
    AppConfig c = AppConfig::load_or_default();
    EXPECT_TRUE(is_install_id(c.install_id));
    EXPECT_EQ(c.theme_mode, ThemeMode::System);
    // No warning either: it is treated like the unusable file above and not like a damaged one,
    // which would log and be backed up.
    EXPECT_TRUE(logs.records().empty());
    // It cannot be copied aside, so it is not replaced either.
    c.theme_mode = ThemeMode::Dark;
    EXPECT_FALSE(c.save());
    EXPECT_EQ(names_in(settings_dir()), std::vector<std::string>{"config.json"});
    // is_regular_file follows links, so this fails for the second case if a save has put a real
    // file in place of the link.
    EXPECT_FALSE(fs::is_regular_file(settings()));
    // Removes the link itself, not its target, and makes room for the next maker.
    fs::remove(settings());
  }
}

TEST_F(SettingsFiles, EachLoadKeepsItsOwnUnusedFile) {
  const std::string unusable = "{\"name\": \"\xff\"}";
  spit(settings(), unusable);
  // Two records are loaded from two profiles before either is saved. If the note about the unused
  // file were kept in one place for the whole process, the second load would overwrite the first
  // one's.
  const AppConfig first = AppConfig::load_or_default();
  const fs::path other_settings =
      root_ / "other/roaming/kestovane/KestovaneClient/config/config.json";
  AppConfig second;
  {
    // The folders are looked up on every call: another profile, with an unusable file too.
    kf::ScopedOverride other(
        std::make_shared<kf::FakeKnownFolders>(root_ / "other/roaming", root_ / "other/local"));
    spit(other_settings, unusable);
    second = AppConfig::load_or_default();
  }
  // The change is made on a copy that patched returns, so that copy must carry the note of `first`
  // along for the save to keep the old bytes.
  auto changed = first.patched(json::Json{{"theme_mode", "light"}});
  ASSERT_TRUE(changed && changed->save());
  EXPECT_EQ(read_file(settings_dir() / "config.json.corrupt.bak"), unusable);
  EXPECT_EQ(AppConfig::load_or_default().theme_mode, ThemeMode::Light);

  kf::ScopedOverride other(
      std::make_shared<kf::FakeKnownFolders>(root_ / "other/roaming", root_ / "other/local"));
  // This record is built anew from text, the way the pages send one back. keep_stored_api_key is
  // handed `second` before the save, and the save must then still copy that profile's unusable
  // file aside.
  AppConfig from_pages = *AppConfig::from_json_str(*second.masked_for_pages().to_json_string());
  from_pages.keep_stored_api_key(second);
  ASSERT_TRUE(from_pages.save());
  EXPECT_EQ(read_file(other_settings.parent_path() / "config.json.corrupt.bak"), unusable);
}

TEST_F(SettingsFiles, PresetUpgradeIsSavedOnce) {
  for (const bool key_present : {true, false}) {
    write_settings([&](json::Json& v) {
      // One macro of the user's own and none of the presets. The upgrade adds the 56 presets
      // behind it, which gives the 57 expected below with "mine" still first.
      v["voice_macros"] = json::Json::array(
          {kestovane_core::macros::VoiceMacro{"mine", "我的", true, {"我的"}, {}}.to_json()});
      // A record without the key counts as an old one and is upgraded in the same way as one that
      // says 2.
      if (key_present) {
        v["macro_preset_version"] = 2;
      } else {
        v.erase("macro_preset_version");
      }
    });
    const auto before = inode(settings());
    const AppConfig c = AppConfig::load_or_default();
    EXPECT_EQ(c.macro_preset_version, 3u);
    ASSERT_EQ(c.voice_macros.size(), 57u);
    EXPECT_EQ(c.voice_macros[0].id, "mine");
    EXPECT_NE(inode(settings()), before);
    EXPECT_EQ(AppConfig::from_json_str(read_file(settings()))->macro_preset_version, 3u);

    // The upgraded version is now in the file, so the next load has nothing to add and must not
    // write.
    const auto upgraded = inode(settings());
    EXPECT_EQ(AppConfig::load_or_default().voice_macros, c.voice_macros);
    EXPECT_EQ(inode(settings()), upgraded);
  }
  // A number above the current 3 is left alone: the empty macro list is not filled up and the file
  // is not rewritten.
  write_settings([](json::Json& v) {
    v["macro_preset_version"] = 4;
    v["voice_macros"] = json::Json::array();
  });
  const auto before = inode(settings());
  EXPECT_TRUE(AppConfig::load_or_default().voice_macros.empty());
  EXPECT_EQ(inode(settings()), before);
}

TEST_F(SettingsFiles, IdentityIsCreatedOnlyWhenBlank) {
  // Blank covers more than ASCII spaces: U+3000 is the ideographic space.
  write_settings([](json::Json& v) { v["install_id"] = " \u3000 "; });
  const AppConfig made = AppConfig::load_or_default();
  EXPECT_TRUE(is_install_id(made.install_id));
  EXPECT_EQ(AppConfig::from_json_str(read_file(settings()))->install_id, made.install_id);
  EXPECT_EQ(AppConfig::load_or_default().install_id, made.install_id);

  // Not the generated form, but not blank either, so it is kept and nothing is written.
  write_settings([](json::Json& v) { v["install_id"] = "abc"; });
  const auto before = inode(settings());
  EXPECT_EQ(AppConfig::load_or_default().install_id, "abc");
  EXPECT_EQ(inode(settings()), before);

  AppConfig c = AppConfig::load_or_default();
  c.install_id = " x";
  // False says that nothing was changed, so there is nothing to save. The leading space stays too:
  // text that is not blank is not trimmed.
  EXPECT_FALSE(c.ensure_identity());
  EXPECT_EQ(c.install_id, " x");
}

TEST_F(SettingsFiles, IdentityThatCannotBeSavedIsUsedForThisRun) {
  // With a plain file in the place of the roaming folder, the settings folder cannot be created.
  // Load finds no settings, makes an identity and then fails to save it.
  spit(root_ / "roaming", "a file where the folders should be");
  klog::CaptureForTests logs;
  const AppConfig c = AppConfig::load_or_default();
  EXPECT_TRUE(is_install_id(c.install_id));
  // The failure costs one log line, not the start: the record above still has a usable identity.
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_TRUE(logs.messages()[0].starts_with("failed to persist generated install id: "));
}

TEST_F(SettingsFiles, FormerServiceAddressIsMigratedExactly) {
  write_settings([](json::Json& v) { v["cloud_base_url"] = "https://api.kestovane.com"; });
  EXPECT_EQ(AppConfig::load_or_default().cloud_base_url,
            kestovane_core::config::default_cloud_base_url());
  // Only the exact former text is replaced. A slash at the end or capitals in the host name make
  // it another text, even where both lead to the same host, and an address the user chose stays as
  // typed.
  for (const char* kept :
       {"https://api.kestovane.com/", "https://API.kestovane.com", "http://10.0.0.1"}) {
    write_settings([&](json::Json& v) { v["cloud_base_url"] = kept; });
    EXPECT_EQ(AppConfig::load_or_default().cloud_base_url, kept);
  }
}

TEST_F(SettingsFiles, PlainApiKeyIsReadAndStoredProtected) {
  write_settings([](json::Json& v) { v["asr"]["cloud_api_key"] = "sk-plain-secret"; });
  klog::CaptureForTests logs;
  AppConfig c = AppConfig::load_or_default();
  // A value without the protected prefix is taken as the key itself.
  EXPECT_EQ(c.asr.cloud_api_key, "sk-plain-secret");
  ASSERT_TRUE(c.save());
  const std::string file = read_file(settings());
  // Searches the raw file and not the parsed field, so the key would be found wherever it had been
  // written.
  EXPECT_EQ(file.find("sk-plain-secret"), std::string::npos);
  EXPECT_NE(file.find(kestovane_core::config::PROTECTED_KEY_PREFIX), std::string::npos);
  // The fixture offers no bus, so sealing used a key file beside the settings, readable by its
  // owner alone.
  EXPECT_EQ(mode(settings_dir() / "config.key"), 0600u);
  EXPECT_EQ(AppConfig::load_or_default().asr.cloud_api_key, "sk-plain-secret");
  for (const auto& record : logs.records())
    EXPECT_EQ(record.message.find("sk-plain"), std::string::npos) << record.message;
}

TEST_F(SettingsFiles, EmptyKeyIsWrittenAsEmptyText) {
  AppConfig c = AppConfig::load_or_default();
  c.asr.cloud_api_key.clear();
  ASSERT_TRUE(c.save());
  // from_json_str shows the stored form, so this is empty in the file as well and not a sealed
  // empty value.
  EXPECT_EQ(AppConfig::from_json_str(read_file(settings()))->asr.cloud_api_key, "");
}

TEST_F(SettingsFiles, KeySealedForAnotherUserReadsAsEmpty) {
  AppConfig c = AppConfig::load_or_default();
  c.asr.cloud_api_key = "sk-theirs";
  c.theme_mode = ThemeMode::Dark;
  ASSERT_TRUE(c.save());
  // Another user's key file: the sealed value no longer opens.
  fs::remove(settings_dir() / "config.key");
  // Sealing an empty value makes the protection create a fresh key at that path. The settings were
  // sealed with the removed one, so opening them now fails for a wrong key and not for a missing
  // file.
  ASSERT_TRUE(dp::SodiumKeyFileProtection(settings_dir() / "config.key").protect({}));

  klog::CaptureForTests logs;
  const AppConfig loaded = AppConfig::load_or_default();
  EXPECT_EQ(loaded.asr.cloud_api_key, "");
  EXPECT_EQ(loaded.theme_mode, ThemeMode::Dark);
  // Only the key is lost. The theme and the identity come from the same record, which shows that
  // it was not thrown away as damaged.
  EXPECT_EQ(loaded.install_id, c.install_id);
  EXPECT_FALSE(fs::exists(settings_dir() / "config.json.corrupt.bak"));
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_TRUE(logs.messages()[0].starts_with("stored cloud API key could not be read back"));
  EXPECT_EQ(logs.records()[0].level, klog::Level::warn);
}

TEST_F(SettingsFiles, KeyThatCannotBeOpenedIsWrittenBackUntilANewOneIsSet) {
  AppConfig c = AppConfig::load_or_default();
  c.asr.cloud_api_key = "sk-mine";
  ASSERT_TRUE(c.save());
  // The stored form, kept for the comparison after the saves below.
  const std::string sealed = AppConfig::from_json_str(read_file(settings()))->asr.cloud_api_key;
  // The key file is away for a while (a restore from backup, another machine's profile).
  const fs::path key_file = settings_dir() / "config.key";
  fs::rename(key_file, root_ / "config.key.away");
  // Puts a different key in the place of the absent one, so the stored value exists but cannot be
  // opened.
  ASSERT_TRUE(dp::SodiumKeyFileProtection(key_file).protect({}));

  const AppConfig loaded = AppConfig::load_or_default();
  EXPECT_EQ(loaded.asr.cloud_api_key, "");
  // Settings change meanwhile: through a patch and through a record the pages send back.
  auto patched = loaded.patched(json::Json{{"theme_mode", "dark"}});
  ASSERT_TRUE(patched);
  ASSERT_TRUE(patched->save());
  // The page's copy passes through masking and text before it is read back, so the stored key has
  // to come from `patched` through keep_stored_api_key.
  AppConfig from_pages = *AppConfig::from_json_str(*patched->masked_for_pages().to_json_string());
  from_pages.debug_mode = true;
  from_pages.keep_stored_api_key(*patched);
  ASSERT_TRUE(from_pages.save());
  // In memory the key was empty during both saves, yet the file still holds the same sealed text.
  // Writing the empty value instead would have lost the key for good.
  EXPECT_EQ(AppConfig::from_json_str(read_file(settings()))->asr.cloud_api_key, sealed);

  // Renames over the substitute, so the first key is back and the kept text opens again.
  fs::rename(root_ / "config.key.away", key_file);
  AppConfig back = AppConfig::load_or_default();
  EXPECT_EQ(back.asr.cloud_api_key, "sk-mine");
  EXPECT_EQ(back.theme_mode, ThemeMode::Dark);
  EXPECT_TRUE(back.debug_mode);

  // A key the user sets replaces the stored one, and clearing it later does not bring it back.
  fs::remove(key_file);
  ASSERT_TRUE(dp::SodiumKeyFileProtection(key_file).protect({}));
  AppConfig again = AppConfig::load_or_default();
  AppConfig with_new_key = again;
  with_new_key.asr.cloud_api_key = "sk-new";
  // The record already has a key of its own, so this call must leave it and not bring back the one
  // that could not be opened.
  with_new_key.keep_stored_api_key(again);
  ASSERT_TRUE(with_new_key.save());
  EXPECT_EQ(AppConfig::load_or_default().asr.cloud_api_key, "sk-new");
  // Empty now means that the user cleared the key, while on a fresh load it could mean that the
  // key did not open. Only the second case may write the old sealed text back.
  auto cleared = with_new_key.patched(json::Json{{"asr", {{"cloud_api_key", ""}}}});
  ASSERT_TRUE(cleared && cleared->save());
  EXPECT_EQ(AppConfig::from_json_str(read_file(settings()))->asr.cloud_api_key, "");
}

TEST_F(SettingsFiles, SaveFailsWhenProtectionFails) {
  auto fake = std::make_shared<dp::FakeDataProtection>();
  dp::ScopedOverride scope(fake);
  // Loaded while sealing still works, so that there is a file to compare with after the refused
  // save.
  AppConfig c = AppConfig::load_or_default();
  const std::string before = read_file(settings());
  c.asr.cloud_api_key = "sk-x";
  fake->fail_protect("no key store");
  // The reason from the key store reaches the caller word for word.
  EXPECT_EQ(c.save().error(), "no key store");
  EXPECT_EQ(read_file(settings()), before);
}

// The stored key was sealed in an earlier run; now the key store cannot seal (a keyring with no
// default collection, a locked one whose prompt was dismissed). Saves that keep the key write
// its sealed form back as it was: the identity, a patch and a record from the pages all save.
TEST_F(SettingsFiles, SaveThatKeepsTheKeyNeverFailsBecauseOfTheKeyStore) {
  auto fake = std::make_shared<dp::FakeDataProtection>();
  dp::ScopedOverride scope(fake);
  {
    AppConfig c = AppConfig::load_or_default();
    c.asr.cloud_api_key = "sk-mine";
    ASSERT_TRUE(c.save());
  }
  // Read with from_json_str and not loaded, so the key stays sealed and can be put back into the
  // file as it was.
  AppConfig on_disk = *AppConfig::from_json_str(read_file(settings()));
  const std::string sealed = on_disk.asr.cloud_api_key;
  ASSERT_TRUE(sealed.starts_with(kestovane_core::config::PROTECTED_KEY_PREFIX));
  on_disk.install_id.clear();  // the identity step saves at the next start
  spit(settings(), *on_disk.to_json_pretty());
  // Counted after the setup. The same number further down shows that the saves did not even try to
  // seal, which is more than getting through a failure.
  const std::size_t seals = fake->protect_calls();
  // Only sealing fails from here on. Opening still works, as the loaded key below shows.
  fake->fail_protect("the keyring (Secret Service) has no default collection");

  klog::CaptureForTests logs;
  const AppConfig loaded = AppConfig::load_or_default();
  EXPECT_EQ(loaded.asr.cloud_api_key, "sk-mine");
  EXPECT_TRUE(is_install_id(loaded.install_id));
  EXPECT_EQ(AppConfig::from_json_str(read_file(settings()))->install_id, loaded.install_id);
  // A failed save of the new identity would have logged a warning here.
  EXPECT_TRUE(logs.records().empty());

  auto patched = loaded.patched(json::Json{{"theme_mode", "dark"}});
  ASSERT_TRUE(patched);
  ASSERT_TRUE(patched->save());
  AppConfig from_pages = *AppConfig::from_json_str(*patched->masked_for_pages().to_json_string());
  from_pages.debug_mode = true;
  from_pages.keep_stored_api_key(*patched);
  ASSERT_TRUE(from_pages.save());
  const AppConfig written = *AppConfig::from_json_str(read_file(settings()));
  EXPECT_EQ(written.asr.cloud_api_key, sealed);
  EXPECT_EQ(written.theme_mode, ThemeMode::Dark);
  EXPECT_TRUE(written.debug_mode);
  // Three saves have passed by now: the identity, the patch and the record from the pages.
  EXPECT_EQ(fake->protect_calls(), seals);

  // A new key does need the key store: refused with its reason, the file as it was.
  const std::string before = read_file(settings());
  AppConfig with_new_key = from_pages;
  with_new_key.asr.cloud_api_key = "sk-new";
  // The new text has no sealed form to reuse, so this save has to call the key store and passes
  // its refusal on.
  EXPECT_EQ(with_new_key.save().error(), "the keyring (Secret Service) has no default collection");
  EXPECT_EQ(read_file(settings()), before);
  // Lets sealing work again, so the same record that was just refused can be saved.
  fake->fail_protect(std::nullopt);
  ASSERT_TRUE(with_new_key.save());
  EXPECT_NE(AppConfig::from_json_str(read_file(settings()))->asr.cloud_api_key, sealed);
  EXPECT_EQ(AppConfig::load_or_default().asr.cloud_api_key, "sk-new");
}

TEST_F(SettingsFiles, FailedSaveLeavesNoTemporaryFileBehind) {
  AppConfig c = AppConfig::load_or_default();
  // Unlike in the unreadable case above, the load succeeded and left nothing to set aside. The
  // save therefore gets as far as writing its temporary file, and only the rename fails.
  fs::remove(settings());
  fs::create_directories(settings() / "occupied");  // the rename cannot replace a full folder
  auto saved = c.save();
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_TRUE(fs::is_directory(settings() / "occupied"));
  // The one name left is the folder itself; the temporary file is gone.
  EXPECT_EQ(names_in(settings_dir()), std::vector<std::string>{"config.json"});
}

TEST_F(SettingsFiles, WorkerPythonAndModelFolderAreRepaired) {
  // Nothing exists at this path yet, so the first load below clears it.
  const fs::path venv_python = root_ / "proj/.venv-audio/bin/python";
  write_settings([&](json::Json& v) {
    v["asr"]["worker_python"] = venv_python.string();
    v["asr"]["model_dir"] = (root_ / "mine").string();
  });
  AppConfig c = AppConfig::load_or_default();
  EXPECT_EQ(c.asr.worker_python, std::nullopt);
  EXPECT_EQ(c.asr.model_dir, root_ / "mine");  // the user's folder, even without a model

  // An empty file is enough: the path only has to exist, and it is not run here. That the path
  // comes back also shows that the first load cleared it in memory only and left the settings file
  // alone.
  spit(venv_python, "");
  EXPECT_EQ(AppConfig::load_or_default().asr.worker_python, venv_python);

  // A path in Windows form, with backslashes, is recognised as lying in the same kind of
  // environment folder and is cleared when it does not exist.
  kestovane_asr::AsrConfig asr = kestovane_asr::AsrConfig::default_with_dirs(
      "/d", std::string("C:\\x\\.venv-audio\\Scripts\\python.exe"));
  kestovane_core::config::resolve_local_asr_paths(asr, "/d");
  EXPECT_EQ(asr.worker_python, std::nullopt);
  // Outside such an environment folder a missing path is kept: it is the user's choice.
  asr.worker_python = "/usr/bin/python-not-there";
  kestovane_core::config::resolve_local_asr_paths(asr, "/d");
  EXPECT_EQ(asr.worker_python, fs::path("/usr/bin/python-not-there"));
}

TEST_F(SettingsFiles, DefaultModelFolderFallsBackToABuildTreeThatHasTheModel) {
  const fs::path default_models = data_dir() / "models/sensevoice-int8";
  const fs::path work = root_ / "work";
  const fs::path tree = work / "firmware/mouse/models/sensevoice-int8";
  // The content does not matter, but both files are there, since the folder has to look like an
  // installed model.
  spit(tree / "model.int8.onnx", "m");
  spit(tree / "tokens.txt", "t");
  const fs::path previous = fs::current_path();
  // The search starts from the working folder, which belongs to the whole process. The results are
  // therefore collected first and compared only after the previous folder is restored.
  fs::current_path(work);
  kestovane_asr::AsrConfig asr =
      kestovane_asr::AsrConfig::default_with_dirs(default_models, std::nullopt);
  kestovane_core::config::resolve_local_asr_paths(asr, default_models);
  const fs::path found = asr.model_dir;
  // Neither the default nor an existing folder: a path inside an embedded firmware tree that is
  // not there is looked up again like the default one.
  asr.model_dir = root_ / "elsewhere/embedded/firmware/models/sensevoice-int8";
  kestovane_core::config::resolve_local_asr_paths(asr, default_models);
  const fs::path from_embedded = asr.model_dir;
  fs::current_path(work / "firmware");  // the parent of the working folder counts too
  asr.model_dir = default_models;
  kestovane_core::config::resolve_local_asr_paths(asr, default_models);
  const fs::path from_parent = asr.model_dir;
  fs::current_path(previous);
  EXPECT_EQ(found, tree);
  EXPECT_EQ(from_embedded, tree);
  EXPECT_EQ(from_parent, tree);

  // Once the default folder holds the model, it is preferred.
  spit(default_models / "model.int8.onnx", "m");
  spit(default_models / "tokens.txt", "t");
  asr.model_dir = tree;
  kestovane_core::config::resolve_local_asr_paths(asr, default_models);
  EXPECT_EQ(asr.model_dir, tree);  // already installed there: left alone
  // Looks like a build tree but does not exist, so it is replaced, and now the default folder,
  // which has the model, is the one chosen.
  asr.model_dir = root_ / "x/firmware/mouse/models/sensevoice-int8";
  kestovane_core::config::resolve_local_asr_paths(asr, default_models);
  EXPECT_EQ(asr.model_dir, default_models);
}

// ---------------------------------------------------------------------------------------------
// Atomic replacement

TEST_F(SettingsFiles, WriteAtomicReplacesThePrivateFile) {
  fs::create_directories(root_ / "t");
  const fs::path target = root_ / "t/out.json";
  spit(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(kestovane_core::config::write_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  // The target was readable by others before. The mode is that of the new private file and is not
  // carried over from the one it replaces.
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_EQ(names_in(root_ / "t"), std::vector<std::string>{"out.json"});
}

TEST_F(SettingsFiles, WriteAtomicFailureLeavesTargetAndNoTemporaryFile) {
  // A folder with something in it cannot be replaced by a rename, so the failure comes after the
  // temporary file has been written.
  fs::create_directories(root_ / "t/out.json/full");
  auto failed = kestovane_core::config::write_atomic(root_ / "t/out.json", "new");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fs::is_directory(root_ / "t/out.json/full"));
  EXPECT_EQ(names_in(root_ / "t"), std::vector<std::string>{"out.json"});
  // No folder is created for the target.
  auto missing = kestovane_core::config::write_atomic(root_ / "nope/out.json", "x");
  ASSERT_FALSE(missing);
  // The plain system error comes through. Creating the folder is left to the caller.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(root_ / "nope"));
}

TEST(UniqueTmpPath, ProcessIdAndSharedCounter) {
  const std::string pid = std::to_string(::getpid());
  const fs::path first = kestovane_core::config::unique_tmp_path("/a/config.json");
  const fs::path second = kestovane_core::config::unique_tmp_path("/b/x.transcript.json");
  const std::string prefix = "config.json.tmp." + pid + ".";
  ASSERT_TRUE(first.filename().string().starts_with(prefix)) << first;
  EXPECT_EQ(first.parent_path(), fs::path("/a"));
  // The counter may have been used by earlier tests, so its value is read from the first name and
  // the others are checked against it.
  const auto n = std::stoull(first.filename().string().substr(prefix.size()));
  // Another folder and another file name still get the next number: the counter belongs to the
  // process and not to the path.
  EXPECT_EQ(second, fs::path("/b/x.transcript.json.tmp." + pid + "." + std::to_string(n + 1)));
  // A path that ends in a slash has no file name, and "file" stands in for it.
  EXPECT_EQ(kestovane_core::config::unique_tmp_path("dir/").filename().string(),
            "file.tmp." + pid + "." + std::to_string(n + 2));
}

// The same settings with the user's login keyring: a real gnome-keyring-daemon on a bus of
// the test's own.
class SettingsKeyringRealPeer : public SettingsFiles {
 protected:
  void SetUp() override {
    // The base goes first because it unsets the bus address; run afterwards, it would hide the
    // keyring started here.
    SettingsFiles::SetUp();
    auto started = dp::KeyringTestSession::start();
    ASSERT_TRUE(started) << started.error();
    keyring_ = std::move(*started);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->address().c_str(), 1);
  }
  void TearDown() override {
    // The daemon ends first, while the temporary folder is still there and before the caller's own
    // bus address is restored.
    keyring_.reset();
    SettingsFiles::TearDown();
  }

  // Builds the text a settings file holds for a sealed key: the prefix followed by the sealed
  // bytes in base64. This lets a test prepare a file as an earlier run would have left it.
  std::string stored_value(std::string_view plain, dp::DataProtection& protection) {
    auto sealed = protection.protect(
        std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    EXPECT_TRUE(sealed);
    return std::string(kestovane_core::config::PROTECTED_KEY_PREFIX) +
           kestovane_base::digest::base64_encode(*sealed);
  }

  // Asks through the secret-tool program, so the answer does not come from the code being tested.
  // The attributes are derived from the settings path, so an item for another file does not count;
  // an empty secret counts as none.
  bool keyring_has_item() const {
    std::vector<std::string> args{"lookup"};
    for (auto& [k, v] : dp::secret_service_item_attributes(settings())) {
      args.push_back(k);
      args.push_back(v);
    }
    auto found = keyring_->secret_tool(args);
    return found && found->exit_code == 0 && !found->out.empty();
  }

  std::unique_ptr<dp::KeyringTestSession> keyring_;
};

TEST_F(SettingsKeyringRealPeer, FileWrittenWithTheKeyFileOpensAndTheKeyMovesToTheKeyring) {
  const fs::path key_file = settings_dir() / "config.key";
  fs::create_directories(settings_dir());
  dp::SodiumKeyFileProtection before(key_file);
  // Sealing creates the key file as well, which leaves the state of a run that had no keyring.
  const std::string old_value = stored_value("sk-from-before", before);
  write_settings([&](json::Json& v) { v["asr"]["cloud_api_key"] = old_value; });
  const std::string file_before = read_file(settings());

  klog::CaptureForTests logs;
  AppConfig c = AppConfig::load_or_default();
  EXPECT_EQ(c.asr.cloud_api_key, "sk-from-before");
  EXPECT_TRUE(c.loaded_file.api_key_error.empty());
  // Opening the value with the old key file moved that key into the keyring and removed the file.
  // The stored text needs no new sealing, since the key itself is the same.
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_TRUE(keyring_has_item());
  EXPECT_TRUE(logs.records().empty());
  // Opening changed nothing in the file; the next save writes the same form.
  EXPECT_EQ(read_file(settings()), file_before);
  c.theme_mode = ThemeMode::Dark;
  ASSERT_TRUE(c.save());
  const std::string stored = AppConfig::from_json_str(read_file(settings()))->asr.cloud_api_key;
  EXPECT_TRUE(stored.starts_with(kestovane_core::config::PROTECTED_KEY_PREFIX));
  EXPECT_EQ(read_file(settings()).find("sk-from-before"), std::string::npos);
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_EQ(AppConfig::load_or_default().asr.cloud_api_key, "sk-from-before");
}

TEST_F(SettingsKeyringRealPeer, LockedKeyringAtStartIsAClearErrorAndTheStoredKeyIsKept) {
  // Saved in an earlier run, with the keyring.
  dp::UserDataProtection earlier(settings(), {keyring_->address()});
  // Sealed through the same bus, so the key is in the keyring before it is locked.
  const std::string sealed = stored_value("sk-mine", earlier);
  write_settings([&](json::Json& v) { v["asr"]["cloud_api_key"] = sealed; });
  ASSERT_TRUE(keyring_->lock());

  klog::CaptureForTests logs;
  AppConfig c = AppConfig::load_or_default();
  EXPECT_EQ(c.asr.cloud_api_key, "");
  EXPECT_NE(c.loaded_file.api_key_error.find("locked"), std::string::npos)
      << c.loaded_file.api_key_error;
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_NE(logs.messages()[0].find("locked"), std::string::npos) << logs.messages()[0];
  // A locked keyring must not lead to the key file. A second key made there would not open what
  // the first one sealed.
  EXPECT_FALSE(fs::exists(settings_dir() / "config.key"));

  // A new key cannot be stored while the keyring is locked: the save says why, the file stays.
  const std::string file_before = read_file(settings());
  AppConfig with_key = c;
  with_key.asr.cloud_api_key = "sk-new";
  auto refused = with_key.save();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("locked"), std::string::npos) << refused.error();
  EXPECT_EQ(read_file(settings()), file_before);
  // Other settings still save, and keep the stored key as it was.
  c.theme_mode = ThemeMode::Light;
  ASSERT_TRUE(c.save());
  // The empty key in memory came from a failed opening, so the sealed text is written back and no
  // sealing is needed.
  EXPECT_EQ(AppConfig::from_json_str(read_file(settings()))->asr.cloud_api_key, sealed);
  EXPECT_FALSE(fs::exists(settings_dir() / "config.key"));

  // Nothing was lost while the keyring was locked: the same text opens again, and the theme saved
  // in between is there too.
  ASSERT_TRUE(keyring_->restart_unlocked());
  const AppConfig back = AppConfig::load_or_default();
  EXPECT_EQ(back.asr.cloud_api_key, "sk-mine");
  EXPECT_EQ(back.theme_mode, ThemeMode::Light);
}

// A keyring on the bus without a default collection (a fresh daemon started by bus activation,
// a wallet set up without one), whose service does not make one: the key file, said once.
TEST_F(SettingsKeyringRealPeer, WithoutADefaultCollectionSettingsAndKeySaveWithTheKeyFile) {
  // The fixture's keyring does have a default collection, so it is ended and one without is
  // started.
  keyring_.reset();
  auto started = dp::KeyringTestSession::start_without_default();
  ASSERT_TRUE(started) << started.error();
  keyring_ = std::move(*started);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->address().c_str(), 1);
  // An older build's file: the key in plain text, no identity yet.
  write_settings([](json::Json& v) {
    v["asr"]["cloud_api_key"] = "sk-plain-secret";
    v["install_id"] = "";
  });
  klog::CaptureForTests logs;
  AppConfig c = AppConfig::load_or_default();
  EXPECT_EQ(c.asr.cloud_api_key, "sk-plain-secret");
  const AppConfig stored = *AppConfig::from_json_str(read_file(settings()));
  EXPECT_EQ(stored.install_id, c.install_id);
  // Saving the new identity writes the whole record, so the key that had been in plain text is
  // sealed in the same step, without a save by the user.
  EXPECT_TRUE(stored.asr.cloud_api_key.starts_with(kestovane_core::config::PROTECTED_KEY_PREFIX));

  c.theme_mode = ThemeMode::Dark;
  ASSERT_TRUE(c.save());
  c.asr.cloud_api_key = "sk-other-secret";
  ASSERT_TRUE(c.save());
  EXPECT_EQ(read_file(settings()).find("sk-"), std::string::npos);
  EXPECT_EQ(mode(settings_dir() / "config.key"), 0600u);
  const AppConfig back = AppConfig::load_or_default();
  EXPECT_EQ(back.asr.cloud_api_key, "sk-other-secret");
  EXPECT_EQ(back.theme_mode, ThemeMode::Dark);

  // The loads and saves above need the key store several times. The loop counts how often the log
  // explained the change to the key file.
  std::size_t told = 0;
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("sk-"), std::string::npos) << record.message;
    if (record.message.find("no default collection") == std::string::npos) continue;
    ++told;
    EXPECT_EQ(record.target, "kestovane_core::config");
    EXPECT_NE(record.message.find((settings_dir() / "config.key").string()), std::string::npos);
  }
  EXPECT_EQ(told, 1u);
  // Together with the count above: that one line is all that was logged.
  EXPECT_EQ(logs.records().size(), 1u);
}
