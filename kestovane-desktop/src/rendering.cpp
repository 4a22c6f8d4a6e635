// The renderer choice of the web views: the facts of this machine and display, and the rule.
#include <fcntl.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "kestovane_desktop/gtk.hpp"

namespace kestovane_desktop::gtk {

// The first rule that matches wins, so a user setting outranks the hardware facts: with one set,
// the result is true even where no render node can be opened. DRI3 counts only on X11.
RenderChoice choose_rendering(const RenderFacts& facts) {
  if (!facts.user_setting.empty())
    return {true, facts.user_setting + " is set: WebKit's renderer as the environment asks"};
  if (!facts.render_node)
    return {false, "no usable GPU render node: drawing without hardware acceleration"};
  if (facts.x11 && !facts.x11_dri3)
    return {false,
            "the X server offers no DRI3 (GPU buffers cannot reach the screen): drawing "
            "without hardware acceleration"};
  return {true, "GPU render node " + *facts.render_node + ": hardware-accelerated"};
}

namespace {

// A variable that is set but empty still counts, as the result is then "NAME=" and not an empty
// string. If both are set, the first in the list is reported.
std::string first_user_setting() {
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"})
    if (const char* v = std::getenv(name); v != nullptr) return std::string(name) + "=" + v;
  return {};
}

std::optional<std::string> usable_render_node() {
  std::error_code ec;
  std::vector<std::filesystem::path> nodes;
  // With `ec` given, a missing /dev/dri yields an empty range instead of an exception, and so ends
  // as "no node".
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD")) nodes.push_back(e.path());
  // Directory order is unspecified; sorting makes the choice repeatable, with renderD128 tried
  // before renderD129.
  std::sort(nodes.begin(), nodes.end());
  for (const auto& node : nodes) {
    // Present is not enough: a node the user may not open (no "render" group) is no GPU here.
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    return node.string();
  }
  return std::nullopt;
}

// Copies the value, because the pointer from getenv may not survive a later change of the
// environment. Unset and empty stay distinct, which restore() relies on.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value)
    g_setenv(name, value->c_str(), TRUE);
  else
    g_unsetenv(name);
}

}  // namespace

// Needs no open display, unlike probe_rendering, so it can be asked before GDK starts.
bool gl_unused() {
  return first_user_setting().empty() && !usable_render_node();
}

// The old values are saved before anything is changed. A GDK_GL that the user has set is left
// alone, while the EGL vendor list is replaced whatever it held. The changes last as long as this
// object lives.
GlKeptOut::GlKeptOut(bool x11_display) : active_(x11_display && gl_unused()) {
  if (!active_) return;
  gdk_gl_ = env("GDK_GL");
  egl_vendors_ = env("__EGL_VENDOR_LIBRARY_FILENAMES");
  // GDK's own switch; libglvnd's list of EGL vendors, here none at all.
  if (!gdk_gl_) g_setenv("GDK_GL", "disable", TRUE);
  g_setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null", TRUE);
}

// Goes by the stored flag instead of asking gl_unused() again, so exactly what the constructor did
// is undone; variables that were unset before are removed, not left empty.
GlKeptOut::~GlKeptOut() {
  if (!active_) return;
  restore("GDK_GL", gdk_gl_);
  restore("__EGL_VENDOR_LIBRARY_FILENAMES", egl_vendors_);
}

RenderFacts probe_rendering() {
  RenderFacts facts;
  facts.user_setting = first_user_setting();
  facts.render_node = usable_render_node();
  GdkDisplay* display = gdk_display_get_default();
  // GDK_DISPLAY_XDISPLAY is valid only for an X11 display, so the type is checked first; without a
  // default display the X11 facts keep their initial values.
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    facts.x11 = true;
    int opcode = 0, event = 0, error = 0;
    facts.x11_dri3 =
        XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "DRI3", &opcode, &event, &error) != 0;
  }
  return facts;
}

}  // namespace kestovane_desktop::gtk
