// The shell's one managed state: the engine handle every command handler gets.
#pragma once

#include "kestovane_core/engine.hpp"

namespace kestovane_client_lib {

struct AppState {
  kestovane_core::engine::KestovaneEngine engine;
};

}  // namespace kestovane_client_lib
