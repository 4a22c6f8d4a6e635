/*
 * Answers command-line options in place of a normal start. answer_command_line decides from the
 * arguments alone and returns texts and an exit code without printing; handle_command_line passes
 * it views of argv, prints the answer and returns the code. An empty optional from either means
 * that there were no arguments and that the client should start as usual.
 */
#include "kestovane_client_lib/command_line.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "kestovane_client_lib/app_config.hpp"

namespace kestovane_client_lib {

namespace {

constexpr std::string_view kCommand = "kestovane-client";

std::string help_text() {
  return fmt::format(
      "Usage: {0} [OPTION]\n"
      "Desktop companion of the {1} voice mouse: dictation and voice macros.\n"
      "Started without options, it opens its window and tray icon; a second start brings the\n"
      "running client's window forward.\n"
      "\n"
      "  -h, --help       show this help and exit\n"
      "  -V, --version    show the version and exit\n"
      "\n"
      "Environment: KESTOVANE_LOG (the log's filter, e.g. kestovane_core=debug),\n"
      "KESTOVANE_BLE (bluez or sim), NO_COLOR (no colours in the log).\n",
      kCommand, kProductName);
}

}  // namespace

std::optional<CommandLineAnswer> answer_command_line(std::span<const std::string_view> args) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args.front();
  CommandLineAnswer answer;
  if (first == "-h" || first == "--help") {
    answer.out = help_text();
  } else if (first == "-V" || first == "--version") {
    answer.out = fmt::format("{} {}\n", kCommand, kVersion);
  } else {
    answer.exit_code = 2;
    // A lone "-" or an empty string is called an unexpected argument, "--foo" or "-x" an unknown
    // option.
    const bool option = first.size() > 1 && first.front() == '-';
    answer.err = fmt::format("{0}: {1} '{2}'\nTry '{0} --help' for more information.\n", kCommand,
                             option ? "unknown option" : "unexpected argument", first);
    return answer;
  }
  // Starting over from an empty answer drops the help or version text: "--help x" prints only the
  // error and exits with 2.
  if (args.size() > 1) {
    answer = CommandLineAnswer{};
    answer.exit_code = 2;
    answer.err = fmt::format(
        "{0}: '{1}' takes no argument, found '{2}'\n"
        "Try '{0} --help' for more information.\n",
        kCommand, first, args[1]);
  }
  return answer;
}

std::optional<int> handle_command_line(int argc, char** argv) {
  std::vector<std::string_view> args;
  // Index 0 is the program's name. The views point into argv and copy nothing.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto answer = answer_command_line(args);
  if (!answer) return std::nullopt;
  std::fputs(answer->out.c_str(), stdout);
  std::fputs(answer->err.c_str(), stderr);
  // A full disk or a closed pipe on stdout is a failure, as for any command.
  if (std::fflush(stdout) != 0 && answer->exit_code == 0) return 1;
  return answer->exit_code;
}

}  // namespace kestovane_client_lib
