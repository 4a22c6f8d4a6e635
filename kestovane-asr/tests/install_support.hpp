#pragma once

// Shared pieces of the installer tests: archives made with libarchive, and a loopback service
// that serves them in the ways a real server may (with or without a length, slowly, cut off).

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestovane_asr/runtime.hpp"
#include "support.hpp"

namespace kestovane_asr::testing {

struct ArchiveEntry {
  std::string path = {};
  std::string content = {};
  unsigned type = AE_IFREG;    // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR
  std::string link = {};       // symlink target
  std::string hardlink = {};   // makes it a hard link to that path
  unsigned mode = 0644;
};

enum class ArchiveKind { TarBz2, Zip };

inline std::string make_archive(ArchiveKind kind, const std::vector<ArchiveEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  if (kind == ArchiveKind::TarBz2) {
    archive_write_add_filter_bzip2(a);
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_zip(a);
  }
  auto write_cb = [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a, &out, nullptr, write_cb, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    const bool has_data = e.type == AE_IFREG && e.hardlink.empty();
    archive_entry_set_size(entry, has_data ? static_cast<la_int64_t>(e.content.size()) : 0);
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (has_data && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline constexpr std::string_view kInner = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";

// A model archive as released: the inner folder with the two files (and a little more).
inline std::string model_archive(std::string model_bytes = "onnx-bytes") {
  const std::string inner(kInner);
  return make_archive(ArchiveKind::TarBz2, {{.path = inner, .type = AE_IFDIR, .mode = 0755},
                                            {.path = inner + "/model.int8.onnx",
                                             .content = std::move(model_bytes)},
                                            {.path = inner + "/tokens.txt", .content = "tok\n"},
                                            {.path = inner + "/README.md", .content = "readme"}});
}

// Loopback service. `serve` registers a body under a path; the variants say how it is sent.
class FakeServer {
 public:
  enum class Mode {
    Length,      // Content-Length, whole body
    NoLength,    // chunked, no length
    CutOff,      // Content-Length, connection closed after half the body
    Slow,        // Content-Length, one byte every 20 ms, until the client gives up
  };

  FakeServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      Route route;
      {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
          res.status = 404;
          return;
        }
        route = it->second;
      }
      respond(route, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }
  bool client_went_away() const { return went_away_.load(); }

  // Serves `body` at `path` from now on (replacing what was there).
  void serve(const std::string& path, std::string body, Mode mode = Mode::Length) {
    std::lock_guard lock(mutex_);
    routes_[path] = Route{std::make_shared<std::string>(std::move(body)), mode, 200};
  }
  void status(const std::string& path, int code) {
    std::lock_guard lock(mutex_);
    routes_[path] = Route{std::make_shared<std::string>("nope"), Mode::Length, code};
  }

 private:
  struct Route {
    std::shared_ptr<std::string> body;
    Mode mode = Mode::Length;
    int status = 200;
  };

  void respond(const Route& route, httplib::Response& res) {
    auto shared = route.body;
    res.status = route.status;
    switch (route.mode) {
      case Mode::Length:
        res.set_content(*shared, "application/octet-stream");
        break;
      case Mode::NoLength:
        res.set_chunked_content_provider(
            "application/octet-stream", [shared](size_t offset, httplib::DataSink& sink) {
              if (offset >= shared->size()) {
                sink.done();
                return true;
              }
              const size_t n = std::min<size_t>(16384, shared->size() - offset);
              return sink.write(shared->data() + offset, n);
            });
        break;
      case Mode::CutOff:
        res.set_content_provider(shared->size(), "application/octet-stream",
                                 [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= shared->size() / 2) return false;  // hang up
                                   return sink.write(shared->data(), shared->size() / 2);
                                 });
        break;
      case Mode::Slow:
        res.set_content_provider(shared->size(), "application/octet-stream",
                                 [this, shared](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (stopping_) return false;
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                   if (!sink.write(shared->data() + offset, 1)) {
                                     went_away_ = true;
                                     return false;
                                   }
                                   return true;
                                 });
        break;
    }
  }

  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  httplib::Server server_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> went_away_{false};
  std::atomic<int> requests_{0};
  int port_ = 0;
  std::thread thread_;
};

// The tool: one line per run in `log` ("args: ..." and the two variables), then `venv`
// creates the interpreter and `pip` does what `pip_script` says.
inline std::string fake_uv(const fs::path& log, const std::string& pip_script = "exit 0") {
  return "#!/bin/sh\n"
         "echo \"args: $*\" >> '" + log.string() + "'\n"
         "echo \"python dir: $UV_PYTHON_INSTALL_DIR\" >> '" + log.string() + "'\n"
         "echo \"cache dir: $UV_CACHE_DIR\" >> '" + log.string() + "'\n"
         "case \"$2\" in\n"
         "  venv) for last; do :; done; mkdir -p \"$last/bin\" && touch \"$last/bin/python\";;\n"
         "  pip) " + pip_script + ";;\n"
         "esac\n";
}

inline std::string wheel_with(const std::string& tool, const std::string& member = "") {
  return make_archive(ArchiveKind::Zip,
                      {{.path = "uv-" + std::string(UV_VERSION) + ".dist-info/METADATA",
                        .content = "Name: uv\n"},
                       {.path = member.empty() ? runtime::wheel_member() : member,
                        .content = tool,
                        .mode = 0755}});
}

// Entries of a folder by name (for "nothing else was left here").
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestovane_asr::testing
