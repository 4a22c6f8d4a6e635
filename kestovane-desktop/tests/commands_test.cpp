/*
 * Checks how named commands called from a page are decoded, dispatched and answered, without a web
 * view. A table of sample commands is moved into a FakeDesktop, and one run of cases sends JSON
 * arguments through its blocking call, comparing the answer, or the exact refusal text, with what
 * is expected. A call counter shared with the task handler shows whether a refusal came from the
 * decoding or from the handler itself. A second test works on a bare Reply, whose copies share one
 * answer across threads.
 */
#include "kestovane_desktop/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "kestovane_base/async.hpp"
#include "kestovane_desktop/testing.hpp"

namespace kestovane_desktop {
namespace {

using testing::FakeDesktop;

// A table of the bridge's own: one typed task command, one immediate one, one raw one.
struct Table {
  // Declared before fake and so destroyed after it: the table that fake holds has a task command
  // bound to this executor.
  kestovane_base::async::Runtime rt;
  std::shared_ptr<FakeDesktop> fake = FakeDesktop::create();
  // Atomic because the handler adds to it as a task on rt's executor while the test reads it from
  // its own thread.
  std::atomic<int> gain_calls{0};

  Table() {
    CommandTable t;
    t.task("touchpad_gain", rt.executor(),
           Args<std::string, std::optional<std::uint8_t>>{{"address", "gain"}},
           [this](Invocation, std::string address,
                  std::optional<std::uint8_t> gain) -> boost::asio::awaitable<CommandResult> {
             // Counted before the range check, so a gain the handler refuses still counts, while
             // one that fails decoding does not.
             ++gain_calls;
             // Decoding only guarantees a u8, so 9 gets this far and is refused here, while 300
             // never arrives. A null or absent gain skips the check.
             if (gain && (*gain < 1 || *gain > 8))
               co_return std::unexpected(std::string("触控板增益必须在 1 到 8 之间"));
             co_return Json::array({address, gain ? Json(*gain) : Json(nullptr)});
           });
    // Types and names pair up by position: name is the string, autoPaste the boolean.
    t.now("retranscribe", Args<std::string, bool>{{"name", "autoPaste"}},
          [](Invocation inv, std::string name, bool auto_paste) -> CommandResult {
            return Json::object({{"window", inv.window}, {"name", name}, {"auto", auto_paste}});
          });
    t.now("patch", Args<JsonObject>{{"patch"}},
          [](Invocation, JsonObject patch) -> CommandResult { return patch.value; });
    t.now("none", Args<>{}, [](Invocation) -> CommandResult { return Json(nullptr); });
    // Drops its Reply unanswered, which the caller must see as an error rather than wait forever.
    t.raw("silent", [](Invocation, const Json&, Reply) {});
    fake->set_commands(std::move(t));
  }
};

TEST(CommandTable, DecodesTypedArgumentsAndRefusesBeforeTheHandlerRuns) {
  Table t;
  struct Case {
    const char* name;
    std::string command;
    Json args;
    CommandResult expected;
    // A running total over the one shared Table, not a count per case: adding or moving a
    // touchpad_gain case that reaches the handler shifts the numbers of those after it.
    int gain_calls_after;
  };
  const std::vector<Case> cases = {
      {"good call", "touchpad_gain", Json{{"address", "AA"}, {"gain", 5}}, Json::array({"AA", 5}),
       1},
      {"gain 9 reaches the handler, which refuses it", "touchpad_gain",
       Json{{"address", "AA"}, {"gain", 9}},
       std::unexpected(std::string("触控板增益必须在 1 到 8 之间")), 2},
      {"gain null", "touchpad_gain", Json{{"address", "AA"}, {"gain", nullptr}},
       Json::array({"AA", nullptr}), 3},
      {"gain absent", "touchpad_gain", Json{{"address", "AA"}}, Json::array({"AA", nullptr}), 4},
      {"gain as text is the bridge's refusal", "touchpad_gain",
       Json{{"address", "AA"}, {"gain", "9"}},
       std::unexpected(std::string(
           "command `touchpad_gain`: argument `gain`: invalid type: string \"9\", expected u8")),
       4},
      {"gain out of u8", "touchpad_gain", Json{{"address", "AA"}, {"gain", 300}},
       std::unexpected(std::string(
           "command `touchpad_gain`: argument `gain`: invalid value: integer `300`, expected u8")),
       4},
      {"missing address", "touchpad_gain", Json{{"gain", 1}},
       std::unexpected(std::string("command `touchpad_gain`: missing argument `address`")), 4},
      {"arguments not an object", "touchpad_gain", Json::array({1}),
       std::unexpected(std::string("command `touchpad_gain`: the arguments must be a JSON object")),
       4},
      {"unknown name", "touchpad_gainn", Json::object(),
       std::unexpected(std::string("unknown command `touchpad_gainn`")), 4},
      {"names are case-sensitive", "Touchpad_gain", Json::object(),
       std::unexpected(std::string("unknown command `Touchpad_gain`")), 4},
      {"immediate handler with the window label", "retranscribe",
       Json{{"name", "a.wav"}, {"autoPaste", true}},
       Json{{"window", "main"}, {"name", "a.wav"}, {"auto", true}}, 4},
      {"a boolean given as a number", "retranscribe", Json{{"name", "a.wav"}, {"autoPaste", 1}},
       std::unexpected(std::string("command `retranscribe`: argument `autoPaste`: invalid type: "
                                   "integer `1`, expected a boolean")),
       4},
      {"object argument", "patch", Json{{"patch", {{"debug_mode", true}}}},
       Json{{"debug_mode", true}}, 4},
      {"object argument given an array", "patch", Json{{"patch", Json::array()}},
       std::unexpected(std::string(
           "command `patch`: argument `patch`: invalid type: sequence, expected a JSON object")),
       4},
      {"a command without arguments ignores them", "none", Json("anything"), Json(nullptr), 4},
      {"a handler that never answers", "silent", Json::object(),
       std::unexpected(std::string("command `silent` ended without a reply")), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.fake->invoke_blocking("main", c.command, c.args), c.expected);
    EXPECT_EQ(t.gain_calls.load(), c.gain_calls_after);
  }
}

TEST(Reply, TheFirstAnswerCountsFromAnyThread) {
  std::vector<CommandResult> got;
  // The callback may run on whichever thread answers, so it locks before touching got.
  std::mutex m;
  {
    // The inner block destroys the last copy before got is checked, so the end of an answered
    // Reply must not add an error of its own.
    Reply reply("x", [&](CommandResult r) {
      std::lock_guard lk(m);
      got.push_back(std::move(r));
    });
    std::thread a([reply] { reply.ok(Json(1)); });
    // Joining first makes ok the earlier answer for certain; the fail after it must then be
    // dropped.
    a.join();
    reply.fail("late");
    EXPECT_TRUE(reply.answered());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], CommandResult(Json(1)));
}

}  // namespace
}  // namespace kestovane_desktop
