#pragma once

// Shared pieces of the recognizer tests: temporary folders, model folders, interpreters
// (the real worker script under Debian's python3 with the stub recognizer, or the scripted
// stand-in), WAV files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestovane_asr/lib.hpp"
#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/test_support.hpp"

namespace kestovane_asr::testing {

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
using kestovane_base::test_support::eventually;
using kestovane_base::test_support::read_file;
using kestovane_base::test_support::TempDir;

inline const fs::path kFixtures = KESTOVANE_TEST_FIXTURES;
inline const fs::path kPython = KESTOVANE_TEST_PYTHON;

// One runtime for the whole test program: building one per test costs more than most tests.
inline async::Runtime& shared_runtime() {
  static async::Runtime runtime;
  return runtime;
}

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void write_executable(const fs::path& path, std::string_view content) {
  write_file(path, content);
  fs::permissions(path, fs::perms::owner_all);
}

// A model folder as the worker expects it (the stub only reads tokens.txt).
inline fs::path make_model_dir(const fs::path& dir, std::string_view tokens = "tok\n") {
  write_file(dir / "model.int8.onnx", "");
  write_file(dir / "tokens.txt", tokens);
  return dir;
}

// "python" that runs the real worker script under Debian's python3 with the stub recognizer.
inline fs::path make_stub_python(const fs::path& dir) {
  auto path = dir / "python";
  write_executable(path, "#!/bin/sh\nPYTHONPATH='" + (kFixtures / "stub_python").string() +
                             "' exec '" + kPython.string() + "' \"$@\"\n");
  return path;
}

// "python" that runs the scripted stand-in; its behaviour comes from script.json in the
// model folder.
inline fs::path make_scripted_python(const fs::path& dir) {
  auto path = dir / "python";
  write_executable(path, "#!/bin/sh\nexec '" + kPython.string() + "' '" +
                             (kFixtures / "scripted_worker.py").string() + "' \"$@\"\n");
  return path;
}

inline AsrConfig local_config(const fs::path& model_dir, const fs::path& python,
                              std::size_t threads = 4) {
  auto cfg = AsrConfig::default_with_dirs(model_dir, python);
  cfg.threads = threads;
  return cfg;
}

// State letter of a process from /proc ('Z' for a zombie), or 0 when it is gone. A process
// reaped between the open and the read fails the read (ESRCH): gone too.
inline char process_state(int pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view all(buffer, static_cast<std::size_t>(n));
  auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return 0;
  return all[close + 2];
}

inline bool is_gone_or_zombie(int pid) {
  char s = process_state(pid);
  return s == 0 || s == 'Z' || s == 'X';
}

// Pids recorded by a worker, one per line ("<pid> ..." lines allowed).
inline std::vector<int> pids_in(const fs::path& log) {
  std::vector<int> pids;
  for (const auto& line : read_lines(log)) pids.push_back(std::stoi(line));
  return pids;
}

// A 16 kHz mono WAV; other formats for the gate's refusals.
inline void write_wav(const fs::path& path, const std::vector<std::int16_t>& samples,
                      int rate = 16000, int channels = 1, int subtype = SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  if (!samples.empty()) sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

inline std::vector<std::int16_t> constant_samples(std::size_t n, std::int16_t value) {
  return std::vector<std::int16_t>(n, value);
}

inline std::string display(const std::expected<void, AsrError>& r) {
  return r ? std::string("ok") : r.error().to_string();
}
template <class T>
std::string display(const std::expected<T, AsrError>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

}  // namespace kestovane_asr::testing
