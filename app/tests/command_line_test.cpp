/*
 * Checks how the client's command line is answered before anything starts. answer_command_line
 * returns nothing when the client should start, and otherwise an answer made of the text for
 * standard output, the text for standard error and the exit code. The tests cover the three
 * outcomes: start, an answer with code 0 on standard output, and a usage error with code 2 on
 * standard error.
 */
#include "kestovane_client_lib/command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestovane_client_lib {
namespace {

// Lets a test pass a braced list. The arguments are without the program name, so an empty list is
// a plain start.
std::optional<CommandLineAnswer> answer(std::vector<std::string_view> args) {
  return answer_command_line(args);
}

TEST(CommandLine, NoArgumentsStartTheClient) {
  EXPECT_FALSE(answer({}).has_value());
}

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutputWithSuccess) {
  for (std::string_view option : {"--help", "-h"}) {
    auto a = answer({option});
    ASSERT_TRUE(a) << option;
    EXPECT_EQ(a->exit_code, 0) << option;
    EXPECT_TRUE(a->err.empty()) << option;
    // Only the first line and one option are pinned, so the help text can grow without changing
    // this test.
    EXPECT_TRUE(a->out.starts_with("Usage: kestovane-client [OPTION]\n")) << a->out;
    EXPECT_NE(a->out.find("--version"), std::string::npos);
  }
  for (std::string_view option : {"--version", "-V"}) {
    auto a = answer({option});
    ASSERT_TRUE(a) << option;
    EXPECT_EQ(a->exit_code, 0);
    // Compared whole, so a new version number has to be entered here too.
    EXPECT_EQ(a->out, "kestovane-client 0.1.0\n");
    EXPECT_TRUE(a->err.empty());
  }
}

TEST(CommandLine, AnythingElseIsAUsageErrorWithExitCodeTwo) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view first_line;
  };
  // A dash followed by something is an unknown option, while "-" alone, the empty string and plain
  // words are unexpected arguments. With a real option in front, the message names that option and
  // the first word after it.
  const Case cases[] = {
      {{"--verbose"}, "kestovane-client: unknown option '--verbose'\n"},
      {{"-x"}, "kestovane-client: unknown option '-x'\n"},
      // Close to a real option, still not one.
      {{"--help=all"}, "kestovane-client: unknown option '--help=all'\n"},
      {{"--Version"}, "kestovane-client: unknown option '--Version'\n"},
      {{"file.txt"}, "kestovane-client: unexpected argument 'file.txt'\n"},
      {{"-"}, "kestovane-client: unexpected argument '-'\n"},
      {{""}, "kestovane-client: unexpected argument ''\n"},
      // A real option followed by more is refused as a whole, not half answered.
      {{"--version", "extra"}, "kestovane-client: '--version' takes no argument, found 'extra'\n"},
      {{"--help", "--version"},
       "kestovane-client: '--help' takes no argument, found '--version'\n"},
  };
  for (const Case& c : cases) {
    auto a = answer(c.args);
    ASSERT_TRUE(a) << c.first_line;
    EXPECT_EQ(a->exit_code, 2) << c.first_line;
    // Standard output stays empty on errors, so a script that reads it does not take the message
    // for a result.
    EXPECT_TRUE(a->out.empty()) << c.first_line;
    EXPECT_TRUE(a->err.starts_with(c.first_line)) << a->err;
    EXPECT_TRUE(a->err.ends_with("Try 'kestovane-client --help' for more information.\n"))
        << a->err;
  }
}

}  // namespace
}  // namespace kestovane_client_lib
