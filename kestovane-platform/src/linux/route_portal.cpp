#include "kestovane_platform/input_route.hpp"

namespace kestovane_platform::input_route {

// Placeholder until the RemoteDesktop portal route lands: the session is passed over.
std::expected<Route, std::string> make_portal_route(const Session&) {
  return std::unexpected(std::string("RemoteDesktop portal: not available in this build"));
}

}  // namespace kestovane_platform::input_route
