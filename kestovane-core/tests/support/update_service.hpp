#pragma once

// A loopback stand-in for the maker's update service: the firmware check, the client-version
// policy, both telemetry endpoints and firmware files, each answering what the test scripted,
// and a record of every request. Tests of the update client and of the firmware flows share it.
//
//   LoopbackUpdateService service;
//   auto release = service.publish_release("1.3.0", firmware_bytes);     // or with a flaw
//   service.script_check({available_reply(release)});
//   ... settings.cloud_base_url = service.base_url(); ...
//   service.requests_to("/v1/telemetry/ota")                             // what came in

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestovane_base/digest.hpp"
#include "kestovane_base/json.hpp"

namespace kestovane_core::testing {

using UpdateJson = kestovane_base::json::Json;

// One scripted answer.
struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // false: no Content-Length, the body goes out in chunks.
  bool declare_length = true;
  // The body trickles out one byte every few milliseconds and never finishes while a client
  // listens, so a client's time-out ends it.
  bool trickle = false;
  std::vector<std::pair<std::string, std::string>> headers =
      {};  // extra, e.g. a redirect's Location
};

inline ScriptedReply json_reply(const UpdateJson& body, int status = 200) {
  return ScriptedReply{.status = status,
                       .body = kestovane_base::json::dump_compact(body),
                       .content_type = "application/json",
                       .declare_length = true,
                       .trickle = false};
}

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path and query exactly as sent
  std::string body;
  std::string content_type;
  std::string user_agent;
};

// What a published firmware release announces, and how it misbehaves.
enum class ReleaseFlaw {
  none,
  wrong_digest,  // announces the digest of other bytes
  wrong_size,    // announces more bytes than the file holds (the digest is right)
  over_long,     // announces fewer bytes than the file holds (the digest is right)
  no_length,     // the file goes out without Content-Length
  slow_body,     // the file trickles and never ends
  missing_file,  // the file's address answers 404
};

struct Release {
  std::string version;
  std::string bytes;
  UpdateJson artifact;  // as the check announces it
};

inline UpdateJson up_to_date_reply(std::string message = {}) {
  return UpdateJson{{"update_available", false}, {"message", std::move(message)}};
}

inline UpdateJson blocked_reply(std::string message = {}) {
  return UpdateJson{{"update_available", true}, {"blocked", true}, {"message", std::move(message)}};
}

inline UpdateJson available_reply(const Release& release, std::string message = {}) {
  return UpdateJson{{"update_available", true},
                    {"version", release.version},
                    {"force", false},
                    {"blocked", false},
                    {"notes", "修复若干问题"},
                    {"message", std::move(message)},
                    {"artifact", release.artifact}};
}

class LoopbackUpdateService {
 public:
  LoopbackUpdateService() {
    server_.Get("/v1/firmware/check", [this](const httplib::Request& req, httplib::Response& res) {
      ScriptedReply reply;
      {
        std::lock_guard lock(m_);
        record(req);
        reply = checks_.empty() ? json_reply(up_to_date_reply())
                                : checks_[std::min(next_check_, checks_.size() - 1)];
        ++next_check_;
      }
      answer(res, reply);
    });
    server_.Get("/v1/app/policy", [this](const httplib::Request& req, httplib::Response& res) {
      answer(res, take(req, policy_));
    });
    server_.Post("/v1/telemetry/ota", [this](const httplib::Request& req, httplib::Response& res) {
      answer(res, take(req, telemetry_));
    });
    server_.Post("/v1/telemetry/install",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   answer(res, take(req, telemetry_));
                 });
    server_.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ScriptedReply reply{.status = 404,
                          .body = "no such file",
                          .content_type = "text/plain",
                          .declare_length = true,
                          .trickle = false};
      {
        std::lock_guard lock(m_);
        record(req);
        for (const auto& [name, file] : files_)
          if (name == req.matches[1].str()) reply = file;
      }
      answer(res, reply);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens from here on; requests wait in its backlog until the loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~LoopbackUpdateService() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  LoopbackUpdateService(const LoopbackUpdateService&) = delete;
  LoopbackUpdateService& operator=(const LoopbackUpdateService&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  // Successive firmware checks take these in turn; the last one then repeats.
  void script_check(std::vector<ScriptedReply> replies) {
    std::lock_guard lock(m_);
    checks_ = std::move(replies);
    next_check_ = 0;
  }
  void script_check(std::vector<UpdateJson> replies) {
    std::vector<ScriptedReply> scripted;
    for (const auto& r : replies) scripted.push_back(json_reply(r));
    script_check(std::move(scripted));
  }
  void set_policy(ScriptedReply reply) {
    std::lock_guard lock(m_);
    policy_ = std::move(reply);
  }
  void set_telemetry(ScriptedReply reply) {
    std::lock_guard lock(m_);
    telemetry_ = std::move(reply);
  }

  // Serves `reply` at "/files/<name>"; its address.
  std::string publish(std::string name, ScriptedReply reply) {
    std::string address = url("/files/" + name);
    std::lock_guard lock(m_);
    files_.emplace_back(std::move(name), std::move(reply));
    return address;
  }

  // Publishes `bytes` as "<version>.bin" and describes it as a check announces it, with the
  // flaw asked for.
  Release publish_release(std::string version, std::string bytes,
                          ReleaseFlaw flaw = ReleaseFlaw::none) {
    std::string file_name = "mouse-" + version + ".bin";
    ScriptedReply file{.status = 200,
                       .body = bytes,
                       .content_type = "application/octet-stream",
                       .declare_length = flaw != ReleaseFlaw::no_length,
                       .trickle = flaw == ReleaseFlaw::slow_body};
    if (flaw == ReleaseFlaw::missing_file) {
      file.status = 404;
      file.body = "not found";
      file.content_type = "text/plain";
    }
    const std::string address = publish(file_name, std::move(file));
    std::uint64_t size = bytes.size();
    std::string sha256 = kestovane_base::digest::sha256_hex(bytes);
    if (flaw == ReleaseFlaw::wrong_digest) sha256 = kestovane_base::digest::sha256_hex("other");
    if (flaw == ReleaseFlaw::wrong_size) size += 16;
    if (flaw == ReleaseFlaw::over_long) size = size > 1 ? size / 2 : 1;
    UpdateJson artifact{
        {"filename", file_name}, {"size", size}, {"sha256", sha256}, {"url", address}};
    return Release{std::move(version), std::move(bytes), std::move(artifact)};
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    std::lock_guard lock(m_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_)
      if (r.path == path) out.push_back(r);
    return out;
  }

 private:
  void record(const httplib::Request& req) {
    requests_.push_back(RecordedRequest{req.method, req.path, req.target, req.body,
                                        req.get_header_value("Content-Type"),
                                        req.get_header_value("User-Agent")});
  }

  ScriptedReply take(const httplib::Request& req, const ScriptedReply& slot) {
    std::lock_guard lock(m_);
    record(req);
    return slot;
  }

  void answer(httplib::Response& res, const ScriptedReply& reply) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
    if (!reply.trickle && reply.declare_length) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    auto body = std::make_shared<std::string>(reply.body);
    if (!reply.trickle) {
      res.set_chunked_content_provider(
          reply.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
            // A few pieces, so a reader sees more than one chunk.
            const std::size_t piece = std::max<std::size_t>(1, body->size() / 4);
            if (offset < body->size()) {
              if (!sink.write(body->data() + offset, std::min(piece, body->size() - offset)))
                return false;
            } else {
              sink.done();
            }
            return true;
          });
      return;
    }
    // One byte per step and never the end: only a client that gives up, or the service
    // shutting down, stops it.
    auto trickle = [this, body](std::size_t offset, httplib::DataSink& sink) {
      if (stopping_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const char byte = body->empty() ? 'x' : (*body)[offset % body->size()];
      return sink.write(&byte, 1);
    };
    if (reply.declare_length) {
      // Announced longer than it ever gets in a test, but within a reply's cap.
      res.set_content_provider(reply.body.size() + (1u << 19), reply.content_type,
                               [trickle](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return trickle(offset, sink);
                               });
    } else {
      res.set_chunked_content_provider(reply.content_type, trickle);
    }
  }

  httplib::Server server_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex m_;
  std::vector<RecordedRequest> requests_;
  std::vector<ScriptedReply> checks_;
  std::size_t next_check_ = 0;
  ScriptedReply policy_ =
      json_reply(UpdateJson{{"update_required", false}, {"min_supported", "0.1.0"}});
  ScriptedReply telemetry_{.status = 204,
                           .body = {},
                           .content_type = "application/json",
                           .declare_length = true,
                           .trickle = false};
  std::vector<std::pair<std::string, ScriptedReply>> files_;
};

}  // namespace kestovane_core::testing
