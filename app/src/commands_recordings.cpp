// The history page's commands: list, recognize again, delete, open the folder. Each passes
// the debug-mode guard first; names from the page are checked before any file is touched.
#include <filesystem>
#include <system_error>
#include <utility>

#include "kestovane_client_lib/commands.hpp"
#include "kestovane_core/engine_recordings.hpp"

namespace kestovane_client_lib {

namespace async = kestovane_base::async;
namespace ke = kestovane_core::engine;
namespace fs = std::filesystem;
using ke::EngineInner;

boost::asio::awaitable<std::expected<void, std::string>> require_debug_history(
    KestovaneEngine engine) {
  const AppSnapshot snapshot = co_await engine.snapshot();
  if (!snapshot.config.debug_mode) co_return std::unexpected(std::string(kDebugHistoryOnlyText));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::vector<ke::RecordingItem>, std::string>> list_recordings(
    KestovaneEngine engine) {
  auto allowed = co_await require_debug_history(engine);
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  co_return co_await engine.list_recordings();
}

boost::asio::awaitable<std::expected<void, std::string>> retranscribe_recording(
    KestovaneEngine engine, std::string name, bool auto_paste) {
  auto allowed = co_await require_debug_history(engine);
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  co_return co_await engine.retranscribe(std::move(name), auto_paste);
}

namespace {

// What delete accepts: a plain recording name of the folder (".partial.wav" ones too).
bool deletable_name(std::string_view name) {
  return name.size() > 9 && name.starts_with(ke::kRecordingPrefix) &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> delete_recording(KestovaneEngine engine,
                                                                          std::string name) {
  auto allowed = co_await require_debug_history(engine);
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  if (!deletable_name(name)) co_return std::unexpected(std::string(kBadFileNameText));
  auto dir = co_await engine.read([](const EngineInner& s) { return s.config.recordings_dir; });
  // The shared rule refuses what the check above lets through and still is no plain name
  // ("." parts, NUL, invalid UTF-8).
  auto path = ke::recording_path_for_name(dir, name);
  if (!path) co_return std::unexpected(std::string(kBadFileNameText));
  // Files already gone (or that cannot be removed) are not the page's concern.
  // Capturing lambdas are named, never temporaries of a co_await: GCC 12 destroys those
  // wrongly.
  auto remove = [wav = *path] {
    std::error_code ec;
    fs::remove(wav, ec);
    fs::remove(ke::transcript_sidecar_path(wav), ec);
  };
  co_await async::spawn_blocking(std::move(remove));
  auto forget = [name](EngineInner& s) { s.transcript_cache.erase(name); };
  co_await engine.write(std::move(forget));
  engine.send_event(ke::CoreEvent{ke::CoreEvent::RecordingsChanged{}});
  co_return std::expected<void, std::string>{};
}

std::string file_uri(const fs::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

boost::asio::awaitable<std::expected<void, std::string>> open_recordings_dir(
    KestovaneEngine engine, kestovane_desktop::AppHandle app) {
  auto allowed = co_await require_debug_history(engine);
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  auto dir = co_await engine.read([](const EngineInner& s) { return s.config.recordings_dir; });
  // Only a folder is handed to the default handler, and only as a file:// URI: a setting
  // that names a file or a URL would otherwise be opened or run.
  auto check = [dir]() -> std::expected<fs::path, std::string> {
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::path absolute = fs::absolute(dir, ec);
    if (ec) return std::unexpected(ec.message());
    if (!fs::is_directory(absolute, ec))
      return std::unexpected("not a folder: " + absolute.string());
    return absolute.lexically_normal();
  };
  auto checked = co_await async::spawn_blocking(std::move(check));
  if (!checked) co_return std::unexpected(std::string(kOpenDirFailedPrefix) + checked.error());
  auto opened = app->open_url(file_uri(*checked));
  if (!opened) co_return std::unexpected(std::string(kOpenDirFailedPrefix) + opened.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace kestovane_client_lib
