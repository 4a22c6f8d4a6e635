#include <cstdlib>
#include <string_view>

#include "kestovane_desktop/gtk.hpp"

namespace kestovane_desktop::gtk {

bool automation_requested() {
  const char* v = std::getenv(kAutomationEnvVar);
  return v != nullptr && std::string_view(v) == "1";
}

std::string mime_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view{} : path.substr(dot);
  struct Entry {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Entry kTable[] = {
      {".html", "text/html"},  {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},    {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},   {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".woff", "font/woff"},  {".ttf", "font/ttf"},          {".wasm", "application/wasm"},
      {".txt", "text/plain"},  {".map", "application/json"},
  };
  for (const Entry& e : kTable)
    if (e.ext == ext) return std::string(e.mime);
  return "application/octet-stream";
}

Backend backend(Options) {
  return [](AppSpec) -> Expected<std::unique_ptr<RunningApp>> {
    return std::unexpected(std::string("the GTK back end is not built yet"));
  };
}

}  // namespace kestovane_desktop::gtk
