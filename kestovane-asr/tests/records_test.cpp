/*
 * Pins the exact texts in which the speech recognition settings, transcripts, model status and
 * worker replies are written and read, down to key order and error wording. Settings are tested
 * both from a parsed JSON value and from raw text; the text route also reports positions and
 * duplicate keys. Further tests cover error display, the base64 form of audio samples and the
 * check for an installed model. The tests share only the default settings text, which some compare
 * against and others parse and alter, so a changed default or field order shows up there first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "kestovane_asr/lib.hpp"

namespace kestovane_asr {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// Compact and in declaration order. It is compared as text with what the defaults write, and the
// ordered Json type keeps this order when it is parsed.
const char* kDefaultConfigJson =
    R"({"provider":"local_sense_voice","model_dir":"/data/models/sensevoice-int8","threads":4,)"
    R"("worker_python":null,"idle_unload_secs":300,"cloud_base_url":"https://api.openai.com/v1",)"
    R"("cloud_api_key":"","cloud_model":"whisper-1"})";

// The JSON name and the label are separate texts: settings accept only the former, and a label in
// its place is refused as an unknown variant.
TEST(AsrProvider, NamesAndLabels) {
  struct Case {
    AsrProvider provider;
    std::string_view json_name, label;
  };
  for (auto [p, name, label] :
       {Case{AsrProvider::LocalSenseVoice, "local_sense_voice", "LocalSenseVoice"},
        Case{AsrProvider::OpenAiCompatible, "open_ai_compatible", "OpenAiCompatible"},
        Case{AsrProvider::Disabled, "disabled", "Disabled"}}) {
    EXPECT_EQ(provider_json_name(p), name);
    EXPECT_EQ(provider_label(p), label);
  }
}

// An unset worker_python is written as null, not left out, and the pretty form ends without a
// newline.
TEST(AsrConfig, DefaultsWriteInDeclarationOrderWithNullPython) {
  auto cfg = AsrConfig::default_with_dirs("/data/models/sensevoice-int8", std::nullopt);
  EXPECT_EQ(cfg.to_json_string().value(), kDefaultConfigJson);
  auto pretty = cfg.to_json_pretty().value();
  EXPECT_THAT(pretty, StartsWith("{\n  \"provider\": \"local_sense_voice\",\n  \"model_dir\""));
  EXPECT_NE(pretty.back(), '\n');
  EXPECT_EQ(AsrConfig::from_json_str(pretty).value(), cfg);

  auto with_python = AsrConfig::default_with_dirs("/m", "/usr/bin/python3");
  EXPECT_EQ(with_python.to_json().value()["worker_python"], "/usr/bin/python3");
}

// A missing worker_python reads the same as null. Unknown keys are accepted but not kept, so
// reading settings and writing them back loses them.
TEST(AsrConfig, ReadsAndDropsUnknownKeys) {
  Json value = Json::parse(kDefaultConfigJson);
  value.erase("worker_python");
  value["provider"] = "open_ai_compatible";
  value["cloud_api_key"] = "sk-test";
  value["future_key"] = 1;
  auto cfg = AsrConfig::from_json(value).value();
  EXPECT_EQ(cfg.provider, AsrProvider::OpenAiCompatible);
  EXPECT_EQ(cfg.worker_python, std::nullopt);
  EXPECT_EQ(cfg.cloud_api_key, "sk-test");
  EXPECT_FALSE(cfg.to_json().value().contains("future_key"));

  value["worker_python"] = nullptr;
  EXPECT_EQ(AsrConfig::from_json(value).value().worker_python, std::nullopt);
}

// Every row breaks one thing in a fresh copy of the defaults. Text where a number belongs is an
// invalid type, while -1 is an integer outside the range and so an invalid value. The messages
// carry no position, because a parsed value no longer has one.
TEST(AsrConfig, RefusesWithTheReaderTexts) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"missing threads", [](Json& v) { v.erase("threads"); }, "missing field `threads`"},
      {"missing cloud_model", [](Json& v) { v.erase("cloud_model"); },
       "missing field `cloud_model`"},
      {"missing provider", [](Json& v) { v.erase("provider"); }, "missing field `provider`"},
      {"label instead of name", [](Json& v) { v["provider"] = "Disabled"; },
       "unknown variant `Disabled`, expected one of `local_sense_voice`, `open_ai_compatible`, "
       "`disabled`"},
      {"label LocalSenseVoice", [](Json& v) { v["provider"] = "LocalSenseVoice"; },
       "unknown variant `LocalSenseVoice`, expected one of `local_sense_voice`, "
       "`open_ai_compatible`, `disabled`"},
      {"threads as text", [](Json& v) { v["threads"] = "4"; },
       "invalid type: string \"4\", expected usize"},
      {"negative threads", [](Json& v) { v["threads"] = -1; },
       "invalid value: integer `-1`, expected usize"},
      {"not an object", [](Json& v) { v = Json::array(); },
       "invalid type: sequence, expected struct AsrConfig"},
      {"worker_python not a path", [](Json& v) { v["worker_python"] = 3; },
       "invalid type: integer `3`, expected path string"},
  };
  for (const auto& c : cases) {
    Json value = Json::parse(kDefaultConfigJson);
    c.change(value);
    auto r = AsrConfig::from_json(value);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(AsrConfig, TextReadingRefusesDuplicatesAndLocatesErrors) {
  // Refused even though both values are equal. This can only be noticed while reading text, since
  // a parsed object holds each key once.
  auto dup = AsrConfig::from_json_str(
      R"({"provider":"disabled","provider":"disabled","model_dir":"/m","threads":4,)"
      R"("idle_unload_secs":0,"cloud_base_url":"","cloud_api_key":"","cloud_model":""})");
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error(), StartsWith("duplicate field `provider` at line 1 column "));

  auto missing = AsrConfig::from_json_str(R"({"provider":"disabled"})");
  ASSERT_FALSE(missing);
  // The first missing field in declaration order is named, at the closing brace: the text is 23
  // characters long.
  EXPECT_EQ(missing.error(), "missing field `model_dir` at line 1 column 23");
}

// The byte 0xff cannot occur in UTF-8. Writing gives an error instead of replacing the byte, which
// is why the settings writers return a result that has to be checked.
TEST(AsrConfig, PathThatIsNotUtf8CannotBeWritten) {
  auto cfg = AsrConfig::default_with_dirs(std::filesystem::path("/m/\xff"), std::nullopt);
  auto r = cfg.to_json_string();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
}

// An unset error is left out altogether, unlike the null that settings write for worker_python,
// and seconds keeps its decimal point even at zero.
TEST(TranscriptRecord, PlaceholderForm) {
  EXPECT_EQ(
      TranscriptRecord::not_started().to_json_string(),
      R"({"text":"","seconds":0.0,"elapsed_ms":0,"status":"not_started","model":"","updated":""})");
}

TEST(TranscriptRecord, ErrorComesLastAndRoundTrips) {
  TranscriptRecord r{"你好",
                     0.772,
                     15,
                     "failed",
                     "LocalSenseVoice",
                     "2026-01-02T03:04:05.120+00:00",
                     "invalid wav: 录音长度为 0"};
  auto compact = r.to_json_string();
  EXPECT_EQ(
      compact,
      R"({"text":"你好","seconds":0.772,"elapsed_ms":15,"status":"failed","model":"LocalSenseVoice",)"
      R"("updated":"2026-01-02T03:04:05.120+00:00","error":"invalid wav: 录音长度为 0"})");
  EXPECT_EQ(TranscriptRecord::from_json_str(compact).value(), r);
  EXPECT_EQ(TranscriptRecord::from_json_str(r.to_json_pretty()).value(), r);
}

TEST(TranscriptRecord, ReadingDefaultsAndRequirements) {
  auto minimal =
      TranscriptRecord::from_json_str(R"({"text":"hi","status":"done","extra":[1]})").value();
  // The inner parentheses are needed because the preprocessor would otherwise split the braced
  // list into macro arguments at its commas.
  EXPECT_EQ(minimal, (TranscriptRecord{"hi", 0.0, 0, "done", "", "", std::nullopt}));
  EXPECT_EQ(
      TranscriptRecord::from_json_str(R"({"text":"","status":"x","error":null})").value().error,
      std::nullopt);

  auto no_status = TranscriptRecord::from_json_str(R"({"text":"hi"})");
  ASSERT_FALSE(no_status);
  // Only the start is compared, as reading from text adds the position after the message.
  EXPECT_THAT(no_status.error(), StartsWith("missing field `status`"));
  auto bad_seconds = TranscriptRecord::from_json_str(R"({"text":"","status":"x","seconds":"1"})");
  ASSERT_FALSE(bad_seconds);
  EXPECT_THAT(bad_seconds.error(), StartsWith("invalid type: string \"1\", expected f64"));
}

TEST(ModelStatus, CompactForm) {
  ModelStatus s{true, "/m", false, "等待本地模型加载验证"};
  EXPECT_EQ(
      s.to_json_string(),
      R"({"installed":true,"model_dir":"/m","runtime_available":false,"runtime_hint":"等待本地模型加载验证"})");
}

// Message shows its text bare, while the other kinds tested here put a prefix before it. The
// braces in the Cloud text must come out unchanged, so it must not be used as a format string.
TEST(AsrError, DisplayTexts) {
  EXPECT_EQ(AsrError::InvalidWav("录音长度为 0").to_string(), "invalid wav: 录音长度为 0");
  EXPECT_EQ(AsrError::Message("未知推理错误").to_string(), "未知推理错误");
  EXPECT_EQ(AsrError::Cloud("HTTP 401 Unauthorized: {}").to_string(),
            "cloud ASR failed: HTTP 401 Unauthorized: {}");
  EXPECT_EQ(AsrError::ModelDownload("x").to_string(), "model download failed: x");
  auto io = AsrError::Io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.to_string(), "io error: No such file or directory");
  EXPECT_EQ(io.kind(), AsrError::Kind::Io);
}

// Only ok is required, and the other fields fall back to empty, false or zero. A carriage return
// left at the end of a line counts as JSON whitespace, but anything else after the object is an
// error.
TEST(WorkerResp, ReadsReplyLines) {
  EXPECT_EQ(WorkerResp::from_json_str(R"({"ok": true})").value(),
            (WorkerResp{true, "", false, 0, std::nullopt}));
  EXPECT_EQ(WorkerResp::from_json_str(
                "{\"ok\": true, \"text\": \"你好\", \"silent\": false, \"elapsed_ms\": 12}\r")
                .value(),
            (WorkerResp{true, "你好", false, 12, std::nullopt}));
  EXPECT_EQ(WorkerResp::from_json_str(R"({"ok": false, "error": null, "other": 1})").value(),
            (WorkerResp{false, "", false, 0, std::nullopt}));
  EXPECT_EQ(WorkerResp::from_json_str(R"({"ok": false, "error": "boom"})").value().error, "boom");

  struct Case {
    const char* line;
    const char* error_start;
  };
  for (auto [line, error] :
       {Case{R"({"text": ""})", "missing field `ok`"},
        Case{R"({"ok": true, "text": "a", "text": "b"})", "duplicate field `text`"},
        Case{R"({"ok": true} x)", "trailing characters"},
        Case{R"({"ok": "yes"})", "invalid type: string \"yes\", expected a boolean"},
        Case{R"({"ok": true, "elapsed_ms": -1})", "invalid value: integer `-1`, expected u64"},
        Case{"not json", "expected"}}) {
    auto r = WorkerResp::from_json_str(line);
    ASSERT_FALSE(r) << line;
    EXPECT_THAT(r.error(), StartsWith(error)) << line;
  }
}

// Each sample goes out low byte first: 1 becomes the bytes 01 00 and so AQA=. The pair below gives
// 01 02 fe ff, whose encoding contains both + and /, the two characters in which the standard
// alphabet differs from the URL one.
TEST(PcmToBase64, LittleEndianStandardAlphabet) {
  const std::int16_t one[] = {1};
  const std::int16_t minus_one[] = {-1};
  EXPECT_EQ(pcm_i16_to_b64(one), "AQA=");
  EXPECT_EQ(pcm_i16_to_b64(minus_one), "//8=");
  EXPECT_EQ(pcm_i16_to_b64({}), "");
  const std::int16_t two[] = {0x0201, static_cast<std::int16_t>(0xfffe)};
  EXPECT_EQ(pcm_i16_to_b64(two), "AQL+/w==");
  std::vector<std::int16_t> samples;
  // The step raises n before it appends, so samples holds exactly n entries at every check. These
  // are 2n bytes, padded to whole groups of four characters: n = 2 gives 4 * (6 / 3) = 8.
  for (std::size_t n = 0; n < 8; ++n, samples.push_back(static_cast<std::int16_t>(n * 977)))
    EXPECT_EQ(pcm_i16_to_b64(samples).size(), 4 * ((2 * n + 2) / 3)) << n;
}

TEST(SenseVoiceInstalled, NeedsBothFiles) {
  // The process id keeps test runs at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() /
             ("kestovane-asr-installed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "tokens.txt");  // a folder, not a file
  EXPECT_FALSE(is_sensevoice_installed(dir));
  std::ofstream(dir / "model.int8.onnx") << "";
  // The model file is there now, but tokens.txt is still a folder, and that does not count.
  EXPECT_FALSE(is_sensevoice_installed(dir));
  std::filesystem::remove(dir / "tokens.txt");
  std::ofstream(dir / "tokens.txt") << "";
  // Both files are empty, so the check looks at their presence and not at their content.
  EXPECT_TRUE(is_sensevoice_installed(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestovane_asr
