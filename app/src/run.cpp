#include "kestovane_client_lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "kestovane_base/async.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_client_lib/app_config.hpp"
#include "kestovane_client_lib/exit.hpp"
#include "kestovane_client_lib/setup.hpp"
#include "kestovane_desktop/gtk.hpp"

namespace kestovane_client_lib {

namespace async = kestovane_base::async;
namespace klog = kestovane_base::log;

namespace {

// The start's first stages, as debug records (the client benchmark reads them).
constexpr std::string_view kRunTarget = "kestovane_client_lib::run";

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<kestovane_desktop::Context> context;
  bool failed = false;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = make_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the application context failed during creation: %s\n", e.what());
    job->failed = true;
  }
  return nullptr;
}

// The context is built on a thread of its own with a large stack, as the embedded assets'
// tables are made there.
kestovane_desktop::Context context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  ContextJob job;
  if (pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, &build_context, &job) != 0) {
    std::fputs("fatal: unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) std::exit(101);
  return std::move(*job.context);
}

}  // namespace

int run() {
  // KESTOVANE_LOG when it parses, else the default filter; NO_COLOR turns colours off. A log
  // that is already installed stays.
  (void)klog::init_from_env();
  klog::debug(kRunTarget, "log installed");

  async::Runtime runtime;

  kestovane_desktop::Builder builder;
  builder.plugin(kestovane_desktop::file_dialog_plugin())
      .plugin(kestovane_desktop::opener_plugin())
      .invoke_handler(make_command_table(runtime))
      .setup([&runtime](kestovane_desktop::App& app) { return setup(app, runtime); });

  kestovane_desktop::Context context = context_on_big_stack();
  klog::debug(kRunTarget, "application context built");

  auto built = std::move(builder).build(std::move(context), kestovane_desktop::gtk::backend());
  if (!built) {
    std::fprintf(stderr, "fatal: error while building the application: %s\n",
                 built.error().c_str());
    std::exit(101);
  }
  const int code = (*built)->run(
      [&runtime](kestovane_desktop::App& app, const kestovane_desktop::RunEvent& event) {
        handle_run_event(app, event, runtime);
      });
  // Command and engine tasks may still hold the application. Ending them while `built` keeps it
  // alive means the windows are destroyed here, on the main thread, and never on an io thread.
  // A blocking call that does not end in time (a stuck device or desktop call) does not hold
  // the exit: the process ends without it, as it would have ended with it.
  if (!runtime.shutdown_within(kRuntimeGrace, kBlockingCallsLimit)) {
    klog::warn("kestovane_client_lib", "{}", kBlockingCallsWarning);
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace kestovane_client_lib
