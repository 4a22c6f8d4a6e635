// The self-updater's download of a 32 MB package from loopback (streamed to the file beside
// the executable, BLAKE2b-hashed on the way, chunk callback, signature checked) against a bare
// libcurl download of the same body to /dev/null.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "best_run_reporter.hpp"
#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/digest.hpp"
#include "kestovane_base/json.hpp"
#include "kestovane_desktop/updater.hpp"
#include "loopback_download.hpp"

namespace {

namespace fs = std::filesystem;
namespace updater = kestovane_desktop::updater;
using kestovane_bench::scratch_root;
// 32u << 20 is 33,554,432 bytes. It is both the size of the body served and the bytes counted per
// iteration, so the reported throughput holds only while both use this constant.
constexpr std::size_t kPackage = 32u << 20;

// Takes an explicit length because keys, hashes and signatures may contain zero bytes.
std::string b64(const void* p, std::size_t n) {
  return kestovane_base::digest::base64_encode(std::string_view(static_cast<const char*>(p), n));
}

// The feed handler captures this, so the object has to stay at one address while the server runs;
// loopback() keeps it in a static local.
struct Loopback {
  std::string package = kestovane_bench::noise_body(kPackage);
  std::string public_key;
  std::string feed;
  // Last, so it stops before what it serves goes away.
  kestovane_bench::LoopbackServer http;

  Loopback() {
    // A prehashed minisign signature made here.
    if (sodium_init() < 0) std::abort();
    // The same eight id bytes go into the key line and the signature line, since minisign pairs a
    // signature with its key by that id.
    unsigned char pk[32], sk[64], id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    crypto_sign_keypair(pk, sk);
    unsigned char hash[64], sig[64], global[64];
    // Unkeyed BLAKE2b with a 64-byte result. The signature below covers this hash rather than the
    // package, which is what lets a verifier hash the body as it streams in.
    crypto_generichash(hash, 64, reinterpret_cast<const unsigned char*>(package.data()),
                       package.size(), nullptr, 0);
    crypto_sign_detached(sig, nullptr, hash, 64, sk);
    const std::string comment = "version:0.2.0";
    // The second signature covers the 64 raw signature bytes followed by the trusted comment, here
    // 64 + 13 = 77 bytes. Changing the comment after this point would invalidate it.
    std::string g(reinterpret_cast<char*>(sig), 64);
    g += comment;
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(g.data()),
                         g.size(), sk);
    // The tags differ only in case: "Ed" marks the key, "ED" a prehashed signature. The key line
    // comes to 2 + 8 + 32 = 42 bytes and the signature line to 2 + 8 + 64 = 74, the length written
    // out below.
    std::string key_line = "Ed", sig_line = "ED";
    key_line.append(reinterpret_cast<char*>(id), 8).append(reinterpret_cast<char*>(pk), 32);
    sig_line.append(reinterpret_cast<char*>(id), 8).append(reinterpret_cast<char*>(sig), 64);
    public_key = b64(key_line.data(), key_line.size());
    const std::string signature = "untrusted comment: bench\n" + b64(sig_line.data(), 74) +
                                  "\ntrusted comment: " + comment + "\n" + b64(global, 64) + "\n";

    http.serve_body("/pkg", package);
    // The handler reads feed when a request arrives, so it can be registered while feed is still
    // empty.
    http.server.Get("/feed", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(feed, "application/json");
    });
    // No request comes before this constructor returns, so the feed may name the bound port.
    http.start();
    // The offered version must be newer than the current_version of 0.1.0 set in
    // BM_DownloadAndVerify, which stops with "no release" if the check offers nothing.
    kestovane_base::json::Json j = {
        {"version", "0.2.0"}, {"url", http.url("/pkg")}, {"signature", signature}};
    feed = j.dump();
  }
  std::string url(const char* path) const { return http.url(path); }
};

// Built once, on first use, and shared by the benchmarks. Each of them calls it before its timed
// loop, so making and signing the package is not measured.
Loopback& loopback() {
  static Loopback instance;
  return instance;
}

// One runtime for the whole process, so iterations and repetitions do not each start their own.
kestovane_base::async::Runtime& runtime() {
  static kestovane_base::async::Runtime rt;
  return rt;
}

void BM_BareCurlToDevNull(benchmark::State& state) {
  kestovane_bench::bare_curl_to_dev_null(state, loopback().url("/pkg"), kPackage);
}

// Check, download, hash and verify; the verified file is removed instead of installed.
void BM_DownloadAndVerify(benchmark::State& state) {
  auto& lb = loopback();
  // An empty file plays the installed executable. The package is written beside it, so it lands in
  // the scratch folder that main removes.
  const fs::path exe = scratch_root() / "kestovane_client";
  std::FILE* f = std::fopen(exe.c_str(), "wb");
  std::fclose(f);
  updater::UpdaterConfig config;
  config.current_version = "0.1.0";
  config.pubkey = lb.public_key;
  config.executable = exe;
  // Twice kPackage, so the package fits under the limit; raise it along with kPackage.
  config.limits.max_package_bytes = 64u << 20;
  updater::UpdaterBuilder builder(std::move(config));
  if (!builder.endpoints({lb.url("/feed")})) return state.SkipWithError("endpoint refused");
  // build() is called on an rvalue and uses up the builder, so the endpoints have to be set before
  // it.
  auto u = std::move(builder).build();
  if (!u) return state.SkipWithError(u.error().c_str());
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    auto release = kestovane_base::async::block_on(runtime(), u->check());
    // The first test catches a failed check, the second a check that succeeded but found no
    // release.
    if (!release || !*release) return state.SkipWithError("no release");
    // Capturing chunks by reference works because block_on returns only once the download has
    // finished.
    auto path = kestovane_base::async::block_on(
        runtime(), (*release)->download_verified(
                       [&chunks](std::size_t, std::optional<std::uint64_t>) { ++chunks; }, {}));
    if (!path) return state.SkipWithError(path.error().c_str());
    // Removing the file is kept out of the measured time, and each iteration starts without the
    // previous package.
    state.PauseTiming();
    fs::remove(*path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPackage));
  // Averaged per iteration: 6,144 callbacks over 3 iterations would show as 2,048.
  state.counters["chunks"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
}

// The two costs the download adds to the transfer, measured alone: the BLAKE2b-512 hash of
// the package, and writing it to a file beside the executable with its fsync.
void BM_HashOnly(benchmark::State& state) {
  const auto& package = loopback().package;
  unsigned char hash[64];
  for (auto _ : state) {
    crypto_generichash(hash, 64, reinterpret_cast<const unsigned char*>(package.data()),
                       package.size(), nullptr, 0);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPackage));
}

void BM_WriteAndSync(benchmark::State& state) {
  const auto& package = loopback().package;
  const fs::path file = scratch_root() / "written";
  for (auto _ : state) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    // Writes 16 KiB at a time, 2,048 calls for the 32 MB package. The min shortens the last piece
    // if the size is not a multiple of 16,384.
    for (std::size_t at = 0; at < package.size(); at += 16384)
      std::fwrite(package.data() + at, 1, std::min<std::size_t>(16384, package.size() - at), f);
    // fsync sees only what the kernel holds, so the stdio buffer must be flushed first or its tail
    // would be left out of the sync.
    std::fflush(f);
    ::fsync(::fileno(f));
    std::fclose(f);
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPackage));
}

// Wall time is used because syncing and downloading mostly wait, which CPU time would miss. The
// millisecond unit matters too: the reporter returns times in the benchmark's unit, and main
// prints them as ms unconverted.
BENCHMARK(BM_HashOnly)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_WriteAndSync)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_BareCurlToDevNull)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_DownloadAndVerify)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  kestovane_bench::BestRunReporter reporter(kestovane_bench::BestRunReporter::Measure::Real);
  const bool ran = kestovane_bench::run_benchmarks(argc, argv, reporter);
  auto bare = reporter.best("BM_BareCurlToDevNull");
  auto ours = reporter.best("BM_DownloadAndVerify");
  // A benchmark filtered out on the command line, or one that failed, has no best time, so its
  // summary line is skipped.
  if (bare && ours && *bare > 0)
    std::printf(
        "\n32 MB package from loopback: download, write, hash and verify %.1f ms, bare "
        "libcurl to /dev/null %.1f ms, ratio %.2fx\n",
        *ours, *bare, *ours / *bare);
  auto hash = reporter.best("BM_HashOnly");
  auto write = reporter.best("BM_WriteAndSync");
  if (hash && write)
    std::printf("of which alone: BLAKE2b-512 of 32 MB %.1f ms, writing and syncing it %.1f ms\n",
                *hash, *write);
  // With the error_code overload a failed cleanup neither throws nor changes the exit status.
  std::error_code ec;
  fs::remove_all(scratch_root(), ec);
  return ran ? 0 : 1;
}
