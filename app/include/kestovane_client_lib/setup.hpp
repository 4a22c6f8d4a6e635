// What run() hands the framework: the page command table and the set-up step.
#pragma once

#include <functional>

#include "kestovane_base/async.hpp"
#include "kestovane_core/engine.hpp"
#include "kestovane_desktop/app.hpp"

namespace kestovane_client_lib {

// The page commands; task handlers run on `runtime`.
kestovane_desktop::CommandTable make_command_table(kestovane_base::async::Runtime& runtime);

// The set-up step: runs once on the main thread after the windows exist, before the loop.
// Starts the engine on `runtime`, stores AppState, subscribes the forwarder before the first
// snapshot, installs the tray (its failure is the step's), starts the installation report and
// the forwarder, themes the icon, dresses the HUD window and makes closing the main window
// hide it. The engine's model check (the local recognizer's warm-up) runs once the main
// window's page has first loaded, or 10 s after the set-up when it has not.
kestovane_desktop::Result setup(kestovane_desktop::App& app,
                                kestovane_base::async::Runtime& runtime);

// The same with the engine made by `start` (called on a thread of `runtime`).
using EngineStarter = std::function<kestovane_core::engine::KestovaneEngine()>;
kestovane_desktop::Result setup_with(kestovane_desktop::App& app,
                                     kestovane_base::async::Runtime& runtime, EngineStarter start);

}  // namespace kestovane_client_lib
