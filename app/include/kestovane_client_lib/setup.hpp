// What run() hands the framework: the page command table and the set-up step.
#pragma once

#include "kestovane_base/async.hpp"
#include "kestovane_desktop/app.hpp"

namespace kestovane_client_lib {

// The page commands; task handlers run on `runtime`.
kestovane_desktop::CommandTable make_command_table(kestovane_base::async::Runtime& runtime);

// The set-up step: runs once on the main thread after the windows exist, before the loop.
// Starts the engine on `runtime` and stores AppState.
kestovane_desktop::Result setup(kestovane_desktop::App& app,
                                kestovane_base::async::Runtime& runtime);

}  // namespace kestovane_client_lib
