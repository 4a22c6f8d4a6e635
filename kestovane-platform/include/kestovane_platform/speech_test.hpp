// Test support: a spoken phrase made fresh by espeak-ng and sox, for tests that need real
// speech rather than tones (LC3 decoding, whole utterances through the recorder).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestovane_platform::speech_test {

inline constexpr const char* kPhrase = "press and hold the key to dictate";

// Writes `text` as spoken by espeak-ng, converted by sox to 16 kHz mono 16-bit PCM, to
// `dir`/phrase.wav (with espeak-ng's own output beside it as voice.wav) and returns that
// path, or what went wrong.
std::expected<std::filesystem::path, std::string> spoken_phrase_wav(
    const std::filesystem::path& dir, const std::string& text = kPhrase);

}  // namespace kestovane_platform::speech_test
