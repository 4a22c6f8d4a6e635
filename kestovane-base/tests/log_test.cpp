/*
 * Checks log filtering, line format, capture and start-up. The LogFilter tests work on Filter
 * values and leave the process log alone, while the Log tests share that one log, which can be
 * installed once per process. A CaptureForTests collects records while it lives, even when no log
 * is installed. Tests that depend on installation ask is_initialized or look at what init returns,
 * because an earlier test in the same process may have changed the state.
 */
#include "kestovane_base/log.hpp"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace klog = kestovane_base::log;
using klog::Filter;
using klog::Level;

TEST(LogFilter, CoreDebugDirectiveFromPart) {
  // KESTOVANE_LOG holding the single directive that sets kestovane_core to debug: engine debug
  // records appear, records of kestovane_client_lib do not.
  Filter f = klog::filter_from_env_value("kestovane_core=debug");
  EXPECT_TRUE(f.enabled(Level::debug, "kestovane_core"));
  EXPECT_TRUE(f.enabled(Level::debug, "kestovane_core::engine"));
  EXPECT_FALSE(f.enabled(Level::trace, "kestovane_core::engine"));
  // A valid value replaces the default filter and is not added to it: this target is silent even
  // at error, though the default would let its info through.
  EXPECT_FALSE(f.enabled(Level::info, "kestovane_client_lib"));
  EXPECT_FALSE(f.enabled(Level::error, "kestovane_client_lib"));
}

TEST(LogFilter, UnparsableTextGivesDefault) {
  // In turn: an unknown level, two equals signs, a space inside a target, a span in brackets and
  // an empty target.
  for (const char* bad : {"kestovane_core=loud", "a=b=c", "kestovane core=info", "x[span]=info",
                          "=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
    Filter f = klog::filter_from_env_value(bad);
    EXPECT_TRUE(f.enabled(Level::info, "kestovane_client_lib")) << bad;
    EXPECT_TRUE(f.enabled(Level::info, "kestovane_transport::ble")) << bad;
    EXPECT_FALSE(f.enabled(Level::debug, "kestovane_core")) << bad;
    // A target that the default doesn't cover is off even at error.
    EXPECT_FALSE(f.enabled(Level::error, "kestovane_asr")) << bad;
  }
}

TEST(LogFilter, UnsetOrEmptyGivesDefault) {
  // Empty text is a valid filter for Filter::parse, but as an environment value it counts as
  // unset; so do spaces alone.
  for (const char* v : {static_cast<const char*>(nullptr), "", "  "}) {
    Filter f = klog::filter_from_env_value(v);
    EXPECT_TRUE(f.enabled(Level::info, "kestovane_input"));
    EXPECT_TRUE(f.enabled(Level::warn, "kestovane_core::config"));
    EXPECT_FALSE(f.enabled(Level::info, "kestovane_protocol"));
    EXPECT_FALSE(f.enabled(Level::info, "kestovane_lc3"));
    EXPECT_FALSE(f.enabled(Level::info, "hyper"));
  }
}

TEST(LogFilter, DefaultCoversClientLibByPrefix) {
  Filter f = Filter::default_filter();
  EXPECT_TRUE(f.enabled(Level::info, "kestovane_client"));
  EXPECT_TRUE(f.enabled(Level::info, "kestovane_client_lib"));
  EXPECT_TRUE(f.enabled(Level::info, "kestovane_client_lib::tray"));
  EXPECT_FALSE(f.enabled(Level::debug, "kestovane_client_lib"));
}

// For kestovane_core::config both named directives match and the longer target decides, giving
// trace. For kestovane_core::engine the shorter one is left, and it still beats the bare level, so
// warn passes and info doesn't.
TEST(LogFilter, LongestMatchWins) {
  auto f = Filter::parse("kestovane_core=warn, kestovane_core::config=trace,info");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->enabled(Level::trace, "kestovane_core::config"));
  EXPECT_FALSE(f->enabled(Level::info, "kestovane_core::engine"));
  EXPECT_TRUE(f->enabled(Level::warn, "kestovane_core::engine"));
  // The bare level covers everything else.
  EXPECT_TRUE(f->enabled(Level::info, "kestovane_asr"));
  EXPECT_FALSE(f->enabled(Level::debug, "kestovane_asr"));
}

// A longer target can reopen part of one that is off. Level names are accepted in capitals,
// warning counts as a level, and a trailing comma is allowed.
TEST(LogFilter, OffAndLevels) {
  auto f = Filter::parse("kestovane_core=off,kestovane_core::macros=ERROR,kestovane_asr");
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->enabled(Level::error, "kestovane_core::engine"));
  EXPECT_TRUE(f->enabled(Level::error, "kestovane_core::macros"));
  EXPECT_FALSE(f->enabled(Level::warn, "kestovane_core::macros"));
  EXPECT_TRUE(f->enabled(Level::trace, "kestovane_asr::runtime"));  // bare target: all levels
  EXPECT_FALSE(f->enabled(Level::error, "kestovane_input"));       // no directive covers it
  EXPECT_TRUE(Filter::parse("").has_value());
  EXPECT_TRUE(Filter::parse("a=warning,b=debug,").has_value());
}

// Levels are padded on the left to five characters, so INFO and WARN have two spaces after the Z
// and ERROR has one.
TEST(Log, FormatLine) {
  std::string line = klog::format_line(Level::info, "kestovane_core::config", "saved", false);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO kestovane_core::config: saved)")))
      << line;
  std::string warn = klog::format_line(Level::warn, "t", "m", false);
  EXPECT_NE(warn.find("Z  WARN t: m"), std::string::npos);
  std::string err = klog::format_line(Level::error, "t", "m", false);
  EXPECT_NE(err.find("Z ERROR t: m"), std::string::npos);
  std::string coloured = klog::format_line(Level::info, "t", "m", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  // The line break is not part of the formatted line; it is added on writing, as
  // InitOnceThenWrites expects "hello 1\n" on stderr.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(Log, CaptureCollectsFormattedRecords) {
  klog::CaptureForTests capture;
  klog::info("kestovane_transport", "connected to {}", "Kestovane M1");
  klog::debug("kestovane_core::engine", "frames {}", 25);
  klog::warn("kestovane_client_lib", "客户端退出清理超时，继续退出");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (klog::Record{Level::info, "kestovane_transport", "connected to Kestovane M1"}));
  EXPECT_EQ(records[1].message, "frames 25");
  // contains matches loosely: kestovane_client is a prefix of the record's target, and the text is
  // a part of its message. count_exact below is given the whole message.
  EXPECT_TRUE(capture.contains(Level::warn, "kestovane_client", "清理超时"));
  EXPECT_EQ(capture.count_exact("客户端退出清理超时，继续退出"), 1u);
  EXPECT_EQ(capture.records_for("kestovane_core").size(), 1u);
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

// A capture doesn't hide records from the one around it: hidden fails the inner filter but reaches
// outer, which has none. Once inner is gone outer goes on collecting, so after is its third
// record.
TEST(Log, CaptureWithFilterAndNesting) {
  klog::CaptureForTests outer;
  {
    klog::CaptureForTests inner(*Filter::parse("kestovane_core=info"));
    klog::debug("kestovane_core", "hidden");
    klog::info("kestovane_core", "shown");
    EXPECT_EQ(inner.messages(), (std::vector<std::string>{"shown"}));
  }
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"hidden", "shown"}));
  klog::info("kestovane_core", "after");
  EXPECT_EQ(outer.messages().size(), 3u);
}

TEST(Log, EnabledWithoutInitOnlyForCaptures) {
  // With an installed log the answer would depend on its filter, so the check holds only before
  // installation.
  if (klog::is_initialized()) GTEST_SKIP();
  EXPECT_FALSE(klog::enabled(Level::error, "kestovane_core"));
  klog::CaptureForTests capture;
  EXPECT_TRUE(klog::enabled(Level::trace, "anything"));
}

TEST(Log, ThreadSafe) {
  klog::CaptureForTests capture;
  std::vector<std::thread> threads;
  // Each lambda copies t, because the loop variable changes while the threads run. Eight threads
  // with 200 records each make 1600, so a lost record would show in the count.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) klog::info("kestovane_core", "t{} i{}", t, i);
    });
  // The threads must have finished before the records are counted, or the count would be taken too
  // early.
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.records().size(), 1600u);
}

TEST(Log, InitOnceThenWrites) {
  // Last test of the program that touches the process log: installs it and writes one line.
  klog::Options options;
  options.filter = *Filter::parse("kestovane_base_test=info");
  options.colour = false;
  // False when something in this process installed the log earlier. The filter in force is then
  // not the one built here, so the output is checked only after a first installation.
  bool first = klog::init(options);
  EXPECT_FALSE(klog::init(options));  // a second installation is refused
  if (first) {
    EXPECT_TRUE(klog::enabled(Level::info, "kestovane_base_test"));
    EXPECT_FALSE(klog::enabled(Level::debug, "kestovane_base_test"));
    testing::internal::CaptureStderr();
    klog::info("kestovane_base_test", "hello {}", 1);
    klog::debug("kestovane_base_test", "dropped");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" INFO kestovane_base_test: hello 1\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("dropped"), std::string::npos);
  }
}

// Runs to its end only in a process where no earlier test installed the log, for example when it
// is selected on its own; after InitOnceThenWrites it is skipped.
TEST(Log, InitFromEnvPartCase) {
  // The Part's case through the real start-up path: KESTOVANE_LOG=kestovane_core=debug.
  if (klog::is_initialized()) GTEST_SKIP() << "process log already installed in this process";
  // Both variables must be set before init_from_env, which takes its settings from the
  // environment.
  setenv("KESTOVANE_LOG", "kestovane_core=debug", 1);
  setenv("NO_COLOR", "1", 1);
  ASSERT_TRUE(klog::init_from_env());
  testing::internal::CaptureStderr();
  klog::debug("kestovane_core::engine", "engine debug");
  klog::info("kestovane_client_lib", "shell info");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("DEBUG kestovane_core::engine: engine debug\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("shell info"), std::string::npos);
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  unsetenv("KESTOVANE_LOG");
  unsetenv("NO_COLOR");
}

// colour_wanted gets the variable's value and the terminal state as arguments, so the table needs
// neither the real environment nor a real terminal.
TEST(Log, ColourOnlyOnATerminalAndNeverWithNoColor) {
  struct Case {
    const char* no_color;
    bool terminal;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, true, true},    // a terminal, NO_COLOR unset
      {"", true, true},         // set but empty: as unset
      {"1", true, false},       // any non-empty value
      {"0", true, false},       // even "0"
      {nullptr, false, false},  // a file, a pipe, the journal
      {"1", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(klog::colour_wanted(c.no_color, c.terminal), c.colour)
        << (c.no_color ? c.no_color : "(unset)") << " terminal=" << c.terminal;
}
