// The X11 clipboard leaves a connection whose server died behind (Xlib cannot close a dead
// connection safely), and the tests that end a desktop's XWayland under the chosen route's
// clipboard still see that connection when the process ends. Xlib and xcb are built without
// frame pointers, so without slow unwinding the report ends in the library.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libX11.so\n"
         "leak:libxcb.so\n";
}
