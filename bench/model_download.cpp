// The model download's one pass (loopback transfer, written to disk, SHA-256, progress)
// against a bare libcurl download of the same 64 MB body to /dev/null; and the unpacking
// throughput of a bzip2-compressed tar.

#include "kestovane_asr/model_download.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "archive.hpp"
#include "best_run_reporter.hpp"
#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/digest.hpp"
#include "loopback_download.hpp"

namespace {

namespace fs = std::filesystem;
using kestovane_bench::scratch_root;
// 67,108,864 bytes, a whole number of the 1 MB blocks that noise_body repeats.
constexpr std::size_t kBody = 64u << 20;

// The route keeps a reference to body, not a copy, so body must stay unchanged while the server
// runs.
struct Loopback {
  std::string body = kestovane_bench::noise_body(kBody);
  // Last, so it stops before what it serves goes away.
  kestovane_bench::LoopbackServer http;
  Loopback() {
    // The route is added before start(), and the port in url() is known only after it.
    http.serve_body("/model", body);
    http.start();
  }
  std::string url() const { return http.url("/model"); }
};

// Built on first use and then shared. Both download benchmarks ask for it before their timed
// loops, so making the body and starting the server are not measured.
Loopback& loopback() {
  static Loopback instance;
  return instance;
}

kestovane_base::async::Runtime& runtime() {
  static kestovane_base::async::Runtime rt;
  return rt;
}

void BM_BareCurlToDevNull(benchmark::State& state) {
  kestovane_bench::bare_curl_to_dev_null(state, loopback().url(), kBody);
}

// Everything up to the digest check: the pinned digest is not this body's, so the download
// stops there, as a mismatch would.
void BM_DownloadAndDigest(benchmark::State& state) {
  kestovane_asr::ModelSource source;
  source.url = loopback().url();
  // This is not a hex digest at all, so no body can match it and each iteration ends in the same
  // way.
  source.sha256 = "not this body";
  const auto model_dir = scratch_root() / "models" / "sensevoice";
  int reports = 0;
  for (auto _ : state) {
    auto progress = [&reports](std::uint8_t, std::string) { ++reports; };
    auto r = kestovane_base::async::block_on(
        runtime(), kestovane_asr::download_sensevoice_model(model_dir, progress, source));
    // Success is as wrong here as any other error: a refused connection, for instance, would
    // otherwise pass for a very fast download. The error is read only when there is no value.
    if (r || r.error().message().find("SHA-256") == std::string::npos)
      state.SkipWithError("unexpected outcome");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBody));
  // The count runs over all iterations, so it is divided to give progress reports per download.
  state.counters["reports"] =
      static_cast<double>(reports) / static_cast<double>(state.iterations());
}

// A tar.bz2 like the model's: a large file and a small one, the large one half text-like.
std::string make_model_archive(std::size_t model_bytes) {
  // Half random bytes, which bzip2 can hardly shrink, and half a repeated phrase, which it shrinks
  // well. The phrase is 25 bytes long and can overshoot the target, so resize cuts the surplus.
  std::string model;
  auto noise = kestovane_base::digest::random_bytes(model_bytes / 2);
  model.assign(noise.begin(), noise.end());
  while (model.size() < model_bytes) model += "token weights 0123456789 ";
  model.resize(model_bytes);
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        // Collects the archive in memory. Returning n tells libarchive that the whole block was
        // taken.
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (auto [name, content] :
       {std::pair<std::string, const std::string*>{"m/model.int8.onnx", &model}}) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // A tar header stands before its data and states the length, so the size must be set before
    // the header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(content->size()));
    archive_write_header(a, e);
    archive_write_data(a, content->data(), content->size());
    archive_entry_free(e);
  }
  // Closing flushes the last compressed block and the end of the archive into out, so it must come
  // before out is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

void BM_Extraction(benchmark::State& state) {
  const std::size_t model_bytes = 16u << 20;
  const auto archive = scratch_root() / "model.tar.bz2";
  {
    // The inner scope frees the archive's bytes before the timing starts; only the file is needed
    // from here on.
    const auto bytes = make_model_archive(model_bytes);
    FILE* f = std::fopen(archive.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  for (auto _ : state) {
    const auto stage = scratch_root() / "stage";
    fs::create_directories(stage);
    // Only the default limits of this object are used; its address and digest play no part.
    const kestovane_asr::ModelSource caps;
    if (!kestovane_asr::detail::unpack_tar_bz2(
            archive, stage,
            {.max_bytes = caps.max_unpacked_bytes, .max_entries = caps.max_archive_entries}))
      state.SkipWithError("unpack failed");
    // Clearing the folder is not timed, and it makes every iteration unpack into an empty one.
    state.PauseTiming();
    fs::remove_all(stage);
    state.ResumeTiming();
  }
  // Throughput refers to the unpacked size, not to the smaller archive.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(model_bytes));
}

// Wall time, because the transfer also waits on the server's thread, which the CPU time of this
// one would miss.
BENCHMARK(BM_BareCurlToDevNull)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_DownloadAndDigest)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Extraction)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  // Times come back in the benchmarks' unit, milliseconds.
  kestovane_bench::BestRunReporter reporter(kestovane_bench::BestRunReporter::Measure::Real);
  // The result is kept instead of returning at once, so the scratch folder is removed after a
  // failed run too.
  const bool ran = kestovane_bench::run_benchmarks(argc, argv, reporter);
  auto bare = reporter.best("BM_BareCurlToDevNull");
  auto ours = reporter.best("BM_DownloadAndDigest");
  if (bare && ours && *bare > 0)
    std::printf(
        "\n64 MB from loopback: download, write and digest %.1f ms, bare libcurl to "
        "/dev/null %.1f ms, ratio %.2fx\n",
        *ours, *bare, *ours / *bare);
  // With a best time of 800 ms, 16 / 0.8 gives 20 MB/s.
  if (auto unpack = reporter.best("BM_Extraction"))
    std::printf("unpacking a 16 MB model from tar.bz2: %.1f ms, %.1f MB/s\n", *unpack,
                16.0 / (*unpack / 1e3));
  std::error_code ec;
  // With the error code, a failed removal neither throws nor changes the exit status.
  fs::remove_all(scratch_root(), ec);
  return ran ? 0 : 1;
}
