// Starting a child process: argv only, never a shell.
//
//   auto pid = spawn(program, args, {.out = out_pipe_write, .err = err_pipe_write,
//                                    .env = environment_with({{"NAME", "value"}}),
//                                    .group = ProcessGroup::Own});
//
// posix_spawn runs nothing of ours between fork and exec (glibc clones with CLONE_VFORK and
// makes only system calls there), so it is safe from a process with other threads: a plain
// fork copies a process whose other threads may hold the io_context's or the allocator's
// locks. The caller owns the child: it waits for it, or kills and reaps it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kestovane_base::process {

enum class ProcessGroup {
  Same,        // the child stays in our process group
  Own,         // it leads a group of its own, so killing the group ends what it started
  OwnSession,  // it leads a session of its own, not tied to our terminal or process group
};

struct SpawnOptions {
  // The child's standard input, output and error: a descriptor of ours, or /dev/null.
  std::optional<int> in = std::nullopt;
  std::optional<int> out = std::nullopt;
  std::optional<int> err = std::nullopt;
  // NAME=value entries; nullopt: our own environment.
  std::optional<std::vector<std::string>> env = std::nullopt;
  // Every signal back to its default disposition and none blocked, for a program that goes
  // on without us. Otherwise only SIGPIPE, which this process ignores, is reset.
  bool reset_all_signals = false;
  ProcessGroup group = ProcessGroup::Same;
};

// Starts `program` (a path, not looked up in PATH) with `args` after argv[0]. Descriptors
// above the standard three are closed in the child, whether or not they were opened with
// close-on-exec. A failed exec is reported here, and that child has been reaped already.
std::expected<pid_t, std::error_code> spawn(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const SpawnOptions& options = {});

// Our environment with each of `extra` set on top (replacing an entry of the same name).
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra);

}  // namespace kestovane_base::process
