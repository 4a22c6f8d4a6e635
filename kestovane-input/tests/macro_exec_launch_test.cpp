// Application launch: name clean-up, candidates, and the attempts over a fixture tree of
// desktop entries with a fake launcher; one real launch through gio.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "kestovane_input/macro_exec.hpp"

namespace fs = std::filesystem;
namespace kl = kestovane_platform::launcher;
using namespace kestovane_input::macro_exec;
using kestovane_input::Desktop;

namespace {

const fs::path kGio = "/usr/bin/gio";

// Each test gets its own tree under the temp folder, named from the process id and the test name,
// so runs side by side do not share entries. The helpers are public because a plain TEST, which
// has no fixture object, also calls the static desktop().
class LaunchTree : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kestovane-launch-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A tree left by a run that ended before TearDown would add entries of its own to the scoring,
    // so it goes first.
    fs::remove_all(root_);
    fs::create_directories(user_apps());
    fs::create_directories(system_apps());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path user_apps() const { return root_ / "home-data" / "applications"; }
  fs::path system_apps() const { return root_ / "sys" / "applications"; }

  // The body follows the default keys, so a body that gives Type or Exec again writes that key
  // twice; the tests doing this rely on the later value counting. The file may name a subfolder,
  // which is created on the way.
  fs::path entry(const fs::path& dir, const std::string& file, const std::string& body) {
    fs::create_directories((dir / file).parent_path());
    std::ofstream(dir / file) << "[Desktop Entry]\nType=Application\nExec=/bin/true\n" << body;
    return dir / file;
  }

  // The folder "missing" is never created and stands ahead of "sys", so each lookup has to pass
  // over an absent folder. With with_dirs false it is the only folder named, and xdg_data_home
  // stays unset. A launch that was given no answer() exits 1.
  std::shared_ptr<kl::FakeLauncher> launcher(bool with_dirs = true) {
    kl::Environment env;
    if (with_dirs) {
      env.xdg_data_home = (root_ / "home-data").string();
      env.xdg_data_dirs = (root_ / "missing").string() + ":" + (root_ / "sys").string();
    } else {
      env.xdg_data_dirs = (root_ / "missing").string();
    }
    return std::make_shared<kl::FakeLauncher>(env);
  }

  // The caller keeps its own shared pointer to the launcher, which is how it reads calls() after
  // the desktop has been used. The sleep returns at once.
  static Desktop desktop(std::shared_ptr<kl::FakeLauncher> l) {
    return Desktop{std::make_shared<kestovane_platform::keyboard::FakeKeyboard>(),
                   std::make_shared<kestovane_platform::clipboard::FakeClipboard>(), std::move(l),
                   [](std::chrono::milliseconds) {}};
  }

  // The call expected for a desktop entry: gio gets the path of the file, not an entry id, so a
  // comparison also tells apart two entries with the same file name.
  static kl::FakeLauncher::Call launch(const fs::path& path) {
    return {kGio, {"launch", path.string()}, false};
  }

  fs::path root_;
};

}  // namespace

// Marks are stripped from both ends until another character is met: "！，？微信，企业微信？" loses three in
// front and one behind, but keeps the comma in the middle. Braces are not among them, so "{app}"
// stays whole for open_application to refuse as a template.
TEST(CleanAppQuery, StripsMarksAtTheEndsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {" 「微信」。 ", "微信"},
      {"Visual Studio Code", "Visual Studio Code"},
      {"\u201C\u2018WeChat!?\u2019\u201D", "WeChat"},
      {"！，？微信，企业微信？", "微信，企业微信"},
      {"\"'.,", ""},
      {"\u3000", ""},
      {"a.b", "a.b"},
      {"{app}", "{app}"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(clean_app_query(name), expected) << name;
}

// The order counts, since a later candidate scores lower: the spoken name comes first, then the
// rest of its group. Groups are found by normalized key, but repeats are judged by spelling:
// "Visual-Studio Code" and "Visual Studio Code" share the key "visualstudiocode" and both stay.
TEST(AppNameCandidates, AliasGroupsWithoutRepeats) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"微信", {"微信", "WeChat"}},
      {"WeChat", {"WeChat", "微信"}},
      {"chrome", {"chrome", "Google Chrome"}},
      {"Visual-Studio Code", {"Visual-Studio Code", "Visual Studio Code", "Code"}},
      {"QQ", {"QQ"}},
      {"浏览器", {"浏览器", "Safari", "Google Chrome", "Microsoft Edge", "Arc", "Firefox"}},
      {"wps", {"wps", "wpsoffice", "WPS Office"}},
      {"记事本", {"记事本"}},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(app_name_candidates(name), expected) << name;
  EXPECT_EQ(normalize_app_key("Visual-Studio Code"), "visualstudiocode");
  EXPECT_EQ(normalize_app_key("- _ -"), "");
  // The lower case of İ is two code points, i and U+0307, so the key can hold more characters than
  // the letters it came from.
  EXPECT_EQ(normalize_app_key("İ_x"), "i\u0307x");
}

// The name is cleaned before it is checked, so " 。" counts as empty. "}x{" shows that the braces
// need not form a proper pair to be refused. Both refusals come before any launch is tried.
TEST(OpenApplication, RefusesEmptyNamesAndTemplates) {
  const std::pair<const char*, const char*> cases[] = {
      {" 。", "应用名称为空"},
      {"{app}", "该指令为通配模板，请通过语音说出具体应用名称（例如「打开微信」）"},
      {"}x{", "该指令为通配模板，请通过语音说出具体应用名称（例如「打开微信」）"},
  };
  for (const auto& [name, message] : cases) {
    auto l = std::make_shared<kl::FakeLauncher>();
    auto done = open_application(name, LaunchTree::desktop(l));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), std::string("key simulation failed: ") + message);
    EXPECT_TRUE(l->calls().empty());
  }
}

TEST_F(LaunchTree, BestScoredEntryWins) {
  // 微信: the exact name scores 1000, WeChat 990 (second candidate), 微信输入法 400 (prefix).
  entry(user_apps(), "微信输入法.desktop", "Name=微信输入法\n");
  // This entry can win only by its localized name, as its plain Name is "Chat", and it lies in a
  // subfolder, so the walk has to descend. It also shows that score goes before folder order: the
  // user's own 微信输入法 comes first but has only a prefix match.
  auto exact =
      entry(system_apps(), "tencent/wechat-desktop.desktop", "Name=Chat\nName[zh_CN]=微信\n");
  entry(system_apps(), "WeChat.desktop", "Name=WeChat\n");
  // Not applications, or deleted: never candidates.
  entry(user_apps(), "微信-link.desktop", "Type=Link\nName=微信\n");
  entry(user_apps(), "old.desktop", "Name=微信\nHidden=true\n");
  std::ofstream(user_apps() / "微信.txt") << "not an entry";

  auto l = launcher();
  // Only this path succeeds. The exact list of calls below then proves that it was tried first,
  // since a wrong first choice would leave a failed call ahead of it.
  l->answer(exact.string(), 0);
  ASSERT_TRUE(open_application("「微信」", desktop(l)));
  EXPECT_EQ(l->calls(), std::vector<kl::FakeLauncher::Call>{launch(exact)});
}

TEST_F(LaunchTree, ScoresAndTies) {
  struct Case {
    const char* name;
    const char* expected;  // file below the tree that is launched
  };
  entry(user_apps(), "google-chrome.desktop", "Name=Google Chrome\n");  // 990 for "chrome"
  // "chrome" is no prefix of "chromium", so this entry does not compete in the first case. In the
  // last case the key "chromiumweb" is a prefix of "chromiumwebbrowser".
  entry(system_apps(), "chromium.desktop", "Name=Chromium Web Browser\n");
  // The upper-case extension must still be recognized as that of a desktop entry.
  entry(user_apps(), "MAIL-CLIENT.DESKTOP", "Name=Mail Client\nName[zh_CN]=邮件\n");
  entry(user_apps(), "calc.desktop", "Name=Calculator\n");
  entry(system_apps(), "calc.desktop", "Name=Calculator\n");  // the user's copy comes first
  const Case cases[] = {
      {"chrome", "home-data/applications/google-chrome.desktop"},
      {"邮件", "home-data/applications/MAIL-CLIENT.DESKTOP"},
      {"calculator", "home-data/applications/calc.desktop"},
      {"chromium web", "sys/applications/chromium.desktop"},
  };
  for (const auto& c : cases) {
    auto l = launcher();
    l->answer((root_ / c.expected).string(), 0);
    ASSERT_TRUE(open_application(c.name, desktop(l))) << c.name;
    EXPECT_EQ(l->calls().front(), launch(root_ / c.expected)) << c.name;
  }
}

// "- _ -" survives the clean-up, so it is not refused as an empty name, yet its normalized key is
// empty. An empty key is a prefix of every name, so the launch goes ahead instead of failing.
TEST_F(LaunchTree, AnEmptyKeyMatchesTheFirstEntryFound) {
  auto only = entry(user_apps(), "anything.desktop", "Name=Anything\n");
  auto l = launcher();
  l->answer(only.string(), 0);
  ASSERT_TRUE(open_application("- _ -", desktop(l)));
  EXPECT_EQ(l->calls(), std::vector<kl::FakeLauncher::Call>{launch(only)});
}

TEST_F(LaunchTree, InstalledEntriesMatchByNameGenericNameAndKeywords) {
  auto editor = entry(system_apps(), "org.example.Edit.desktop",
                      "Name=Pad\nGenericName=Text Editor\nKeywords=notes;记事本;\n");
  // None of these matches the Name, "Pad". The first equals the GenericName but for case, the
  // second is one of the Keywords, and "editor" is found inside the GenericName, not at its start.
  const char* names[] = {"TEXT EDITOR", "记事本", "editor"};
  for (const char* name : names) {
    auto l = launcher();
    l->answer(editor.string(), 0);
    ASSERT_TRUE(open_application(name, desktop(l))) << name;
    EXPECT_EQ(l->calls(), std::vector<kl::FakeLauncher::Call>{launch(editor)}) << name;
  }
}

TEST_F(LaunchTree, EveryAttemptFailingNamesTheApplication) {
  // One file serves all three attempts: its file name and its keyword are both WeChat, the second
  // candidate for 微信. Name=Other keeps the plain name from matching.
  auto wechat = entry(system_apps(), "WeChat.desktop", "Name=Other\nKeywords=WeChat\n");
  auto l = launcher();  // every launch exits 1
  auto done = open_application("微信", desktop(l));
  ASSERT_FALSE(done);
  // The message carries the name as spoken, not the alias that was tried last.
  EXPECT_EQ(done.error().display(), "key simulation failed: 未找到应用「微信」");
  // Best score, then the installed match, then the candidate as an entry id.
  EXPECT_EQ(l->calls(),
            (std::vector<kl::FakeLauncher::Call>{launch(wechat), launch(wechat), launch(wechat)}));
}

TEST_F(LaunchTree, AHugeUserTreeLeavesTheSystemFoldersTheirOwnWalk) {
  // More folders below the user's folder than one walk visits: a tree of its own, and a link
  // to one (as a link to "/" would be). The system's entry is still found by its name.
  const fs::path big = root_ / "big";
  // Empty folders are enough, because the walk is limited by the folders it visits and not by the
  // entries it finds. The tree lies outside both application folders and is reached only through
  // the links.
  for (int i = 0; i < 4200; ++i) fs::create_directories(big / ("d" + std::to_string(i)));
  fs::create_directory_symlink(big, user_apps() / "a-link");
  fs::create_directory_symlink(big, user_apps() / "b-link");
  auto editor = entry(system_apps(), "org.example.Editor.desktop", "Name=Texteditor\n");

  auto l = launcher();
  l->answer(editor.string(), 0);
  ASSERT_TRUE(open_application("Texteditor", desktop(l)));
  EXPECT_EQ(l->calls(), std::vector<kl::FakeLauncher::Call>{launch(editor)});
}

TEST_F(LaunchTree, ASpokenNameIsNeverACommand) {
  auto l = launcher();
  auto done = open_application("calc; rm -rf ~ && $(reboot)", desktop(l));
  ASSERT_FALSE(done);
  // The whole text is kept as a name, shell characters included. The message field lacks the "key
  // simulation failed: " that display() puts in front.
  EXPECT_EQ(done.error().message, "未找到应用「calc; rm -rf ~ && $(reboot)」");
  EXPECT_TRUE(l->calls().empty());  // no entry matched, nothing was run
}

TEST_F(LaunchTree, WithoutFoldersOnlyTheAttemptsFail) {
  // The entry would match exactly, but the launcher's environment does not name its folder, so it
  // is never found and no launch is tried.
  entry(user_apps(), "微信.desktop", "Name=微信\n");
  auto l = launcher(false);
  auto done = open_application("微信", desktop(l));
  ASSERT_FALSE(done);
  EXPECT_TRUE(l->calls().empty());
}

TEST_F(LaunchTree, ExistingPathsAndUrlsAreOpenedDirectly) {
  auto document = root_ / "notes.txt";
  std::ofstream(document) << "x";
  auto program = root_ / "tool.sh";
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  auto app = entry(root_, "app.desktop", "Name=App\n");
  struct Case {
    std::string name;
    kl::FakeLauncher::Call call;
  };
  // What the path is decides the call: a plain file is opened by gio, an executable one is run
  // itself without arguments, and a desktop entry is launched even outside the application
  // folders. A URL goes to gio open with its query unchanged.
  const Case cases[] = {
      {document.string(), {kGio, {"open", document.string()}, false}},
      {program.string(), {program, {}, true}},
      {app.string(), launch(app)},
      {"https://example.com/a?b=1", {kGio, {"open", "https://example.com/a?b=1"}, false}},
  };
  for (const auto& c : cases) {
    auto l = launcher();
    // The fake's answers are keyed by the last argument, or by the program where there are no
    // arguments, as with tool.sh.
    l->answer(c.call.args.empty() ? c.call.program.string() : c.call.args.back(), 0);
    ASSERT_TRUE(open_application(c.name, desktop(l))) << c.name;
    EXPECT_EQ(l->calls(), std::vector<kl::FakeLauncher::Call>{c.call}) << c.name;
  }
}

TEST_F(LaunchTree, RealLaunchStartsTheEntrysProgram) {
  auto marker = root_ / "started";
  entry(user_apps(), "kestovane-fixture.desktop",
        "Name=Kestovane Fixture\nExec=/usr/bin/touch " + marker.string() + "\n");
  ::setenv("XDG_DATA_HOME", (root_ / "home-data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root_ / "sys").c_str(), 1);
  // The desktop is built only after the two variables are set, so the lookup and the gio process
  // it starts both see the fixture's folders.
  Desktop real = Desktop::current();
  real.launcher = std::make_shared<kl::SpawnLauncher>();
  ASSERT_TRUE(open_application("kestovane fixture", real));
  // The launch can return before the entry's program has run, so the marker is polled every 10 ms
  // for up to 10 seconds. The marker is the proof that the program started; a successful return
  // alone would not show it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
}
