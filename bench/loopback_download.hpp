// What the download benchmarks share: a loopback HTTP server handing out a large body in 1 MB
// pieces, the bare libcurl transfer of it to /dev/null that they measure against, and a scratch
// folder removed at the end of the run.
#pragma once

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "kestovane_base/digest.hpp"

namespace kestovane_bench {

// `bytes` of random data, a 1 MB block repeated.
inline std::string noise_body(std::size_t bytes) {
  auto noise = kestovane_base::digest::random_bytes(1u << 20);
  std::string body;
  body.reserve(bytes);
  while (body.size() < bytes) body.append(noise.begin(), noise.end());
  return body;
}

// Routes are added to `server` before start(). An owner declares it after what it serves, so
// that it stops first.
struct LoopbackServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;

  // Serves `body` (which must outlive the server) at `path` in pieces of at most 1 MB.
  void serve_body(const char* path, const std::string& body) {
    server.Get(path, [&body](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [&body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(body.data() + offset,
                                                   std::min<size_t>(length, 1u << 20));
                               });
    });
  }
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() before the loop has started would be lost, and the join would wait for ever.
    for (int i = 0; i < 10'000 && !server.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

inline std::filesystem::path scratch_root() {
  static const std::filesystem::path root = [] {
    std::string templ =
        (std::filesystem::temp_directory_path() / "kestovane-bench-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(templ.data()));
  }();
  return root;
}

// The reference: libcurl alone, fetching `url` (of `bytes`) to /dev/null.
inline void bare_curl_to_dev_null(benchmark::State& state, const std::string& url,
                                  std::size_t bytes) {
  FILE* sink = std::fopen("/dev/null", "wb");
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("transfer failed");
    curl_easy_cleanup(h);
  }
  std::fclose(sink);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

}  // namespace kestovane_bench
