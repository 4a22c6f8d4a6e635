/*
 * Turns a text into a WAV file by running two tools in turn: espeak-ng speaks it into one file,
 * and sox converts that to 16 kHz mono with 16-bit signed samples in a second. The second tool
 * runs only if the first exited with 0.
 */
#include "kestovane_platform/speech_test.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kestovane_base/process.hpp"

namespace kestovane_platform::speech_test {

namespace {

// Runs a tool without a shell, its output and errors going where ours go.
std::expected<void, std::string> run(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
  auto pid =
      kestovane_base::process::spawn(program, args, {.out = STDOUT_FILENO, .err = STDERR_FILENO});
  if (!pid) return std::unexpected(program.string() + ": " + pid.error().message());
  int status = 0;
  // A signal can interrupt the wait; that is no failure, so it is repeated until the child is
  // reaped.
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(program.string() + ": waitpid failed");
  }
  // A tool killed by a signal fails the first test, as it has no exit code to look at.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(program.string() + " did not exit with 0");
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> spoken_phrase_wav(
    const std::filesystem::path& dir, const std::string& text) {
  const auto voice = dir / "voice.wav";
  const auto wav = dir / "phrase.wav";
  if (auto made = run("/usr/bin/espeak-ng", {"-w", voice.string(), text}); !made)
    return std::unexpected(made.error());
  if (auto converted = run("/usr/bin/sox", {voice.string(), "-r", "16000", "-c", "1", "-b", "16",
                                            "-e", "signed-integer", wav.string()});
      !converted)
    return std::unexpected(converted.error());
  return wav;
}

}  // namespace kestovane_platform::speech_test
