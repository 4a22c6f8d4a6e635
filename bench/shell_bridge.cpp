// The command bridge's round trip as a whole: a page invokes a trivial command (page → native
// → page) in a real web view, against the page's own asynchronous round trip (a MessageChannel
// message to itself) measured in the same page and run. Starts its own Xvfb.
//
//   bench_shell_bridge [rounds]      (default 5000)
//
// Prints p50 and p95 of both in microseconds (over batches of 50 calls: the page clock only
// has millisecond steps), and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kestovane_base/test_support.hpp"
#include "kestovane_desktop/gtk.hpp"
#include "kestovane_platform/x11/x11_test.hpp"

using namespace kestovane_desktop;

namespace {

constexpr const char* kPage =
    R"HTML(<!doctype html><meta charset="utf-8"><script type="module" src="/bench.js"></script>)HTML";

constexpr const char* kScript = R"JS(
const rounds = Number(location.hash.slice(1)) || 5000;
const b = window.__kestovane;
const pct = (xs, p) => { const s = [...xs].sort((a, c) => a - c); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const ch = new MessageChannel();
let wake = null;
ch.port1.onmessage = () => wake();
const local = () => new Promise((r) => { wake = r; ch.port2.postMessage(0); });
for (let i = 0; i < 100; i++) { await b.invoke('ping', {}); await local(); }
// The page's clock ticks in whole milliseconds, so each sample is a batch's mean.
const batch = 50, bridge = [], page = [];
for (let i = 0; i < rounds; i += batch) {
  let t = performance.now();
  for (let j = 0; j < batch; j++) await b.invoke('ping', {});
  bridge.push((performance.now() - t) / batch);
  t = performance.now();
  for (let j = 0; j < batch; j++) await local();
  page.push((performance.now() - t) / batch);
}
await b.invoke('done', { result: { bridge: [pct(bridge, 0.5), pct(bridge, 0.95)], page: [pct(page, 0.5), pct(page, 0.95)] } });
)JS";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  auto x = kestovane_platform::x11_test::XvfbServer::start();
  if (!x) {
    std::fprintf(stderr, "no display: %s\n", x.error().c_str());
    return 1;
  }
  ::setenv("DISPLAY", x->display().c_str(), 1);
  kestovane_base::test_support::TempDir dir("bench-bridge");
  const std::string page = kPage;
  const std::string script = kScript;
  const Asset assets[] = {
      {"index.html", {reinterpret_cast<const std::uint8_t*>(page.data()), page.size()}},
      {"bench.js", {reinterpret_cast<const std::uint8_t*>(script.data()), script.size()}}};
  Context ctx;
  ctx.identity = {"Bridge Bench", "0.1.0", "com.kestovane.benchbridge"};
  WindowConfig w;
  w.label = "main";
  w.page = "index.html#" + std::to_string(rounds);
  w.title = "bench";
  ctx.windows = {w};
  ctx.content_security_policy = "default-src 'self'";
  ctx.assets = AssetTable{assets};

  Json result;
  CommandTable table;
  table.now("ping", Args<>{}, [](Invocation) -> CommandResult { return Json(nullptr); });
  table.now("done", Args<Json>{{"result"}}, [&result](Invocation inv, Json r) -> CommandResult {
    result = std::move(r);
    inv.app->exit(0);
    return Json(nullptr);
  });
  gtk::Options o;
  o.single_instance = false;
  o.data_dir = dir / "data";
  o.runtime_dir = dir / "run";
  Builder b;
  b.invoke_handler(std::move(table));
  auto built = std::move(b).build(std::move(ctx), gtk::backend(o));
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
    return 1;
  }
  // A page that never reports must not hang the run.
  std::thread guard([app = (*built)->app()] {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    app->exit(2);
  });
  guard.detach();
  (*built)->run({});
  if (result.is_null()) {
    std::fprintf(stderr, "the page reported nothing\n");
    return 1;
  }
  const double b50 = result["bridge"][0].get<double>() * 1000,
               b95 = result["bridge"][1].get<double>() * 1000;
  const double p50 = result["page"][0].get<double>() * 1000,
               p95 = result["page"][1].get<double>() * 1000;
  std::printf("bridge round trip (page -> native -> page), %d calls: p50 %.0f us, p95 %.0f us\n",
              rounds, b50, b95);
  std::printf("page-only round trip (MessageChannel):             p50 %.0f us, p95 %.0f us\n", p50,
              p95);
  std::printf("ratio bridge/page: p50 %.1f, p95 %.1f\n", p50 > 0 ? b50 / p50 : 0.0,
              p95 > 0 ? b95 / p95 : 0.0);
  return 0;
}
