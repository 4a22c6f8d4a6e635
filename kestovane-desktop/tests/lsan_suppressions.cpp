// The desktop libraries keep caches for the life of the process (fonts, the session bus, the
// JavaScript engine, GLib type data); LeakSanitizer would report them at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libayatana\n"
         "leak:libdbusmenu\n"
         "leak:libpango\n"
         "leak:libharfbuzz\n"
         "leak:libcairo\n";
}
