// The bridge, the app's scheme and the navigation lock against a real web view under Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "gtk_harness.hpp"
#include "kestovane_base/async.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_base/test_support.hpp"

namespace kestovane_desktop {
namespace {

using gtk_test::Mailbox;
using kestovane_base::test_support::eventually;
using kestovane_base::test_support::TempDir;

constexpr const char* kCsp =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// 1x1 transparent PNG.
const std::string kPng = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\r"
    "IDATx\x9c"
    "c\xf8\xff\xff?\0\x05\xfe\x02\xfe\xa7\x35\x81\x84\0\0\0\0IEND\xae"
    "B`\x82",
    70);

// The page under test: a module script that walks through the bridge and the scheme and
// reports what it saw through the test's `report` command.
constexpr const char* kPageScript = R"JS(
const b = window.__kestovane;
const out = {};
const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };
const until = async (cond) => { for (let i = 0; i < 500 && !cond(); i++) await new Promise((r) => setTimeout(r, 10)); };
out.frozen = Object.isFrozen(b);
out.replaced = (() => { try { window.__kestovane = null; } catch (_) {} return window.__kestovane === b; })();
out.echo = await settle(b.invoke('echo', { text: '你好', n: 3 }));
out.fail = await settle(b.invoke('fail', {}));
out.unknown = await settle(b.invoke('no_such_command', {}));
out.mistyped = await settle(b.invoke('gain', { gain: '9' }));
out.gain = await settle(b.invoke('gain', { gain: 9 }));
out.missing = await settle(b.invoke('gain', {}));

await b.invoke('emit', { event: 'kestovane:early', payload: { n: 1 } });
await b.invoke('emit', { event: 'kestovane:early', payload: { n: 2 } });
const early = [];
b.listen('kestovane:early', (p) => early.push(p));
await until(() => early.length >= 2);
out.early = early;
const late = [];
const unlisten = b.listen('kestovane:late', (p) => late.push(p));
await b.invoke('emit', { event: 'kestovane:late', payload: 'x' });
await until(() => late.length >= 1);
unlisten();
await b.invoke('emit', { event: 'kestovane:late', payload: 'y' });
await b.invoke('emit_all', { event: 'kestovane:late', payload: 'z' });
await new Promise((r) => setTimeout(r, 50));
out.late = late;

const head = async (path) => {
  const r = await fetch(path);
  return { status: r.status, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy') };
};
out.files = {};
for (const p of ['/index.html', '/page.js', '/style.css', '/pic.png', '/logo.svg', '/data.json', '/missing.js'])
  out.files[p] = await head(p);
out.cssApplied = getComputedStyle(document.body).marginLeft;
out.img = await new Promise((r) => { const i = new Image(); i.onload = () => r(i.width); i.onerror = () => r(-1); i.src = '/pic.png'; });
out.inlineScript = await new Promise((r) => {
  window.__inlineRan = false;
  const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(s);
  setTimeout(() => r(window.__inlineRan), 50);
});
out.foreignFetch = await settle(fetch('http://127.0.0.1:9/').then(() => 'fetched'));
out.origin = location.origin;
out.secure = window.isSecureContext;
out.storage = localStorage.getItem('kept');
localStorage.setItem('kept', 'yes');
await b.invoke('report', { key: 'walk', value: out });

b.listen('kestovane:where', async () => { await b.invoke('report', { key: 'where', value: location.href }); });
)JS";

struct World {
  TempDir dir{"gtk-bridge"};
  gtk_test::PageFiles pages;
  Mailbox mail;
  kestovane_base::async::Runtime rt;
  std::atomic<int> gain_runs{0};
  // A second window as the client's HUD is made: its own page, transparent, hidden.
  bool with_hud = false;
  // Run as the application's set-up, before the event loop: no page can have loaded yet.
  std::function<Result(App&)> setup;

  explicit World(const char* script = kPageScript) {
    pages.files["index.html"] =
        "<!doctype html><html><head><meta charset='utf-8'><link rel='stylesheet' href='/style.css'>"
        "<script type='module' src='/page.js'></script></head><body>bridge</body></html>";
    pages.files["page.js"] = script;
    pages.files["style.css"] = "body { margin-left: 7px; }";
    pages.files["pic.png"] = kPng;
    pages.files["logo.svg"] = "<svg xmlns='http://www.w3.org/2000/svg'/>";
    pages.files["data.json"] = "{}";
  }

  Context context() {
    Context ctx;
    ctx.identity = {"Bridge Test", "0.1.0", "com.kestovane.bridgetest"};
    WindowConfig w;
    w.label = "main";
    w.page = "index.html";
    w.title = "bridge";
    w.width = 400;
    w.height = 300;
    ctx.windows = {w};
    if (with_hud) {
      WindowConfig hud;
      hud.label = "hud";
      hud.page = "index.html#/hud";
      hud.title = "hud";
      hud.width = 172;
      hud.height = 52;
      hud.decorations = false;
      hud.transparent = true;
      hud.focusable = false;
      hud.visible = false;
      ctx.windows.push_back(hud);
    }
    ctx.content_security_policy = kCsp;
    ctx.assets = pages.assets();
    return ctx;
  }

  CommandTable commands() {
    CommandTable t;
    t.now("echo", Args<kestovane_base::json::Json>{{"text"}},
          [](Invocation inv, Json text) -> CommandResult {
            return Json{{"text", text}, {"window", inv.window}};
          });
    t.task("fail", rt.executor(), Args<>{},
           [](Invocation) -> boost::asio::awaitable<CommandResult> {
             co_return std::unexpected(std::string("设置文件无法写入"));
           });
    t.task("gain", rt.executor(), Args<std::uint8_t>{{"gain"}},
           [this](Invocation, std::uint8_t gain) -> boost::asio::awaitable<CommandResult> {
             ++gain_runs;
             co_return Json(gain);
           });
    t.now("emit", Args<std::string, Json>{{"event", "payload"}},
          [](Invocation inv, std::string event, Json payload) -> CommandResult {
            auto r = inv.app->emit_to("main", std::move(event), std::move(payload));
            if (!r) return std::unexpected(r.error());
            return Json(nullptr);
          });
    t.now("emit_all", Args<std::string, Json>{{"event", "payload"}},
          [](Invocation inv, std::string event, Json payload) -> CommandResult {
            auto r = inv.app->emit_all(std::move(event), std::move(payload));
            if (!r) return std::unexpected(r.error());
            return Json(nullptr);
          });
    // Takes a settings-like patch, as the client's patch command does.
    t.task("take", rt.executor(), Args<JsonObject>{{"patch"}},
           [](Invocation, JsonObject patch) -> boost::asio::awaitable<CommandResult> {
             co_return Json(patch.value.size());
           });
    t.now("report", Args<std::string, Json>{{"key", "value"}},
          [this](Invocation, std::string key, Json value) -> CommandResult {
            mail.put(key, std::move(value));
            return Json(nullptr);
          });
    return t;
  }

  Expected<std::unique_ptr<RunningApp>> build(
      const std::function<void(gtk::Options&)>& change = {}) {
    Builder b;
    b.invoke_handler(commands());
    if (setup) b.setup(setup);
    gtk::Options options = gtk_test::test_options(dir.path());
    if (change) change(options);
    return std::move(b).build(context(), gtk::backend(options));
  }
};

// The test-only answer of the file dialog exists in automation mode only.
TEST(GtkAutomation, FileDialogAnswerOnlyInAutomationMode) {
  const char* var = gtk::kAutomationPickFileEnvVar;
  ASSERT_EQ(::setenv(var, "/tmp/firmware.bin", 1), 0);
  EXPECT_EQ(gtk::automation_file_answer(false), std::nullopt);
  EXPECT_EQ(gtk::automation_file_answer(true), std::filesystem::path("/tmp/firmware.bin"));
  ASSERT_EQ(::setenv(var, "", 1), 0);
  EXPECT_EQ(gtk::automation_file_answer(true), std::nullopt);
  ASSERT_EQ(::unsetenv(var), 0);
  EXPECT_EQ(gtk::automation_file_answer(true), std::nullopt);
  EXPECT_EQ(gtk::automation_file_answer(false), std::nullopt);
}

TEST(GtkBridge, CallsFailuresEventsSchemeAndOrigins) {
  gtk_test::display();
  World world;
  kestovane_base::log::CaptureForTests log;
  auto built = world.build();
  ASSERT_TRUE(built) << built.error();

  gtk_test::run_scenario(**built, [&](AppHandle app) {
    auto walk = world.mail.wait("walk");
    ASSERT_TRUE(walk) << "the page never reported";
    const Json& out = *walk;
    EXPECT_EQ(out["frozen"], true);
    EXPECT_EQ(out["replaced"], true);
    // The page's report crosses WebKit's message serialization, which does not keep the
    // order of an object's keys (this WebKitGTK reverses them): compare as unordered objects.
    EXPECT_EQ(nlohmann::json::parse(out["echo"].dump()),
              nlohmann::json::parse(R"({"ok": {"text": "你好", "window": "main"}})"));
    EXPECT_EQ(out["fail"], (Json{{"err", "设置文件无法写入"}}));
    EXPECT_EQ(out["unknown"], (Json{{"err", "unknown command `no_such_command`"}}));
    EXPECT_EQ(out["mistyped"],
              (Json{{"err",
                     "command `gain`: argument `gain`: invalid type: string \"9\", "
                     "expected u8"}}));
    EXPECT_EQ(out["gain"], (Json{{"ok", 9}}));
    EXPECT_EQ(out["missing"], (Json{{"err", "command `gain`: missing argument `gain`"}}));
    // Only the call with a number reached the handler.
    EXPECT_EQ(world.gain_runs.load(), 1);

    // Sent before the page listened: kept and delivered in order on the first listen.
    EXPECT_EQ(out["early"], (Json::array({{{"n", 1}}, {{"n", 2}}})));
    // After listen: delivered; after unlisten: no longer.
    EXPECT_EQ(out["late"], Json::array({"x"}));

    const Json& files = out["files"];
    struct Row {
      const char* path;
      int status;
      const char* type;
    };
    for (const Row& r :
         {Row{"/index.html", 200, "text/html"}, Row{"/page.js", 200, "text/javascript"},
          Row{"/style.css", 200, "text/css"}, Row{"/pic.png", 200, "image/png"},
          Row{"/logo.svg", 200, "image/svg+xml"}, Row{"/data.json", 200, "application/json"},
          Row{"/missing.js", 404, "text/plain"}}) {
      SCOPED_TRACE(r.path);
      EXPECT_EQ(files[r.path]["status"], r.status);
      EXPECT_EQ(files[r.path]["type"], r.type);
      EXPECT_EQ(files[r.path]["csp"], kCsp);
    }
    EXPECT_EQ(out["cssApplied"], "7px");
    EXPECT_EQ(out["img"], 1);
    // The policy refuses inline scripts and other origins.
    EXPECT_EQ(out["inlineScript"], false);
    EXPECT_TRUE(out["foreignFetch"].contains("err")) << out["foreignFetch"].dump();
    EXPECT_EQ(out["origin"], "kestovane://app");
    EXPECT_EQ(out["secure"], true);

    // Navigation away from the app's pages is refused and the page stays.
    ASSERT_TRUE(gtk_test::on_main(app, [](App& a) {
      return gtk::run_script(a, "main", "location.href = 'http://example.invalid/elsewhere'")
          .has_value();
    }));
    EXPECT_TRUE(eventually(
        [&] {
          return log.contains(kestovane_base::log::Level::warn, "kestovane_desktop",
                              "refused navigation to http://example.invalid/elsewhere");
        },
        std::chrono::seconds(20)));
    ASSERT_TRUE(app->emit_to("main", "kestovane:where", nullptr));
    auto where = world.mail.wait("where");
    ASSERT_TRUE(where);
    EXPECT_EQ(*where, "kestovane://app/index.html");

    // A page of another origin (the blank page is allowed to load) cannot use the bridge.
    ASSERT_TRUE(gtk_test::on_main(app, [](App& a) {
      return gtk::run_script(a, "main", "location.href = 'about:blank'").has_value();
    }));
    EXPECT_TRUE(eventually(
        [&] {
          (void)gtk_test::on_main(app, [](App& a) {
            return gtk::run_script(
                       a, "main",
                       "location.href === 'about:blank' && "
                       "window.webkit.messageHandlers.kestovane.postMessage("
                       "{cmd: 'report', args: {key: 'foreign', value: 1}}).catch(() => {})")
                .has_value();
          });
          return log.contains(kestovane_base::log::Level::warn, "kestovane_desktop",
                              "refused a bridge message from about:blank");
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50)));
    EXPECT_EQ(world.mail.count("foreign"), 0u);
  });
}

// Local storage lives in the website-data folder, so a second start sees what the first wrote.
TEST(GtkBridge, LocalStorageSurvivesARestart) {
  gtk_test::display();
  World world;
  for (int round = 0; round < 2; ++round) {
    auto built = world.build();
    ASSERT_TRUE(built) << built.error();
    gtk_test::run_scenario(**built, [&](AppHandle) {
      auto walk = world.mail.wait("walk", static_cast<std::size_t>(round) + 1);
      ASSERT_TRUE(walk);
      EXPECT_EQ((*walk)["storage"], round == 0 ? Json(nullptr) : Json("yes"));
    });
  }
  // The desktop's settings outlive both applications: a theme change now reaches neither.
  for (gboolean dark : {gboolean{TRUE}, gboolean{FALSE}})
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

// Messages a page can build that the bridge must still answer: each case reports its outcome
// as it ends, then a plain call shows the bridge still works.
constexpr const char* kHostilePage = R"JS(
const b = window.__kestovane;
const nest = (depth, leaf, wrap) => { let v = leaf; for (let i = 0; i < depth; i++) v = wrap(v); return v; };
const cycle = { a: 1 };
cycle.self = cycle;
// Shared values: the second copy of a deep value is measured once, not again.
const shared = nest(400, 1, (v) => [v]);
const cases = [
  ['object 100', { patch: { a: nest(100, 1, (v) => ({ a: v })) } }],
  ['shared 400', { patch: { a: shared, b: shared } }],
  ['function and symbol', { patch: { f: () => 1, s: Symbol('x'), n: 1 } }],
  ['object 600', { patch: { a: nest(600, 1, (v) => ({ a: v })) } }],
  ['array 1000', { patch: { voice_macros: nest(1000, 1, (v) => [v]) } }],
  ['object 10000', { patch: { a: nest(10000, 1, (v) => ({ a: v })) } }],
  ['array 100000', { patch: { voice_macros: nest(100000, 1, (v) => [v]) } }],
  ['object 1000000', { patch: { a: nest(1000000, 1, (v) => ({ a: v })) } }],
  ['cycle', { patch: cycle }],
  ['big integer', { patch: { n: 10n } }],
];
for (const [name, args] of cases) {
  let result;
  try { result = { ok: await b.invoke('take', args) }; } catch (e) { result = { err: e }; }
  await b.invoke('report', { key: 'case', value: { name, result } });
}
// Past the page's own check, straight to the native side.
const h = window.webkit.messageHandlers.kestovane;
const raw = async (message) => {
  try { return { ok: await h.postMessage(message) }; } catch (e) { return { err: JSON.parse(e.message) }; }
};
const deepText = '{"cmd":"take","args":{"patch":{"a":' + '['.repeat(600) + ']'.repeat(600) + '}}}';
await b.invoke('report', { key: 'case', value: { name: 'raw deep text', result: await raw(deepText) } });
await b.invoke('report', { key: 'case', value: { name: 'raw object', result: await raw({ cmd: 'take', args: {} }) } });
let named;
try { named = { ok: await b.invoke('x'.repeat(5 * 1024 * 1024), {}) }; } catch (e) { named = { err: e }; }
await b.invoke('report', { key: 'case', value: { name: 'long name', result: named } });
await b.invoke('report', { key: 'case', value: { name: 'after', result: { ok: await b.invoke('take', { patch: { n: 1 } }) } } });
)JS";

TEST(GtkBridge, HostileMessagesAreAnsweredWithTheirReason) {
  gtk_test::display();
  World world(kHostilePage);
  auto built = world.build();
  ASSERT_TRUE(built) << built.error();
  const std::string too_deep =
      "refused: the bridge message cannot be read: recursion limit exceeded (more than 512 "
      "nested arrays and objects)";
  const std::string long_name = "unknown command `" + std::string(64, 'x') + "…`";
  struct Case {
    std::string name;
    Json result;
  };
  const std::vector<Case> expected = {
      {"object 100", {{"ok", 1}}},
      {"shared 400", {{"ok", 2}}},
      // Dropped as JSON drops them, rather than losing the message.
      {"function and symbol", {{"ok", 1}}},
      {"object 600", {{"err", too_deep}}},
      {"array 1000", {{"err", too_deep}}},
      {"object 10000", {{"err", too_deep}}},
      {"array 100000", {{"err", too_deep}}},
      {"object 1000000", {{"err", too_deep}}},
      {"cycle", {{"err", too_deep}}},
      {"big integer",
       {{"err",
         "refused: the bridge message cannot be written as JSON: JSON.stringify cannot "
         "serialize BigInt."}}},
      {"raw deep text",
       {{"err",
         "refused: the bridge message cannot be read: recursion limit exceeded at line 1 column "
         "545"}}},
      {"raw object", {{"err", "refused: a bridge message is {cmd, args}"}}},
      {"long name", {{"err", long_name}}},
      {"after", {{"ok", 1}}},
  };
  gtk_test::run_scenario(**built, [&](AppHandle) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      auto seen = world.mail.wait("case", i + 1, std::chrono::seconds(120));
      ASSERT_TRUE(seen) << "no answer";
      EXPECT_EQ((*seen)["name"], expected[i].name);
      EXPECT_EQ((*seen)["result"], expected[i].result);
    }
  });
}

// The web processes among this process's descendants (the web view's renderers).
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string dir = entry.path().filename().string();
    if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and brackets.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = std::stoi(dir);
    parent[pid] = ppid;
    name[pid] = line.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, comm] : name) {
    if (!comm.starts_with("WebKitWebProces")) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == ::getpid()) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

constexpr const char* kReloadPage = R"JS(
const b = window.__kestovane;
const echoed = await b.invoke('echo', { text: 'back' });
await b.invoke('report', { key: 'loaded', value: echoed });
)JS";

// A killed web process: the page loads again in a new one and answers the bridge; with a limit
// of one reload the second kill leaves the window as it is. The window's handler hears each
// load of its page.
TEST(GtkBridge, AKilledWebProcessReloadsThePageUpToItsLimit) {
  gtk_test::display();
  World world(kReloadPage);
  std::atomic<int> loads{0};
  world.setup = [&loads](App& app) -> Result {
    app.window("main")->on_event([&loads](WindowEvent& event) {
      if (std::holds_alternative<WindowEvent::PageLoaded>(event.kind)) ++loads;
    });
    return {};
  };
  kestovane_base::log::CaptureForTests log;
  auto built = world.build([](gtk::Options& o) { o.web_process_reloads = 1; });
  ASSERT_TRUE(built) << built.error();
  gtk_test::run_scenario(**built, [&](AppHandle) {
    auto kill_web_processes = [] {
      std::vector<pid_t> pids;
      EXPECT_TRUE(eventually([&] {
        pids = web_processes();
        return !pids.empty();
      }));
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
    };
    auto first = world.mail.wait("loaded");
    ASSERT_TRUE(first) << "the page never reported";
    EXPECT_EQ((*first)["text"], "back");
    EXPECT_TRUE(eventually([&] { return loads == 1; }));

    kill_web_processes();
    auto again = world.mail.wait("loaded", 2);
    ASSERT_TRUE(again) << "the page did not come back";
    EXPECT_EQ((*again)["text"], "back");
    EXPECT_TRUE(eventually([&] { return loads == 2; }));
    EXPECT_TRUE(log.contains(kestovane_base::log::Level::warn, "kestovane_desktop",
                             "window main: web process crashed; reloading the page"));

    kill_web_processes();
    EXPECT_TRUE(eventually(
        [&] {
          return log.contains(kestovane_base::log::Level::error, "kestovane_desktop",
                              "window main: web process crashed; not reloading the page again "
                              "after 1 reloads within 60 s");
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(world.mail.count("loaded"), 2u);
    EXPECT_EQ(loads, 2);
  });
}

// Each page says which page it is and which window its commands are answered for, then keeps
// the events it is sent until it is asked for them.
constexpr const char* kTwoWindowPage = R"JS(
const b = window.__kestovane;
const seen = [];
let me = null;
b.listen('kestovane:ping', (p) => seen.push(p));
b.listen('kestovane:tell', async () => { await b.invoke('report', { key: 'seen', value: { me, seen } }); });
me = await b.invoke('echo', { text: location.hash });
await b.invoke('report', { key: 'loaded', value: me });
)JS";

// Reports `first`..`last` (from 1) under `key`, by the window the bridge answered them for.
std::map<std::string, Json> by_window(Mailbox& mail, const std::string& key, std::size_t first,
                                      std::size_t last) {
  std::map<std::string, Json> out;
  for (std::size_t i = first; i <= last; ++i) {
    auto v = mail.wait(key, i, std::chrono::seconds(60));
    if (!v) {
      ADD_FAILURE() << "no report " << i << " under " << key;
      break;
    }
    const Json& me = v->contains("me") ? (*v)["me"] : *v;
    out[me["window"].get<std::string>()] = *v;
  }
  return out;
}

// Sends each window events of its own and both one for all; each page must have seen exactly
// its own and the shared one.
void expect_own_events(AppHandle app, Mailbox& mail) {
  ASSERT_TRUE(app->emit_to("main", "kestovane:ping", "main 1"));
  ASSERT_TRUE(app->emit_to("hud", "kestovane:ping", "hud 1"));
  ASSERT_TRUE(app->emit_to("main", "kestovane:ping", "main 2"));
  ASSERT_TRUE(app->emit_all("kestovane:ping", "all"));
  ASSERT_TRUE(app->emit_to("hud", "kestovane:tell", nullptr));
  ASSERT_TRUE(app->emit_to("main", "kestovane:tell", nullptr));
  auto seen = by_window(mail, "seen", 1, 2);
  EXPECT_EQ(seen["main"]["seen"], (Json{"main 1", "main 2", "all"}));
  EXPECT_EQ(seen["hud"]["seen"], (Json{"hud 1", "all"}));
}

// The HUD's view shares the main view's web process (or, when asked, has its own), and each
// page keeps its own bridge either way: its commands are answered for its window, and it gets
// the events sent to its window only. One case a test process, so that no web process of
// another case is counted.
struct ProcessCase {
  bool shared;
  std::size_t processes;
};
void PrintTo(const ProcessCase& c, std::ostream* os) {
  *os << (c.shared ? "shared" : "one per window") << ", " << c.processes << " web processes";
}
class GtkTwoWindows : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(GtkTwoWindows, EachPageKeepsItsOwnBridge) {
  gtk_test::display();
  const ProcessCase c = GetParam();
  World world(kTwoWindowPage);
  world.with_hud = true;
  auto built = world.build([&](gtk::Options& o) { o.shared_web_process = c.shared; });
  ASSERT_TRUE(built) << built.error();
  gtk_test::run_scenario(**built, [&](AppHandle app) {
    auto loaded = by_window(world.mail, "loaded", 1, 2);
    ASSERT_EQ(loaded.size(), 2u) << "both pages answered for one window";
    EXPECT_EQ(loaded["main"]["text"], "");
    EXPECT_EQ(loaded["hud"]["text"], "#/hud");
    EXPECT_EQ(web_processes().size(), c.processes);
    expect_own_events(app, world.mail);
  });
}

INSTANTIATE_TEST_SUITE_P(WebProcesses, GtkTwoWindows,
                         ::testing::Values(ProcessCase{true, 1}, ProcessCase{false, 2}),
                         [](const auto& info) {
                           return std::string(info.param.shared ? "Shared" : "OnePerWindow");
                         });

// A crash of the shared web process ends both pages: each window reloads its own, and both
// bridges come up again, each for its own window.
TEST(GtkBridge, ACrashOfTheSharedWebProcessReloadsBothPages) {
  gtk_test::display();
  World world(kTwoWindowPage);
  world.with_hud = true;
  kestovane_base::log::CaptureForTests log;
  auto built = world.build();
  ASSERT_TRUE(built) << built.error();
  gtk_test::run_scenario(**built, [&](AppHandle app) {
    ASSERT_EQ(by_window(world.mail, "loaded", 1, 2).size(), 2u);
    std::vector<pid_t> pids;
    ASSERT_TRUE(eventually([&] {
      pids = web_processes();
      return !pids.empty();
    }));
    ASSERT_EQ(pids.size(), 1u);
    const pid_t killed = pids.front();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);

    // The reloaded pages: the same two, again each for its own window, in one new process.
    auto again = by_window(world.mail, "loaded", 3, 4);
    ASSERT_EQ(again.size(), 2u) << "one page came back twice";
    EXPECT_EQ(again["main"]["text"], "");
    EXPECT_EQ(again["hud"]["text"], "#/hud");
    for (const char* label : {"main", "hud"})
      EXPECT_TRUE(log.contains(
          kestovane_base::log::Level::warn, "kestovane_desktop",
          std::string("window ") + label + ": web process crashed; reloading the page"))
          << label;
    EXPECT_TRUE(eventually([&] {
      pids = web_processes();
      return pids.size() == 1 && pids.front() != killed;
    })) << pids.size()
        << " web processes after the reload";
    expect_own_events(app, world.mail);
  });
}

// Each page reports when its document began (its time origin) and when its load event came,
// on the one clock of their shared web process.
constexpr const char* kLoadTimesPage = R"JS(
const b = window.__kestovane;
await new Promise((r) => (document.readyState === 'complete' ? r() : addEventListener('load', r, { once: true })));
const at = performance.timeOrigin + performance.now();
const me = await b.invoke('echo', { text: location.hash });
await b.invoke('report', { key: 'loaded', value: { me, origin: performance.timeOrigin, at } });
)JS";

// What is on screen first gets the web process first: the hidden HUD's page begins only once
// the shown main window's page has loaded, and it still loads without a show.
TEST(GtkBridge, AHiddenWindowsPageLoadsAfterTheShownWindowsPage) {
  gtk_test::display();
  World world(kLoadTimesPage);
  world.with_hud = true;
  auto built = world.build();
  ASSERT_TRUE(built) << built.error();
  gtk_test::run_scenario(**built, [&](AppHandle app) {
    auto loaded = by_window(world.mail, "loaded", 1, 2);
    ASSERT_EQ(loaded.size(), 2u);
    // WebKit gives page times to the millisecond.
    EXPECT_GE(loaded["hud"]["origin"].get<double>() + 2, loaded["main"]["at"].get<double>())
        << "the HUD's page began before the main page had loaded";
    EXPECT_FALSE(*gtk_test::on_main(app, [](App& a) { return a.window("hud")->is_visible(); }));
  });
}

// With none of the windows on screen, each web process gives back what its pages no longer use
// (through WebKit's own memory-pressure routine, which the extension finds in this WebKit), once
// and not before the wait; a window shown again within the wait keeps it. The pages work as
// before afterwards. One case a test process, so that no web process of another case answers.
class GtkMemoryRelease : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(GtkMemoryRelease, WithNoWindowOnScreenEachWebProcessReleasesItsPagesMemory) {
  gtk_test::display();
  const ProcessCase c = GetParam();
  World world(kTwoWindowPage);
  world.with_hud = true;
  kestovane_base::log::CaptureForTests log(kestovane_base::log::Filter::everything());
  auto built = world.build([&](gtk::Options& o) {
    o.shared_web_process = c.shared;
    o.release_memory_after = std::chrono::milliseconds(100);
    o.web_extensions_dir = KESTOVANE_WEB_EXTENSION_BUILD_DIR;
  });
  ASSERT_TRUE(built) << built.error();
  const auto released = [&] {
    std::size_t n = 0;
    for (const auto& r : log.records())
      if (r.message.starts_with("web process released memory (memory-pressure routine)")) ++n;
    return n;
  };
  gtk_test::run_scenario(**built, [&](AppHandle app) {
    ASSERT_EQ(by_window(world.mail, "loaded", 1, 2).size(), 2u);
    EXPECT_FALSE(log.contains(kestovane_base::log::Level::warn, "kestovane_desktop",
                              "no web process extension"));
    // Hidden and shown again before the wait is over: nothing is released.
    ASSERT_TRUE(gtk_test::on_main(app, [](App& a) {
      return a.window("main")->hide().has_value() && a.window("main")->show().has_value();
    }));
    ASSERT_TRUE(
        gtk_test::on_main(app, [](App& a) { return a.window("main")->hide().has_value(); }));
    EXPECT_TRUE(eventually([&] { return released() >= c.processes; }, std::chrono::seconds(30)))
        << released() << " of " << c.processes << " web processes released their memory";
    ASSERT_TRUE(
        gtk_test::on_main(app, [](App& a) { return a.window("main")->show().has_value(); }));
    expect_own_events(app, world.mail);
    EXPECT_EQ(released(), c.processes);
  });
}

INSTANTIATE_TEST_SUITE_P(WebProcesses, GtkMemoryRelease,
                         ::testing::Values(ProcessCase{true, 1}, ProcessCase{false, 2}),
                         [](const auto& info) {
                           return std::string(info.param.shared ? "Shared" : "OnePerWindow");
                         });

// Without its extension the shell says so once, and hiding every window releases nothing and
// breaks nothing.
TEST(GtkBridge, WithoutTheWebExtensionHidingTheWindowsKeepsThePagesWorking) {
  gtk_test::display();
  World world(kTwoWindowPage);
  world.with_hud = true;
  kestovane_base::log::CaptureForTests log(kestovane_base::log::Filter::everything());
  auto built = world.build([&](gtk::Options& o) {
    o.release_memory_after = std::chrono::milliseconds(0);
    o.web_extensions_dir = world.dir.path() / "no-extension-here";
  });
  ASSERT_TRUE(built) << built.error();
  gtk_test::run_scenario(**built, [&](AppHandle app) {
    ASSERT_EQ(by_window(world.mail, "loaded", 1, 2).size(), 2u);
    EXPECT_TRUE(log.contains(kestovane_base::log::Level::warn, "kestovane_desktop",
                             "no web process extension in "));
    ASSERT_TRUE(
        gtk_test::on_main(app, [](App& a) { return a.window("main")->hide().has_value(); }));
    ASSERT_TRUE(
        gtk_test::on_main(app, [](App& a) { return a.window("main")->show().has_value(); }));
    expect_own_events(app, world.mail);
    EXPECT_FALSE(log.contains(kestovane_base::log::Level::debug, "kestovane_desktop",
                              "web process released memory"));
  });
}

}  // namespace
}  // namespace kestovane_desktop
