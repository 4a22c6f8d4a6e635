// The history page's commands behind the debug-mode guard: the name tables, the transcript
// mark, deletion and opening the folder.
#include <gtest/gtest.h>

#include <fstream>

#include "client_test_support.hpp"
#include "kestovane_client_lib/commands.hpp"

namespace client_test {
namespace {

constexpr const char* kGuard = "语音历史仅在调试模式中可用";

class RecordingsCommandsTest : public ClientTest {
 protected:
  void start_debug(bool debug = true) {
    auto cfg = config();
    cfg.debug_mode = debug;
    start(cfg);
  }
  // Creates the parent folders first, since the stream would not and a failed open goes unnoticed
  // here. The four default bytes are no playable audio; these tests depend on names and existence,
  // not on sound.
  void touch(const fs::path& p, std::string_view bytes = "RIFF") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
};

TEST_F(RecordingsCommandsTest, OutsideDebugModeEveryCommandStopsAtTheGuard) {
  start_debug(false);
  // The arguments are well formed and the named file exists, so the guard is what has to stop each
  // call.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"list_recordings", Json::object()},
      {"retranscribe_recording", Json{{"name", "kestovane-1.wav"}, {"autoPaste", false}}},
      {"delete_recording", Json{{"name", "kestovane-1.wav"}}},
      {"open_recordings_dir", Json::object()},
  };
  touch(recordings() / "kestovane-1.wav");
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, args), std::unexpected(std::string(kGuard)));
  }
  EXPECT_TRUE(fs::exists(recordings() / "kestovane-1.wav"));
  EXPECT_TRUE(fake_->opened_urls().empty());
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(RecordingsCommandsTest, RetranscribeNameTable) {
  start_debug();
  touch(recordings() / "kestovane-a.partial.wav");
  touch(recordings() / "kestovane-a.txt");
  const std::string refused = "只能转写完整结束的本机录音文件";
  // The first two names exist on disk, so their refusal comes from the name and not from a failed
  // lookup. The last has the right prefix and ending and gets as far as the lookup, which answers
  // with a different message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kestovane-a.partial.wav", refused},
      {"kestovane-a.txt", refused},
      {"kestovane-/a.wav", refused},
      {"kestovane-\\a.wav", refused},
      {"kestovane", refused},  // 9 bytes
      {"other-abc.wav", refused},
      {"kestovane-missing.wav", "找不到该录音文件"},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call("retranscribe_recording", Json{{"name", name}, {"autoPaste", true}}),
              std::unexpected(error));
  }
  EXPECT_TRUE(drain_events().empty());
  EXPECT_FALSE(queues_.asr_jobs.try_recv());
}

TEST_F(RecordingsCommandsTest, RetranscribeMarksTheRecordingQueued) {
  start_debug();
  touch(recordings() / "kestovane-20260314-092653.wav");
  EXPECT_EQ(call("retranscribe_recording",
                 Json{{"name", "kestovane-20260314-092653.wav"}, {"autoPaste", true}}),
            Json());
  EXPECT_EQ(drain_events(), std::vector<std::string>{"recordings"});
  auto job = queues_.asr_jobs.try_recv();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->name, "kestovane-20260314-092653.wav");
  EXPECT_TRUE(job->auto_paste);
  // The job has already been taken off the queue, yet the listing must still say queued: the mark
  // does not depend on the job waiting there.
  auto list = call("list_recordings");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["name"], "kestovane-20260314-092653.wav");
  EXPECT_EQ((*list)[0]["transcript"]["status"], "queued");
}

TEST_F(RecordingsCommandsTest, DeleteNameTable) {
  start_debug();
  const fs::path outside = root_ / "kestovane-outside.wav";
  touch(outside);
  // The last name holds a NUL byte, so its length is given: 10 for the prefix, 1 for a, 1 for NUL,
  // 1 for b and 4 for .wav make 17. Without it the string would end at kestovane-a.
  const std::vector<std::string> refused = {
      "kestovane-a\\b.wav", "kestovane-/../kestovane-outside.wav", "kestovane", "other-name.wav",
      std::string("kestovane-a\0b.wav", 17)};
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call("delete_recording", Json{{"name", name}}),
              std::unexpected(std::string("非法文件名")));
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(RecordingsCommandsTest, DeleteRemovesTheFilesAndTheCacheEntry) {
  start_debug();
  // A partial recording can be deleted, although retranscription refuses one.
  const fs::path wav = recordings() / "kestovane-1.partial.wav";
  touch(wav);
  touch(engine::transcript_sidecar_path(wav), "{}");
  write([](engine::EngineInner& s) {
    s.insert_transcript_cached("kestovane-1.partial.wav", kestovane_asr::TranscriptRecord{});
  });
  EXPECT_EQ(call("delete_recording", Json{{"name", "kestovane-1.partial.wav"}}), Json());
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_FALSE(fs::exists(engine::transcript_sidecar_path(wav)));
  EXPECT_FALSE(read([](const engine::EngineInner& s) {
    return s.transcript_cache.contains("kestovane-1.partial.wav");
  }));
  // Draining here also clears the first event, so the check below counts the second call's alone.
  EXPECT_EQ(drain_events(), std::vector<std::string>{"recordings"});
  // Files already gone: still null, still announced.
  EXPECT_EQ(call("delete_recording", Json{{"name", "kestovane-1.partial.wav"}}), Json());
  EXPECT_EQ(drain_events(), std::vector<std::string>{"recordings"});
}

TEST_F(RecordingsCommandsTest, OpenDirCreatesTheFolderAndOpensItAsAFileUri) {
  auto cfg = config();
  cfg.debug_mode = true;
  cfg.recordings_dir = root_ / "my recordings/新";
  start(cfg);
  ASSERT_FALSE(fs::exists(cfg.recordings_dir));
  EXPECT_EQ(call("open_recordings_dir"), Json());
  EXPECT_TRUE(fs::is_directory(cfg.recordings_dir));
  EXPECT_EQ(fake_->opened_urls(),
            std::vector<std::string>{kestovane_client_lib::file_uri(cfg.recordings_dir)});
  // Spelled out by hand, because the comparison above uses file_uri on both sides of the question.
  // The character 新 is three UTF-8 bytes, E6 96 B0, each escaped separately. root_ goes in
  // unescaped, so its path must hold only characters that file_uri leaves alone.
  EXPECT_TRUE(fake_->opened_urls()[0].starts_with("file://" + root_.string() +
                                                  "/my%20recordings/%E6%96%B0"));
}

TEST_F(RecordingsCommandsTest, OpenDirNeverHandsOverAFileOrAUrl) {
  struct Case {
    std::string name;
    // Run inside the loop, so each case creates its files just before the client starts on them.
    std::function<fs::path()> dir;
  };
  const std::vector<Case> cases = {
      {"a file",
       [this] {
         touch(root_ / "run-me.sh", "#!/bin/sh\n");
         return root_ / "run-me.sh";
       }},
      {"a link to a file",
       [this] {
         touch(root_ / "target.desktop");
         fs::create_symlink(root_ / "target.desktop", root_ / "link");
         return root_ / "link";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    cfg.debug_mode = true;
    cfg.recordings_dir = c.dir();
    start(cfg);
    auto r = call("open_recordings_dir");
    // Must stop the test here, as error() may not be read from a result that holds a value.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("打开录音目录失败: ")) << r.error();
    EXPECT_TRUE(fake_->opened_urls().empty());
  }
}

TEST_F(RecordingsCommandsTest, OpenerFailureIsReported) {
  start_debug();
  fake_->fail("app.open_url", "no handler");
  EXPECT_EQ(call("open_recordings_dir"),
            std::unexpected(std::string("打开录音目录失败: no handler")));
}

TEST(FileUriTest, EscapesEverythingButPlainPathCharacters) {
  EXPECT_EQ(kestovane_client_lib::file_uri("/home/u/rec"), "file:///home/u/rec");
  // A bare # or ? would begin a fragment or query and cut the path short, and a bare % would read
  // as the start of an escape. Slashes stay as separators.
  EXPECT_EQ(kestovane_client_lib::file_uri("/a b/%/#?;"), "file:///a%20b/%25/%23%3F%3B");
}

}  // namespace
}  // namespace client_test
