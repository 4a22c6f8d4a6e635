// Settings patch and commit, the system probes and the local model check.
#include <fstream>
#include <future>
#include <sstream>

#include "kestovane_base/test_support.hpp"
#include "engine_control_support.hpp"
#include "kestovane_base/log.hpp"

namespace {

using namespace engine_test;
using namespace kestovane_core::engine;
namespace json = kestovane_base::json;
namespace klog = kestovane_base::log;
using kestovane_core::config::AppConfig;

using kestovane_base::test_support::read_file;

// Each test drives patch_config on an engine in a temporary home, then compares the places a
// commit can touch: the running settings, config.json, the engine's log and the broadcast. An
// accepted patch has to show in them together, a refused one in none.
class SettingsCommit : public ControlTest {
 protected:
  // Copies the settings out under the engine's read access, so a value taken before a patch stays
  // as it was and can be compared afterwards. The key is unmasked here, unlike in the snapshot a
  // patch returns.
  AppConfig current() {
    return read([](const EngineInner& s) { return s.config; });
  }
  // Blocks until the commit has finished, so the file, the log and the broadcast can be checked
  // directly after it without polling.
  std::expected<AppSnapshot, std::string> patch(std::string_view text) {
    return run(engine().patch_config(json::Json::parse(text)));
  }
  // Counts exact matches over the whole engine log. Tests compare the count before and after a
  // patch, since a build may leave entries of its own.
  std::size_t count_log(std::string_view message) {
    std::size_t n = 0;
    for (const auto& l : logs()) n += l.message == message;
    return n;
  }
};

// Accepted rows come before refused ones. The home is kept from row to row while the engine is
// rebuilt, so the refused rows have a saved file whose text must stay the same.
TEST_F(SettingsCommit, PatchesAsATable) {
  struct Case {
    const char* patch;
    std::string error;  // empty: accepted
    // Called for accepted rows only. Refused rows leave it empty, and calling an empty
    // std::function would throw.
    std::function<void(const AppConfig& before, const AppConfig& after)> check;
  };
  const std::vector<Case> cases = {
      {R"({"show_hud_on_record": false})", "",
       [](const AppConfig&, const AppConfig& after) { EXPECT_FALSE(after.show_hud_on_record); }},
      {R"({"asr": {"provider": "disabled"}})", "",
       [](const AppConfig& before, const AppConfig& after) {
         EXPECT_EQ(after.asr.provider, kestovane_asr::AsrProvider::Disabled);
         // The expected value is the old recognizer settings with one field changed. Comparing the
         // whole struct catches a patch that resets the fields it did not name.
         auto expected = before.asr;
         expected.provider = kestovane_asr::AsrProvider::Disabled;
         EXPECT_EQ(after.asr, expected);  // the other recognizer fields are kept
       }},
      {R"({"voice_macros": []})", "",
       [](const AppConfig&, const AppConfig& after) { EXPECT_TRUE(after.voice_macros.empty()); }},
      {R"({"unknown": 1})", "未知配置字段 unknown", {}},
      {R"({"asr": {"nope": true}})", "未知配置字段 nope", {}},
      {R"([1, 2])", "配置更改必须是对象", {}},
      {R"({"asr": "x"})", "配置更改必须是对象", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    auto cfg = config();
    // Gives the row that patches voice_macros to an empty list something to clear.
    cfg.voice_macros = kestovane_core::macros::default_voice_macros();
    build(cfg);
    const AppConfig before = current();
    // Taken after build(), so that only what the patch itself does is counted below.
    const auto saves_before = count_log("客户端配置已保存");
    const std::string file_before = read_file(settings_file());
    auto reply = patch(c.patch);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error();
      const AppConfig after = current();
      c.check(before, after);
      // The reply carries the masked form meant for pages, while the file checked next must read
      // back as the full, unmasked settings.
      EXPECT_EQ(reply->config, after.masked_for_pages());
      EXPECT_EQ(AppConfig::from_json_str(read_file(settings_file())).value(), after);
      EXPECT_EQ(count_log("客户端配置已保存"), saves_before + 1);
      // The whole list is compared: one commit broadcasts one snapshot and nothing else.
      EXPECT_EQ(drain_events(), std::vector<std::string>{"snapshot"});
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
      EXPECT_EQ(current(), before);
      // Compared as text, so even a rewrite with equal settings but another layout would fail
      // here.
      EXPECT_EQ(read_file(settings_file()), file_before);
      EXPECT_EQ(count_log("客户端配置已保存"), saves_before);
      EXPECT_EQ(drain_events(), std::vector<std::string>{});
    }
  }
}

// Unlike the table above, this pins no wording: the message comes from the JSON reader, and it
// only has to be there.
TEST_F(SettingsCommit, WrongTypeFailsWithTheReadersText) {
  build();
  auto reply = patch(R"({"show_hud_on_record": "yes"})");
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
  // The home is new and build() alone writes no settings, so a file here would mean that the
  // refused patch was saved.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SettingsCommit, MaskedKeyKeepsTheStoredKey) {
  auto cfg = config();
  cfg.asr.cloud_api_key = "sk-stored-secret";
  build(cfg);
  // The mask is what a page was shown in place of the key. Sent back, it has to mean "unchanged",
  // while cloud_model in the same object is still applied.
  auto reply = patch(R"({"asr": {"cloud_api_key": "********", "cloud_model": "whisper-x"}})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(current().asr.cloud_api_key, "sk-stored-secret");
  EXPECT_EQ(current().asr.cloud_model, "whisper-x");
  EXPECT_EQ(reply->config.asr.cloud_api_key, "********");
  // The file holds it sealed, and it reads back as the stored key.
  EXPECT_EQ(read_file(settings_file()).find("sk-stored-secret"), std::string::npos);
  // Goes through the file and the data protection again, which shows that the sealed form can be
  // opened and that the mask was not what got stored.
  EXPECT_EQ(AppConfig::load_or_default().asr.cloud_api_key, "sk-stored-secret");

  // A new key is taken as typed.
  ASSERT_TRUE(patch(R"({"asr": {"cloud_api_key": "sk-new"}})"));
  EXPECT_EQ(current().asr.cloud_api_key, "sk-new");
}

// Data protection that holds the save inside it until the test lets it go.
class GatedProtection final : public kestovane_platform::data_protection::DataProtection {
 public:
  std::expected<kestovane_platform::data_protection::Bytes, std::string> protect(
      std::span<const std::uint8_t> secret) override {
    // Signals on the first call only: setting the promise a second time would throw, and later
    // saves in the same test come through here too.
    if (!std::exchange(first_done_, true)) entered_.set_value();
    // Blocks the calling thread until open(). The shared future stays ready after that, so later
    // calls pass straight through.
    gate_.wait();
    return inner_.protect(secret);
  }
  std::expected<kestovane_platform::data_protection::Bytes, std::string> unprotect(
      std::span<const std::uint8_t> sealed) override {
    // Not gated, so settings can be loaded at any time, whether or not a save is being held.
    return inner_.unprotect(sealed);
  }
  // Can be called once per object, since a promise hands out its future a single time. The same
  // goes for open(), which sets its promise.
  std::future<void> entered() { return entered_.get_future(); }
  void open() { open_.set_value(); }

 private:
  // One instance both seals and opens, so what a held save wrote can be read back through this
  // object.
  kestovane_platform::data_protection::FakeDataProtection inner_;
  std::promise<void> entered_;
  std::promise<void> open_;
  // Must stay declared after open_: members are initialized in declaration order, and this one
  // takes its future from that promise.
  std::shared_future<void> gate_ = open_.get_future().share();
  bool first_done_ = false;  // saves run one at a time, under the settings lock
};

TEST_F(SettingsCommit, ACommitCancelledWhileSavingStillAdoptsWhatItSaved) {
  build();
  auto gated = std::make_shared<GatedProtection>();
  // Stands in for the fixture's data protection until the end of the test, so the loads below open
  // the key with the object that sealed it.
  kestovane_platform::data_protection::ScopedOverride use(gated);
  auto entered = gated->entered();
  // Spawned rather than run, because the test thread has to stay free to abort the save and open
  // the gate. The patch carries a key so that the save reaches protect() at all.
  auto patching = rt_.spawn(engine().patch_config(
      json::Json::parse(R"({"asr": {"cloud_api_key": "sk-new"}, "show_hud_on_record": false})")));
  entered.wait();  // the save is on the pool, inside the key's protection
  // The order matters: aborting before entered is set could stop the commit before it saves, and
  // opening the gate first could let it finish uncancelled.
  patching.abort();
  gated->open();
  // False means the task was cancelled and gave no reply. The commit must have been carried
  // through all the same, or the file would hold the new key while the engine ran on the old one.
  EXPECT_FALSE(patching.join_blocking());
  // The file and the running settings agree, and a next change is taken as usual.
  EXPECT_EQ(current().asr.cloud_api_key, "sk-new");
  EXPECT_FALSE(current().show_hud_on_record);
  const auto stored = AppConfig::load_or_default();
  EXPECT_EQ(stored.asr.cloud_api_key, "sk-new");
  EXPECT_FALSE(stored.show_hud_on_record);
  // A settings lock left held by the cancelled commit would make this patch hang.
  ASSERT_TRUE(patch(R"({"show_hud_on_record": true})"));
  EXPECT_TRUE(AppConfig::load_or_default().show_hud_on_record);
}

TEST_F(SettingsCommit, SaveFailureChangesNothing) {
  build();
  // A folder where the file should be: the rename cannot replace it.
  fs::create_directories(settings_file() / "occupied");
  const AppConfig before = current();
  const auto logs_before = logs();
  auto reply = patch(R"({"theme_mode": "dark"})");
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
  EXPECT_EQ(current(), before);
  // Compares the whole log, so neither a "saved" entry nor one about the failure may be added. The
  // error reaches the caller through the reply alone.
  EXPECT_EQ(logs(), logs_before);
  EXPECT_EQ(drain_events(), std::vector<std::string>{});
}

TEST_F(SettingsCommit, RecordingsFolderIsCreatedBeforeSaving) {
  build();
  // Several levels are missing, so creating just the last folder would not be enough.
  const auto folder = root_ / "elsewhere/deep/recordings";
  json::Json p = {{"recordings_dir", folder.string()}};
  ASSERT_TRUE(run(engine().patch_config(p)));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(current().recordings_dir, folder);
}

// A link task is given its address when it starts, so a changed address reaches a running link
// only through a stop and a new start.
TEST_F(SettingsCommit, BleAddressChangeRestartsOnlyARunningLink) {
  build();
  spawn_consumer();
  // No link task: the address is only stored.
  ASSERT_TRUE(patch(R"({"ble_address": "AA:BB:CC:DD:EE:01"})"));
  EXPECT_EQ(link_.starts(), 0u);

  run(engine().connect());
  // connect() returns once the task is spawned; its body runs on the runtime a little later, hence
  // the polling.
  ASSERT_TRUE(eventually([&] { return link_.starts() == 1; }));
  EXPECT_EQ(link_.address(0), "AA:BB:CC:DD:EE:01");
  // Pairs connect attempts with disconnects. A restart counts as one of each, so (1, 0) becomes
  // (2, 1) below.
  auto counters = [&] {
    return read(
        [](const EngineInner& s) { return std::pair(s.connect_attempts, s.disconnect_count); });
  };
  EXPECT_EQ(counters(), std::pair(std::uint64_t(1), std::uint64_t(0)));

  // Unchanged address: no restart.
  ASSERT_TRUE(patch(R"({"ble_address": "AA:BB:CC:DD:EE:01", "theme_mode": "light"})"));
  EXPECT_EQ(counters(), std::pair(std::uint64_t(1), std::uint64_t(0)));

  // Absent and present differ.
  ASSERT_TRUE(patch(R"({"ble_address": null})"));
  ASSERT_TRUE(eventually([&] { return link_.starts() == 2; }));
  EXPECT_EQ(link_.ended(), 1u);
  EXPECT_EQ(link_.address(1), std::nullopt);
  EXPECT_EQ(counters(), std::pair(std::uint64_t(2), std::uint64_t(1)));
  EXPECT_TRUE(read([](const EngineInner& s) { return s.transport_task.has_value(); }));
}

TEST_F(SettingsCommit, DebugModeStartsAndStopsTheMouseInputMonitor) {
  build();
  auto slot_filled = [&] {
    // The engine is passed as a parameter, which lives in the coroutine frame. A capture would
    // live in the temporary lambda, which the coroutine must not rely on.
    return run([](KestovaneEngine e) -> boost::asio::awaitable<bool> {
      auto guard = co_await e.hid_monitor().lock.lock();
      co_return e.hid_monitor().handle != nullptr;
    }(engine()));
  };
  EXPECT_FALSE(slot_filled());
  ASSERT_TRUE(patch(R"({"debug_mode": true})"));
  EXPECT_TRUE(slot_filled());
  // Read without the lock, as the patch before it has completed. The same pointer after the next
  // patch shows that the monitor was kept and not restarted.
  auto* kept = engine().hid_monitor().handle.get();
  ASSERT_TRUE(patch(R"({"debug_mode": true, "theme_mode": "dark"})"));  // unchanged
  EXPECT_EQ(engine().hid_monitor().handle.get(), kept);
  ASSERT_TRUE(patch(R"({"debug_mode": false})"));
  EXPECT_FALSE(slot_filled());
}

// The check runs in the background and says only, in the process log, that the warm-up
// failed (no model here); it ends with its own probes and snapshot.
TEST_F(SettingsCommit, LocalModelCheckAfterRecognizerOrWechatChanges) {
  struct Case {
    const char* name;
    std::function<void(AppConfig&)> before;
    const char* patch;
    // True where the patch makes the local recognizer the one in use, or changes its settings
    // while it is in use.
    bool checks;
  };
  const std::vector<Case> cases = {
      {"wechat switched off", [](AppConfig& c) { c.wechat_dictation = true; },
       R"({"wechat_dictation": false})", true},
      {"wechat switched on", [](AppConfig&) {}, R"({"wechat_dictation": true})", false},
      {"model folder changed", [](AppConfig&) {}, R"({"asr": {"model_dir": "/other/model"}})",
       true},
      {"threads changed while routed to wechat", [](AppConfig& c) { c.wechat_dictation = true; },
       R"({"asr": {"threads": 2}})", false},
      {"cloud model only", [](AppConfig&) {}, R"({"asr": {"cloud_model": "other"}})", false},
      {"provider to the cloud", [](AppConfig&) {}, R"({"asr": {"provider": "open_ai_compatible"}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    // Sets the starting state before the engine exists, so that only the patch can set off a
    // check.
    c.before(cfg);
    build(cfg);
    klog::CaptureForTests log;
    ASSERT_TRUE(patch(c.patch));
    if (c.checks) {
      // Each poll empties the event queue. If one takes the commit's snapshot before the warning
      // is logged, a later poll is satisfied by the check's own closing snapshot.
      ASSERT_TRUE(
          eventually([&] { return drain_events().size() >= 1 && log.records().size() >= 1; }));
      EXPECT_TRUE(log.contains(klog::Level::warn, "kestovane_core::engine", "SenseVoice warmup: "));
    } else {
      // Give a stray check the time to show itself.
      std::this_thread::sleep_for(50ms);
      // The single snapshot is the commit's; a check would have added a second one.
      EXPECT_EQ(drain_events(), std::vector<std::string>{"snapshot"});
      EXPECT_FALSE(log.contains(klog::Level::warn, "kestovane_core::engine", "SenseVoice warmup"));
    }
  }
}

class Probes : public ControlTest {};

TEST_F(Probes, RefreshStoresBothAndBroadcastsNothing) {
  build();
  const auto before = clock_.now();
  // Moves the clock off its starting value, so the stored time can be told from one taken before
  // the refresh.
  clock_.advance(5s);
  write([](EngineInner& s) { s.permissions.detail = "stale"; });
  run(engine().refresh_system_probes());
  read([&](const EngineInner& s) {
    EXPECT_EQ(s.permissions, kestovane_input::check_permissions());
    EXPECT_EQ(s.model_status.model_dir, "/models/sensevoice");
    EXPECT_EQ(s.probes_refreshed_at, before + 5s);
  });
  EXPECT_EQ(drain_events(), std::vector<std::string>{});
}

TEST_F(Probes, SettingsChangedMeanwhileKeepTheOldModelStatus) {
  std::promise<void> asked;
  std::promise<void> release;
  auto released = release.get_future().share();
  kestovane_input::PermissionStatus granted{.platform = "test",
                                            .accessibility_granted = true,
                                            .input_monitoring_granted = true,
                                            .detail = "new"};
  build(config(), [&](EngineOptions& o) {
    // Holds the refresh inside the permission probe. The probe may run just once here, since
    // setting asked a second time would throw.
    o.services.check_permissions = [&asked, released, granted] {
      asked.set_value();
      released.wait();
      return granted;
    };
  });
  const auto status_before = read([](const EngineInner& s) { return s.model_status; });
  auto refresh = rt_.spawn(engine().refresh_system_probes());
  // Makes sure the refresh has begun its work before the model folder changes under it.
  asked.get_future().wait();
  write([](EngineInner& s) { s.config.asr.model_dir = "/models/changed"; });
  clock_.advance(2s);
  release.set_value();
  ASSERT_TRUE(refresh.join_blocking());
  read([&](const EngineInner& s) {
    // The result belongs to a folder that is no longer configured, so it is dropped. Permissions
    // do not depend on the settings and are stored all the same.
    EXPECT_EQ(s.model_status, status_before);
    EXPECT_EQ(s.permissions, granted);
    // The clock moved 2 s while the probe was held, so the time must be taken when the results are
    // stored, not when the refresh starts.
    EXPECT_EQ(s.probes_refreshed_at, clock_.now());
  });
}

TEST_F(Probes, FailedProbeTaskStoresTheReplacementStatus) {
  // Shared by pointer because std::function needs a copyable callable and an atomic cannot be
  // copied.
  auto calls = std::make_shared<std::atomic<int>>(0);
  build(config(), [&](EngineOptions& o) {
    o.services.check_permissions = [calls] {
      // One throw loses the results of the whole probe task. The model status is then replaced by
      // a fixed "not installed" value, and the permissions are asked for a second time.
      if (calls->fetch_add(1) == 0) throw std::runtime_error("probe crashed");
      kestovane_input::PermissionStatus again;
      again.platform = "again";
      return again;
    };
  });
  run(engine().refresh_system_probes());
  read([&](const EngineInner& s) {
    EXPECT_EQ(s.model_status, (kestovane_asr::ModelStatus{.installed = false,
                                                          .model_dir = "",
                                                          .runtime_available = false,
                                                          .runtime_hint = "检测任务异常"}));
    EXPECT_EQ(s.permissions.platform, "again");
  });
  EXPECT_EQ(calls->load(), 2);
}

TEST_F(Probes, ModelCheckOnlyForTheLocalRecognizer) {
  build();
  klog::CaptureForTests log;
  auto asr = config().asr;
  asr.provider = kestovane_asr::AsrProvider::Disabled;
  engine().verify_local_model(asr);
  // The check runs in the background, so an unwanted one needs some real time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(drain_events(), std::vector<std::string>{});

  asr.provider = kestovane_asr::AsrProvider::LocalSenseVoice;  // no model installed here
  engine().verify_local_model(asr);
  ASSERT_TRUE(eventually([&] { return !drain_events().empty(); }));
  // The capture began before both calls, so a count of one also shows that the call with the
  // disabled provider logged nothing.
  EXPECT_EQ(log.records_for("kestovane_core::engine").size(), 1u);
  EXPECT_TRUE(log.contains(klog::Level::warn, "kestovane_core::engine", "SenseVoice warmup: "));
}

}  // namespace
