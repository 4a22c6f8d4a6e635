// libsecret keeps a little of each unlock prompt it made for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_secret_prompt_instance\n";
}
