// The web views' renderer choice: the rule, and what it does to a real view under Xvfb.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gtk_harness.hpp"
#include "kestovane_base/test_support.hpp"

namespace kestovane_desktop {
namespace {

using gtk::RenderFacts;
using gtk_test::Mailbox;
using kestovane_base::test_support::TempDir;

TEST(GtkRenderChoice, HardwareOnlyWithAGpuTheDisplayCanUse) {
  struct Case {
    const char* name;
    RenderFacts facts;
    bool hardware;
    const char* reason_part;
  };
  const Case cases[] = {
      {"no render node", {"", std::nullopt, true, true}, false, "no usable GPU render node"},
      {"Xvfb or VNC on a GPU machine", {"", "/dev/dri/renderD128", true, false}, false, "DRI3"},
      {"X server with DRI3", {"", "/dev/dri/renderD128", true, true}, true, "renderD128"},
      {"Wayland with a GPU", {"", "/dev/dri/renderD129", false, false}, true, "renderD129"},
      {"the user's setting wins over a missing GPU",
       {"WEBKIT_DISABLE_DMABUF_RENDERER=1", std::nullopt, true, false},
       true,
       "WEBKIT_DISABLE_DMABUF_RENDERER=1"},
      {"an empty setting is still the user's",
       {"WEBKIT_DISABLE_COMPOSITING_MODE=", std::nullopt, true, false},
       true,
       "WEBKIT_DISABLE_COMPOSITING_MODE="},
  };
  for (const Case& c : cases) {
    const auto choice = gtk::choose_rendering(c.facts);
    EXPECT_EQ(choice.hardware, c.hardware) << c.name;
    EXPECT_NE(choice.reason.find(c.reason_part), std::string::npos)
        << c.name << ": " << choice.reason;
  }
}

// Without a GPU and on an X display, GL is kept out only while the guard lives, and a GDK_GL
// the user set stays.
TEST(GtkRenderChoice, GlKeptOutOnlyWhileTheGuardLivesAndOnlyWithoutAGpu) {
  const auto value = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "(unset)";
  };
  for (const char* user_gdk_gl : {static_cast<const char*>(nullptr), "always"}) {
    if (user_gdk_gl != nullptr)
      ::setenv("GDK_GL", user_gdk_gl, 1);
    else
      ::unsetenv("GDK_GL");
    ::unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    const std::string gdk_before = value("GDK_GL");
    {
      {
        const gtk::GlKeptOut on_wayland(false);  // not on a Wayland display
        EXPECT_EQ(value("__EGL_VENDOR_LIBRARY_FILENAMES"), "(unset)");
        EXPECT_EQ(value("GDK_GL"), gdk_before);
      }
      const gtk::GlKeptOut guard(true);
      if (gtk::gl_unused()) {
        EXPECT_EQ(value("__EGL_VENDOR_LIBRARY_FILENAMES"), "/dev/null");
        EXPECT_EQ(value("GDK_GL"), user_gdk_gl != nullptr ? user_gdk_gl : "disable");
      } else {
        EXPECT_EQ(value("__EGL_VENDOR_LIBRARY_FILENAMES"), "(unset)");
        EXPECT_EQ(value("GDK_GL"), gdk_before);
      }
    }
    EXPECT_EQ(value("__EGL_VENDOR_LIBRARY_FILENAMES"), "(unset)");
    EXPECT_EQ(value("GDK_GL"), gdk_before);
  }
  ::unsetenv("GDK_GL");
  // A WebKit renderer variable is the user's say: GL may be wanted, nothing is kept out.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  EXPECT_FALSE(gtk::gl_unused());
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
}

constexpr const char* kRenderPage =
    "<!doctype html><html><head><meta charset='utf-8'>"
    "<script type='module' src='/page.js'></script></head>"
    "<body style='background:#0e0e0f'>paint</body></html>";
constexpr const char* kRenderPageScript =
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.__kestovane.invoke('report', { key: 'painted', value: true })));";

struct RenderWorld {
  TempDir dir{"gtk-rendering"};
  gtk_test::PageFiles pages;
  Mailbox mail;

  RenderWorld() {
    pages.files["index.html"] = kRenderPage;
    pages.files["page.js"] = kRenderPageScript;
  }
  Expected<std::unique_ptr<RunningApp>> build() {
    Context ctx;
    ctx.identity = {"Rendering Test", "0.1.0", "com.kestovane.renderingtest"};
    WindowConfig w;
    w.label = "main";
    w.page = "index.html";
    w.title = "rendering";
    w.width = 320;
    w.height = 200;
    ctx.windows = {w};
    ctx.assets = pages.assets();
    CommandTable t;
    t.now("report", Args<std::string, Json>{{"key", "value"}},
          [this](Invocation, std::string key, Json value) -> CommandResult {
            mail.put(key, std::move(value));
            return Json(nullptr);
          });
    Builder b;
    b.invoke_handler(std::move(t));
    return std::move(b).build(std::move(ctx), gtk::backend(gtk_test::test_options(dir.path())));
  }
};

// Xvfb offers no DRI3, so whatever GPU the machine has, its views draw without hardware
// acceleration (on a machine without one, with GL kept out of this process as the first view
// is made: the page paints all the same); unless the user said otherwise in the environment.
// What WebKit's UI side finds as its first view is made holds for the process, so the two
// cases are two tests, each its own process.
TEST(GtkRenderingOnXvfb, ViewsDrawWithoutAcceleration) {
  gtk_test::display();
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  {
    RenderWorld world;
    auto built = world.build();
    ASSERT_TRUE(built) << built.error();
    const auto facts = gtk::probe_rendering();
    EXPECT_TRUE(facts.x11);
    EXPECT_FALSE(facts.x11_dri3);
    EXPECT_TRUE(facts.user_setting.empty());
    gtk_test::run_scenario(**built, [&](AppHandle app) {
      EXPECT_TRUE(world.mail.wait("painted"));
      auto accelerated =
          gtk_test::on_main(app, [](App& a) { return gtk::hardware_accelerated(a, "main"); });
      ASSERT_TRUE(accelerated) << accelerated.error();
      EXPECT_FALSE(*accelerated);
    });
  }
}

// The user's renderer variable: the policy is WebKit's own (on Xvfb, with the DMA-BUF renderer
// off, WebKit itself turns acceleration off), GL is not kept out, and the page paints.
TEST(GtkRenderingOnXvfb, TheEnvironmentLeavesTheRendererToWebKit) {
  gtk_test::display();
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  {
    EXPECT_FALSE(gtk::gl_unused());
    EXPECT_TRUE(gtk::choose_rendering(gtk::probe_rendering()).hardware);
    RenderWorld world;
    auto built = world.build();
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
    gtk_test::run_scenario(**built, [&](AppHandle) { EXPECT_TRUE(world.mail.wait("painted")); });
  }
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
}

}  // namespace
}  // namespace kestovane_desktop
