// A stand-in client for the whole-install test, built once per version. It appends
// "<version> <pid>" to the report file, then updates itself from the feed and restarts into
// the new file, or reports that it is up to date.
//
//   PROBE_FEED=<endpoint> PROBE_PUBKEY=<key> PROBE_REPORT=<file> kestovane_update_probe_0_1_0
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_desktop/updater.hpp"

namespace updater = kestovane_desktop::updater;
namespace async = kestovane_base::async;

namespace {

void report(const std::string& line) {
  std::ofstream out(std::getenv("PROBE_REPORT"), std::ios::app);
  out << line << "\n";
}

}  // namespace

int main() {
  if (!std::getenv("PROBE_FEED") || !std::getenv("PROBE_PUBKEY") || !std::getenv("PROBE_REPORT"))
    return 64;
  report(std::string(PROBE_VERSION) + " " + std::to_string(::getpid()));

  updater::UpdaterConfig config;
  config.current_version = PROBE_VERSION;
  config.pubkey = std::getenv("PROBE_PUBKEY");
  updater::UpdaterBuilder builder(std::move(config));
  if (auto ok = builder.endpoints({std::getenv("PROBE_FEED")}); !ok) {
    report("error: " + ok.error());
    return 2;
  }
  auto built = std::move(builder).build();
  if (!built) {
    report("error: " + built.error());
    return 2;
  }
  std::string failure;
  bool installed = false;
  {
    async::Runtime rt{async::Runtime::Options{2, 2}};
    auto checked = async::block_on(rt, built->check());
    if (!checked) {
      failure = checked.error();
    } else if (!*checked) {
      report("up to date");
      return 0;
    } else {
      auto done = async::block_on(rt, (*checked)->download_and_install({}, {}));
      if (done)
        installed = true;
      else
        failure = done.error();
    }
  }
  if (!installed) {
    report("error: " + failure);
    return 2;
  }
  report("restarting");
  report("restart failed: " + updater::restart_into(built->executable()));
  return 3;
}
