// Where the windows open: the rule over the session's facts.
#include <gtest/gtest.h>

#include "kestovane_desktop/gtk.hpp"

namespace kestovane_desktop {
namespace {

using gtk::DisplayFacts;

TEST(DisplayChoice, XWaylandOnlyWhereAPanelNeedsItAndTheCompositorLacksTheLayerShell) {
  struct Case {
    const char* name;
    // Filled by position: the GDK_BACKEND text, whether the session is Wayland, whether the
    // compositor has the layer shell (empty if it could not be asked), whether XWayland is there,
    // and whether a panel window needs placing.
    DisplayFacts facts;
    bool x11;
    const char* reason_part;
  };
  // Only the GNOME row chooses x11. Each other Wayland row differs from it in exactly one fact, so
  // each shows that this fact alone is enough to stay off XWayland.
  const Case cases[] = {
      {"an X11 session", {"", false, std::nullopt, true, true}, false, "X11 session"},
      {"wlroots or KDE: the layer shell", {"", true, true, true, true}, false, "layer shell"},
      {"GNOME: no layer shell, XWayland there", {"", true, false, true, true}, true, "XWayland"},
      {"no layer shell and no XWayland: stays on Wayland",
       {"", true, false, false, true},
       false,
       "neither"},
      {"no panel window: nothing to place", {"", true, false, true, false}, false, "Wayland"},
      {"the compositor could not be asked",
       {"", true, std::nullopt, true, true},
       false,
       "could not be read"},
      {"the user's GDK_BACKEND wins",
       {"wayland", true, false, true, true},
       false,
       "GDK_BACKEND=wayland"},
  };
  for (const Case& c : cases) {
    const auto choice = gtk::choose_display(c.facts);
    EXPECT_EQ(choice.x11, c.x11) << c.name;
    EXPECT_NE(choice.reason.find(c.reason_part), std::string::npos)
        << c.name << ": " << choice.reason;
  }
}

}  // namespace
}  // namespace kestovane_desktop
