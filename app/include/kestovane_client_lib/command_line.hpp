// The executable's options. The client itself takes none: these only answer a user who asks
// the command about itself, before any display is opened.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestovane_client_lib {

struct CommandLineAnswer {
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// What to answer for the arguments after the program name: nullopt when there are none (start
// the client); the help text or the version (exit code 0); a clear error for anything else
// (exit code 2, the usual code for a usage error).
std::optional<CommandLineAnswer> answer_command_line(std::span<const std::string_view> args);

// main's part: answers on the standard streams; nullopt when the client is to start.
std::optional<int> handle_command_line(int argc, char** argv);

}  // namespace kestovane_client_lib
