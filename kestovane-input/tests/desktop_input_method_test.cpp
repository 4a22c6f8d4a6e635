// Delivery in the typing modes into GTK 3 windows whose input method composes: fcitx5 with
// pinyin and IBus with libpinyin on the test's own Xvfb; fcitx5 on a headless sway (as its
// Wayland input method for native windows, through its GTK module for XWayland ones) and on a
// headless kwin (through its GTK module, and as kwin's own input method); IBus on a headless
// mutter through the real RemoteDesktop portal; each switched to pinyin through its own
// interface. The text arrives exactly, no composition is left open, and the input method is
// still in pinyin afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kestovane_input/lib.hpp"
#include "kestovane_input/macro_exec.hpp"
#include "kestovane_platform/clipboard.hpp"
#include "kestovane_platform/input_method.hpp"
#include "kestovane_platform/input_method/input_method_test.hpp"
#include "kestovane_platform/input_route.hpp"
#include "kestovane_platform/wayland/mutter_test.hpp"
#include "kestovane_platform/wayland/portal_stack_test.hpp"
#include "kestovane_platform/wayland/wayland_input.hpp"
#include "kestovane_platform/wayland/wayland_test.hpp"
#include "kestovane_platform/x11/x11_test.hpp"

namespace im = kestovane_platform::input_method;
namespace imt = kestovane_platform::input_method_test;
namespace cb = kestovane_platform::clipboard;
namespace wl = kestovane_platform::wayland;
namespace wlt = kestovane_platform::wayland_test;
using kestovane_input::Desktop;
using kestovane_input::InjectionMode;
using kestovane_input::InjectionOutcome;
using kestovane_platform::mutter_test::HeadlessMutter;
using kestovane_platform::portal_stack_test::RealPortal;
namespace route = kestovane_platform::input_route;

namespace {

const std::string kPinyinDictations[] = {"hello world 123", "打开 GitHub 页面", "hello world"};
const InjectionMode kTypingModes[] = {InjectionMode::NativeIme, InjectionMode::AutoPasteRestore};

void pause_for(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

// The client's route on a Wayland desktop with the data-control clipboard (`protocol`'s
// keyboard), asking `session`'s fcitx5; and another program's view of that clipboard.
void open_wayland_route(wl::WaylandKeyboard::Protocol protocol, const std::string& display,
                        const imt::InputMethodSession& session, Desktop& desktop,
                        std::shared_ptr<wl::DataControlClipboard>& other) {
  auto keyboard = wl::WaylandKeyboard::open(protocol, display);
  ASSERT_TRUE(keyboard) << keyboard.error();
  auto clipboard = wl::DataControlClipboard::open(display);
  ASSERT_TRUE(clipboard) << clipboard.error();
  auto others = wl::DataControlClipboard::open(display);
  ASSERT_TRUE(others) << others.error();
  other = *others;
  desktop = Desktop{*keyboard,
                    *clipboard,
                    std::make_shared<kestovane_platform::launcher::FakeLauncher>(),
                    pause_for,
                    {},
                    std::make_shared<im::DbusInputMethod>(
                        im::DbusInputMethod::Options{.session_bus = session.bus_address()})};
}

// What the cases below need of a desktop: its input method, the client's route there (asking the
// input method), another program's view of the clipboard, and a new target window in pinyin.
struct ComposingRig {
  imt::InputMethodSession& session;
  const Desktop& desktop;
  cb::Clipboard& other;
  std::function<imt::ImeTargetWindow&()> composing_window;

  std::string pinyin() const {
    return session.framework() == imt::Framework::fcitx5 ? "pinyin" : "libpinyin";
  }
};

void every_typing_mode_arrives_exactly(const ComposingRig& rig) {
  for (InjectionMode mode : kTypingModes) {
    for (const std::string& text : kPinyinDictations) {
      SCOPED_TRACE(std::string(kestovane_input::injection_mode_display_name(mode)) + " \"" + text +
                   "\"");
      ASSERT_TRUE(rig.other.set_text("earlier 内容"));
      imt::ImeTargetWindow& target = rig.composing_window();
      auto outcome = kestovane_input::inject_text(text, mode, rig.desktop);
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(*outcome, (InjectionOutcome{std::nullopt, true, false}));
      EXPECT_EQ(target.wait_for(text), text);
      EXPECT_EQ(target.preedit(), "");
      auto engine = rig.session.engine();
      ASSERT_TRUE(engine) << engine.error();
      EXPECT_EQ(*engine, rig.pinyin());
      auto held = rig.other.get_text();
      ASSERT_TRUE(held) << held.error();
      EXPECT_EQ(*held, std::optional<std::string>("earlier 内容"));
    }
  }
}

// The rig's own check: without asking the input method, typed Latin letters go into the
// composition, so the cases above show the input method at work and not a bypass of it.
void typed_keys_compose_without_the_guard(const ComposingRig& rig) {
  imt::ImeTargetWindow& target = rig.composing_window();
  Desktop unguarded = rig.desktop;
  unguarded.input_method = nullptr;
  auto outcome = kestovane_input::inject_text("ni hao", InjectionMode::NativeIme, unguarded);
  ASSERT_TRUE(outcome) << outcome.error().display();
  std::string text;
  std::string preedit;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    text = target.text();
    preedit = target.preedit();
    if (!text.empty() || !preedit.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(text.empty() && preedit.empty()) << "nothing arrived";
  EXPECT_NE(text, "ni hao") << "the input method let the letters through: not composing";
}

// A composition the user left open when the dictation came: fcitx5 takes the paste beside it;
// libpinyin takes the paste chord into it, so the paste is never read. Either the dictation
// arrived exactly and the outcome says so, or the outcome says it did not and the dictation is on
// the clipboard; the user's composition is left as it was.
void a_composition_left_open_is_never_delivered_falsely(const ComposingRig& rig) {
  imt::ImeTargetWindow& target = rig.composing_window();
  Desktop unguarded = rig.desktop;
  unguarded.input_method = nullptr;
  ASSERT_TRUE(kestovane_input::inject_text("ni", InjectionMode::NativeIme, unguarded));
  // Both letters in: the composition has stopped changing (each key reaches the input method
  // on its own).
  std::string before;
  std::string seen;
  auto since = std::chrono::steady_clock::now();
  const auto deadline = since + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string now = target.preedit();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (!now.empty() && now != "n" &&
               std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300)) {
      before = now;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(before.empty()) << "no composition opened";
  const std::string text = "hello world";
  auto outcome = kestovane_input::inject_text(text, InjectionMode::AutoPasteRestore, rig.desktop);
  ASSERT_TRUE(outcome) << outcome.error().display();
  if (outcome->pasted) {
    EXPECT_EQ(target.wait_for(text), text);
  } else {
    EXPECT_TRUE(outcome->clipboard);
    EXPECT_EQ(target.text(), "");
    auto held = rig.other.get_text();
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(*held, std::optional<std::string>(text));
  }
  EXPECT_EQ(target.preedit(), before);
  auto engine = rig.session.engine();
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(*engine, rig.pinyin());
}

// A macro's steps while the input method composes: text (pasted around it), Ctrl+A, and a
// character that replaces the selection. The combination arrives as one, not as its letter.
void a_macros_key_combination_arrives(const ComposingRig& rig) {
  namespace mx = kestovane_input::macro_exec;
  imt::ImeTargetWindow& target = rig.composing_window();
  const std::vector<mx::MacroStep> steps{
      mx::TypeText{"删除 me"}, mx::KeyCombo{{mx::KeyModifier::Ctrl}, "a"}, mx::TypeText{"新"}};
  auto ran = mx::execute_macro_steps(steps, rig.desktop, {});
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(target.wait_for("新"), "新");
  EXPECT_EQ(target.preedit(), "");
}

// One X server and one input method for the suite; a window of its own for every case (a new
// input context, switched to pinyin for it).
template <imt::Framework F>
class X11InputMethodDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!imt::InputMethodSession::installed(F)) return;
    auto server = kestovane_platform::x11_test::XvfbServer::start();
    if (!server) {
      setup_error_ = server.error();
      return;
    }
    server_ = std::make_unique<kestovane_platform::x11_test::XvfbServer>(std::move(*server));
    auto session =
        imt::InputMethodSession::start({.framework = F, .x_display = server_->display()});
    if (!session) {
      setup_error_ = session.error();
      return;
    }
    session_ = std::move(*session);
  }
  static void TearDownTestSuite() {
    session_.reset();
    server_.reset();
  }
  void SetUp() override {
    if (!imt::InputMethodSession::installed(F))
      GTEST_SKIP() << imt::name_of(F) << " with pinyin is not installed";
    ASSERT_TRUE(session_) << setup_error_;
    const std::string& display = server_->display();
    input_method_ = std::make_shared<im::DbusInputMethod>(im::DbusInputMethod::Options{
        .session_bus = session_->bus_address(),
        .ibus_address = F == imt::Framework::ibus
                            ? std::optional<std::string>(session_->ibus_address())
                            : std::nullopt});
    other_ = std::make_shared<cb::X11Clipboard>(display);
    desktop_ = Desktop{std::make_shared<kestovane_platform::keyboard::XTestKeyboard>(display),
                       std::make_shared<cb::X11Clipboard>(display),
                       std::make_shared<kestovane_platform::launcher::FakeLauncher>(),
                       pause_for,
                       {},
                       input_method_};
  }
  void TearDown() override {
    desktop_ = {};
    window_.reset();
  }

  // A new target in pinyin.
  imt::ImeTargetWindow& composing_window() {
    window_.reset();
    auto window = imt::ImeTargetWindow::start(*session_, KESTOVANE_TARGET_WINDOW,
                                              "target-" + std::to_string(++count_));
    if (!window) throw std::runtime_error(window.error());
    window_ = std::move(*window);
    auto switched = session_->switch_to_composing("dbus", [this] { window_->refocus(); });
    if (!switched) throw std::runtime_error(switched.error());
    return *window_;
  }

  ComposingRig rig() {
    return {*session_, desktop_, *other_,
            [this]() -> imt::ImeTargetWindow& { return composing_window(); }};
  }

  static inline std::unique_ptr<kestovane_platform::x11_test::XvfbServer> server_;
  static inline std::unique_ptr<imt::InputMethodSession> session_;
  static inline std::string setup_error_;
  std::shared_ptr<im::DbusInputMethod> input_method_;
  std::shared_ptr<cb::X11Clipboard> other_;  // another program's view of the clipboard
  std::unique_ptr<imt::ImeTargetWindow> window_;
  int count_ = 0;
  Desktop desktop_;
};

using Fcitx5X11Desktop = X11InputMethodDesktop<imt::Framework::fcitx5>;
using IbusX11Desktop = X11InputMethodDesktop<imt::Framework::ibus>;

// fcitx5 on a headless sway: the Wayland input method of native GTK 3 windows (GTK's Wayland
// module, text-input, or fcitx5's own module), and through its GTK module the input method of
// X11 windows on sway's XWayland. The route is sway's virtual keyboard and data-control
// clipboard for both.
class Fcitx5SwayDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!imt::InputMethodSession::installed(imt::Framework::fcitx5)) return;
    auto server = wlt::SwayServer::start();
    if (!server) {
      setup_error_ = server.error();
      return;
    }
    sway_ = std::make_unique<wlt::SwayServer>(std::move(*server));
    const auto& desktop = sway_->desktop();
    auto session = imt::InputMethodSession::start({.framework = imt::Framework::fcitx5,
                                                   .x_display = desktop.x_display,
                                                   .xauthority = desktop.xauthority,
                                                   .wayland_display = desktop.wayland_display,
                                                   .runtime_dir = desktop.runtime_dir});
    if (!session) {
      setup_error_ = session.error();
      return;
    }
    session_ = std::move(*session);
  }
  static void TearDownTestSuite() {
    session_.reset();
    sway_.reset();
  }
  void SetUp() override {
    if (!imt::InputMethodSession::installed(imt::Framework::fcitx5))
      GTEST_SKIP() << "fcitx5 with pinyin is not installed";
    ASSERT_TRUE(session_) << setup_error_;
    open_wayland_route(wl::WaylandKeyboard::Protocol::VirtualKeyboard,
                       sway_->desktop().wayland_display, *session_, desktop_, other_);
  }
  void TearDown() override {
    desktop_ = {};
    window_.reset();
    other_.reset();
  }

  // A new target in pinyin: a native window typing through `im_module` ("wayland": GTK's, over
  // the compositor's text-input; "fcitx": fcitx5's, over D-Bus), or an XWayland window typing
  // through fcitx5's module.
  imt::ImeTargetWindow& composing_window(imt::ImeTargetWindow::Backend backend,
                                         const std::string& im_module) {
    window_.reset();
    auto window =
        imt::ImeTargetWindow::start(*session_, KESTOVANE_TARGET_WINDOW,
                                    "target-" + std::to_string(++count_), backend, im_module);
    if (!window) throw std::runtime_error(window.error());
    window_ = std::move(*window);
    auto switched = session_->switch_to_composing(im_module == "wayland" ? "wayland_v2" : "dbus",
                                                  [this] { window_->refocus(); });
    if (!switched) throw std::runtime_error(switched.error());
    return *window_;
  }

  ComposingRig rig(imt::ImeTargetWindow::Backend backend, std::string im_module) {
    return {*session_, desktop_, *other_, [this, backend, im_module]() -> imt::ImeTargetWindow& {
              return composing_window(backend, im_module);
            }};
  }
  ComposingRig native_rig(std::string im_module) {
    return rig(imt::ImeTargetWindow::Backend::wayland, std::move(im_module));
  }
  ComposingRig xwayland_rig() { return rig(imt::ImeTargetWindow::Backend::x11, "fcitx"); }

  static inline std::unique_ptr<wlt::SwayServer> sway_;
  static inline std::unique_ptr<imt::InputMethodSession> session_;
  static inline std::string setup_error_;
  std::shared_ptr<wl::DataControlClipboard> other_;
  std::unique_ptr<imt::ImeTargetWindow> window_;
  int count_ = 0;
  Desktop desktop_;
};

// fcitx5 on a headless kwin: as KDE users with GTK applications commonly run it, native GTK 3
// windows typing through fcitx5's GTK module over D-Bus; or as kwin's own Wayland input method
// (`AsKwinsInputMethod`: kwin starts it, offers it zwp_input_method_v1 alone, and the windows
// type through GTK's Wayland module, text-input). The route is KDE's fake input and kwin's
// data-control clipboard.
template <bool AsKwinsInputMethod>
class KwinInputMethodDesktop : public ::testing::Test {
 protected:
  static bool installed() {
    std::error_code ec;
    return imt::InputMethodSession::installed(imt::Framework::fcitx5) &&
           std::filesystem::exists("/usr/bin/kwin_wayland", ec);
  }
  static void SetUpTestSuite() {
    if (!installed()) return;
    auto session = imt::InputMethodSession::start(
        {.framework = imt::Framework::fcitx5, .started_by_compositor = AsKwinsInputMethod});
    if (!session) {
      setup_error_ = session.error();
      return;
    }
    auto server = wlt::KwinServer::start(
        {.fake_input_for = {std::filesystem::read_symlink("/proc/self/exe")},
         .input_method = AsKwinsInputMethod
                             ? std::optional<std::filesystem::path>((*session)->launcher())
                             : std::nullopt});
    if (!server) {
      setup_error_ = server.error();
      return;
    }
    kwin_ = std::make_unique<wlt::KwinServer>(std::move(*server));
    if (AsKwinsInputMethod) {
      if (auto up = (*session)->wait_until_up(); !up) {
        setup_error_ = "started by kwin: " + up.error();
        return;
      }
    }
    session_ = std::move(*session);
  }
  static void TearDownTestSuite() {
    kwin_.reset();  // and the input method it started
    session_.reset();
  }
  void SetUp() override {
    if (!installed()) GTEST_SKIP() << "kwin_wayland or fcitx5 with pinyin is not installed";
    ASSERT_TRUE(session_) << setup_error_;
    open_wayland_route(wl::WaylandKeyboard::Protocol::FakeInput, kwin_->desktop().wayland_display,
                       *session_, desktop_, other_);
  }
  void TearDown() override {
    desktop_ = {};
    window_.reset();
    other_.reset();
  }

  imt::ImeTargetWindow& composing_window() {
    window_.reset();
    const wlt::Desktop& kwin = kwin_->desktop();
    auto window = imt::ImeTargetWindow::start(
        *session_, KESTOVANE_TARGET_WINDOW, "target-" + std::to_string(++count_),
        imt::ImeTargetWindow::Backend::wayland, AsKwinsInputMethod ? "wayland" : "fcitx",
        {{"WAYLAND_DISPLAY", kwin.wayland_display},
         {"XDG_RUNTIME_DIR", kwin.runtime_dir.string()}});
    if (!window) throw std::runtime_error(window.error());
    window_ = std::move(*window);
    auto switched = session_->switch_to_composing(AsKwinsInputMethod ? "wayland" : "dbus",
                                                  [this] { window_->refocus(); });
    if (!switched) throw std::runtime_error(switched.error());
    return *window_;
  }

  ComposingRig rig() {
    return {*session_, desktop_, *other_,
            [this]() -> imt::ImeTargetWindow& { return composing_window(); }};
  }

  static inline std::unique_ptr<wlt::KwinServer> kwin_;
  static inline std::unique_ptr<imt::InputMethodSession> session_;
  static inline std::string setup_error_;
  std::shared_ptr<wl::DataControlClipboard> other_;
  std::unique_ptr<imt::ImeTargetWindow> window_;
  int count_ = 0;
  Desktop desktop_;
};

using Fcitx5KwinDesktop = KwinInputMethodDesktop<false>;
using Fcitx5KwinInputMethodDesktop = KwinInputMethodDesktop<true>;

// GNOME as most users run it: a headless mutter with the real RemoteDesktop portal
// (xdg-desktop-portal and xdg-desktop-portal-gnome), the route the client chooses there, and
// IBus in libpinyin, which GTK windows reach through IBus's own module and bus (mutter needs no
// input-method protocol for that). The client finds IBus as it does in such a session, from
// the address file named after the Wayland display. Targets: a native Wayland window and an
// XWayland one, each with GTK_IM_MODULE=ibus. One desktop, portal and IBus for the suite; the
// consent dialog is answered once, at the suite's first delivery.
class IbusMutterDesktop : public ::testing::Test {
 protected:
  // What this machine lacks of the rig, by program; empty when it has everything.
  static std::string missing() {
    std::string out;
    for (const char* program :
         {"/usr/bin/mutter", "/usr/bin/Xwayland", "/usr/libexec/xdg-desktop-portal",
          "/usr/libexec/xdg-desktop-portal-gnome"}) {
      std::error_code ec;
      if (!std::filesystem::exists(program, ec))
        out += std::string(out.empty() ? "" : ", ") + program;
    }
    if (!imt::InputMethodSession::installed(imt::Framework::ibus))
      out += std::string(out.empty() ? "" : ", ") +
             "IBus with libpinyin (ibus-daemon, ibus-engine-libpinyin)";
    return out;
  }

  static void SetUpTestSuite() {
    if (!missing().empty()) return;
    if (auto started = start_rig(); !started) setup_error_ = started.error();
  }

  static std::expected<void, std::string> start_rig() {
    auto desktop = HeadlessMutter::start();
    if (!desktop) return std::unexpected(desktop.error());
    desktop_ = std::move(*desktop);
    auto session =
        imt::InputMethodSession::start({.framework = imt::Framework::ibus,
                                        .x_display = desktop_->x_display(),
                                        .xauthority = std::filesystem::path(desktop_->xauthority()),
                                        .wayland_display = desktop_->wayland_display(),
                                        .runtime_dir = desktop_->runtime_dir()});
    if (!session) return std::unexpected(session.error());
    session_ = std::move(*session);
    // The client runs in this session: the desktop's display and bus, the user's folders (where
    // IBus wrote its address).
    auto env = session_->client_env();
    for (const auto& [name, value] : desktop_->client_env()) env[name] = value;
    for (const char* name : {"GTK_IM_MODULE", "QT_IM_MODULE", "XMODIFIERS"}) env.erase(name);
    env["XDG_CURRENT_DESKTOP"] = "GNOME";
    for (const auto& [name, value] : env) {
      const char* before = std::getenv(name.c_str());
      saved_env_[name] = before ? std::optional<std::string>(before) : std::nullopt;
      set_env(name, value);
    }
    RealPortal::Options options;
    options.dialog_shown = [] {
      std::lock_guard lock(shown_mutex_);
      return shown_window_ && !shown_window_->focused();
    };
    auto portal = RealPortal::start(*desktop_, std::move(options));
    if (!portal) return std::unexpected(portal.error());
    portal_ = std::move(*portal);
    auto chosen = route::reselect();
    if (!chosen || chosen->name != "RemoteDesktop portal")
      return std::unexpected("the route chosen is not the RemoteDesktop portal");
    return {};
  }

  static void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  static void TearDownTestSuite() {
    // Out of the session: the process-wide route lets its keyboard and clipboard go while the
    // desktop is still there to close them.
    for (const auto& [name, value] : saved_env_) set_env(name, value);
    saved_env_.clear();
    route::reselect();
    portal_.reset();
    session_.reset();
    desktop_.reset();
  }

  void SetUp() override {
    if (auto lacking = missing(); !lacking.empty()) GTEST_SKIP() << "not installed: " << lacking;
    ASSERT_TRUE(portal_) << setup_error_;
    other_ = std::make_unique<cb::X11Clipboard>(desktop_->x_display());
    desktop_now_ = Desktop::current();
  }
  void TearDown() override {
    {
      std::lock_guard lock(shown_mutex_);
      shown_window_ = nullptr;
    }
    window_.reset();
    desktop_now_ = {};
    other_.reset();
  }

  // A new target in pinyin: native Wayland or XWayland.
  imt::ImeTargetWindow& composing_window(bool native) {
    {
      std::lock_guard lock(shown_mutex_);
      shown_window_ = nullptr;
      window_.reset();
    }
    auto window = imt::ImeTargetWindow::start(
        *session_, KESTOVANE_TARGET_WINDOW, "target-" + std::to_string(++count_),
        native ? imt::ImeTargetWindow::Backend::wayland : imt::ImeTargetWindow::Backend::x11,
        "ibus");
    if (!window) throw std::runtime_error(window.error());
    {
      std::lock_guard lock(shown_mutex_);
      window_ = std::move(*window);
      shown_window_ = window_.get();
    }
    auto switched = session_->switch_to_composing();
    if (!switched) throw std::runtime_error(switched.error());
    return *window_;
  }

  // The cases' bodies for the native window, then the XWayland one.
  void for_each_target(void (*body)(const ComposingRig&)) {
    for (bool native : {true, false}) {
      SCOPED_TRACE(native ? "native Wayland window" : "XWayland window");
      body(ComposingRig{
          *session_, desktop_now_, *other_,
          [this, native]() -> imt::ImeTargetWindow& { return composing_window(native); }});
      if (HasFatalFailure()) return;
    }
  }

  static inline std::unique_ptr<HeadlessMutter> desktop_;
  static inline std::unique_ptr<imt::InputMethodSession> session_;
  static inline std::unique_ptr<RealPortal> portal_;
  static inline std::string setup_error_;
  static inline std::map<std::string, std::optional<std::string>> saved_env_;
  static inline std::mutex shown_mutex_;
  static inline imt::ImeTargetWindow* shown_window_ = nullptr;  // the dialog's user sees it
  std::unique_ptr<cb::X11Clipboard> other_;  // XWayland's CLIPBOARD, shared with Wayland
  std::unique_ptr<imt::ImeTargetWindow> window_;
  int count_ = 0;
  Desktop desktop_now_;
};

}  // namespace

TEST_F(Fcitx5X11Desktop, EveryTypingModeArrivesExactlyInPinyin) {
  every_typing_mode_arrives_exactly(rig());
}

TEST_F(Fcitx5X11Desktop, TypedKeysComposeWithoutAskingTheInputMethod) {
  typed_keys_compose_without_the_guard(rig());
}

TEST_F(Fcitx5X11Desktop, ACompositionLeftOpenIsNeverDeliveredFalsely) {
  a_composition_left_open_is_never_delivered_falsely(rig());
}

TEST_F(IbusX11Desktop, ACompositionLeftOpenIsNeverDeliveredFalsely) {
  a_composition_left_open_is_never_delivered_falsely(rig());
}

TEST_F(IbusX11Desktop, EveryTypingModeArrivesExactlyInPinyin) {
  every_typing_mode_arrives_exactly(rig());
}

TEST_F(IbusX11Desktop, TypedKeysComposeWithoutAskingTheInputMethod) {
  typed_keys_compose_without_the_guard(rig());
}

// Native windows, through GTK's Wayland module and through fcitx5's own.
TEST_F(Fcitx5SwayDesktop, EveryTypingModeArrivesExactlyInPinyin) {
  for (const std::string im_module : {"wayland", "fcitx"}) {
    SCOPED_TRACE(im_module);
    typed_keys_compose_without_the_guard(native_rig(im_module));
    every_typing_mode_arrives_exactly(native_rig(im_module));
  }
}

TEST_F(Fcitx5SwayDesktop, ACompositionLeftOpenIsNeverDeliveredFalsely) {
  for (const std::string im_module : {"wayland", "fcitx"}) {
    SCOPED_TRACE(im_module);
    a_composition_left_open_is_never_delivered_falsely(native_rig(im_module));
  }
}

TEST_F(Fcitx5SwayDesktop, EveryTypingModeArrivesExactlyInPinyinInXWayland) {
  every_typing_mode_arrives_exactly(xwayland_rig());
}

TEST_F(Fcitx5SwayDesktop, TypedKeysComposeInXWaylandWithoutAskingTheInputMethod) {
  typed_keys_compose_without_the_guard(xwayland_rig());
}

TEST_F(Fcitx5SwayDesktop, ACompositionLeftOpenInXWaylandIsNeverDeliveredFalsely) {
  a_composition_left_open_is_never_delivered_falsely(xwayland_rig());
}

TEST_F(Fcitx5KwinDesktop, EveryTypingModeArrivesExactlyInPinyin) {
  every_typing_mode_arrives_exactly(rig());
}

TEST_F(Fcitx5KwinDesktop, TypedKeysComposeWithoutAskingTheInputMethod) {
  typed_keys_compose_without_the_guard(rig());
}

TEST_F(Fcitx5KwinDesktop, ACompositionLeftOpenIsNeverDeliveredFalsely) {
  a_composition_left_open_is_never_delivered_falsely(rig());
}

TEST_F(Fcitx5KwinInputMethodDesktop, EveryTypingModeArrivesExactlyInPinyin) {
  every_typing_mode_arrives_exactly(rig());
}

TEST_F(Fcitx5KwinInputMethodDesktop, TypedKeysComposeWithoutAskingTheInputMethod) {
  typed_keys_compose_without_the_guard(rig());
}

TEST_F(Fcitx5KwinInputMethodDesktop, ACompositionLeftOpenIsNeverDeliveredFalsely) {
  a_composition_left_open_is_never_delivered_falsely(rig());
}

TEST_F(Fcitx5KwinDesktop, AMacrosKeyCombinationArrives) {
  a_macros_key_combination_arrives(rig());
}

// The combination's modifiers stay down a moment after its key: kwin sends the window the
// modifier state ahead of the keys its input method gives back.
TEST_F(Fcitx5KwinInputMethodDesktop, AMacrosKeyCombinationArrives) {
  a_macros_key_combination_arrives(rig());
}

TEST_F(IbusMutterDesktop, EveryTypingModeArrivesExactlyInPinyin) {
  for_each_target(every_typing_mode_arrives_exactly);
}

TEST_F(IbusMutterDesktop, TypedKeysComposeWithoutAskingTheInputMethod) {
  for_each_target(typed_keys_compose_without_the_guard);
}

TEST_F(IbusMutterDesktop, ACompositionLeftOpenIsNeverDeliveredFalsely) {
  for_each_target(a_composition_left_open_is_never_delivered_falsely);
}
