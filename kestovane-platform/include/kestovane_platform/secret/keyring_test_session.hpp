// A private session bus with a real gnome-keyring-daemon for tests of the Secret Service back
// end: its own folder (HOME, runtime folder), a bus that activates nothing (so no prompter can
// open a window and no second keyring starts), and a login keyring made and unlocked with a
// throw-away password. Stopped by process id. Each test starts its own.
//
//   auto session = KeyringTestSession::start();                  // expected<unique_ptr, text>
//   SecretServiceOptions options{session.value()->address()};
//   auto found = session.value()->secret_tool({"lookup", "application", "..."});
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kestovane_platform::data_protection {

class KeyringTestSession {
 public:
  // Starts dbus-daemon and gnome-keyring-daemon; waits until the keyring owns its bus name
  // and has a default collection.
  static std::expected<std::unique_ptr<KeyringTestSession>, std::string> start();
  // Starts only the bus: a session without a Secret Service.
  static std::expected<std::unique_ptr<KeyringTestSession>, std::string> start_bus_only();
  // A keyring with no login keyring, so no default collection (only the in-memory "session"
  // one), as a daemon started by bus activation on a fresh account has. With no prompter on
  // the bus, the daemon's prompt to make a collection ends as declined.
  static std::expected<std::unique_ptr<KeyringTestSession>, std::string> start_without_default();
  ~KeyringTestSession();  // stops both daemons by pid and removes the folder
  KeyringTestSession(const KeyringTestSession&) = delete;
  KeyringTestSession& operator=(const KeyringTestSession&) = delete;

  // "unix:path=<folder>/bus".
  std::string address() const;
  const std::filesystem::path& home() const { return home_; }

  // Locks the default collection, as the desktop does on a screen lock or by hand.
  std::expected<void, std::string> lock();
  // From now on the keyring's unlock prompts go to a stand-in that takes them and never
  // answers, as a prompt the user leaves open does.
  std::expected<void, std::string> hold_prompts();
  // The keyring daemon stopped and started again with the password: the collection unlocked.
  std::expected<void, std::string> restart_unlocked();

  struct Output {
    int exit_code = 0;
    std::string out;
  };
  // secret-tool with these arguments on this bus; `input` is its standard input. `out` holds
  // both output streams (it prints the attributes of what it finds on standard error).
  std::expected<Output, std::string> secret_tool(const std::vector<std::string>& args,
                                                 const std::string& input = "") const;

 private:
  explicit KeyringTestSession(std::filesystem::path dir);
  std::expected<void, std::string> start_bus();
  std::expected<void, std::string> start_keyring(bool with_login = true);

  std::filesystem::path dir_;
  std::filesystem::path home_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  void* prompter_ = nullptr;  // the stand-in's bus connection
};

}  // namespace kestovane_platform::data_protection
