// The process's entry: log, application, loop, bounded engine shutdown.
#pragma once

namespace kestovane_client_lib {

// Installs the process log, builds the application (windows, facilities, commands, set-up)
// and runs its event loop on the calling thread until the application exits; returns the
// process's exit code.
int run();

}  // namespace kestovane_client_lib
