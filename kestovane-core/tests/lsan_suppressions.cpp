// The settings tests against a real keyring make libsecret prompt (unlock, make a collection);
// libsecret keeps a little of each prompt it made (an 8-byte GLib block) for the life of the
// process. GLib is built without frame pointers, so without slow unwinding the report ends at
// GLib's allocator and only the library can be named.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_secret_prompt_instance\n"
         "leak:libglib-2.0.so\n";
}
