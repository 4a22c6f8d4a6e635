#include "kestovane_client_lib/command_line.hpp"
#include "kestovane_client_lib/run.hpp"

int main(int argc, char** argv) {
  // --help and --version answer without a display; any other argument is a usage error.
  if (auto code = kestovane_client_lib::handle_command_line(argc, argv)) return *code;
  return kestovane_client_lib::run();
}
