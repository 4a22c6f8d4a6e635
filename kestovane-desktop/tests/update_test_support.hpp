// Test helpers for the self-update: a minisign key made in the test, signatures of both forms,
// and a loopback release feed with its package.
//
//   update_test::TestKey key;
//   update_test::FeedServer feed;
//   feed.offer(update_test::release_json("0.2.0", feed.package_url(), key.sign(bytes,
//   "version:0.2.0"))); feed.set_package(bytes);
#pragma once

#include <httplib.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestovane_base/digest.hpp"
#include "kestovane_base/json.hpp"

namespace update_test {

// An Ed25519 key pair with a random key id, as minisign makes them.
struct TestKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(key_id.data(), key_id.size());
  }

  // The Base64 line of the ".pub" file.
  std::string public_key() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return kestovane_base::digest::base64_encode(raw);
  }
  // The whole ".pub" file.
  std::string public_key_file() const {
    return "untrusted comment: minisign public key\n" + public_key() + "\n";
  }

  std::array<std::uint8_t, 64> detached(const std::string& message) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return sig;
  }

  // The ".minisig" text: prehashed ("ED") unless `legacy`; `signed_comment` is what the
  // global signature covers, normally the trusted comment itself.
  std::string sign(const std::string& file, const std::string& trusted_comment, bool legacy = false,
                   std::optional<std::string> signed_comment = std::nullopt) const {
    std::array<std::uint8_t, 64> sig{};
    if (legacy) {
      sig = detached(file);
    } else {
      std::string hash(64, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), 64,
                         reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr,
                         0);
      sig = detached(hash);
    }
    std::string line = legacy ? "Ed" : "ED";
    line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_input += signed_comment.value_or(trusted_comment);
    auto global = detached(global_input);
    return "untrusted comment: signature from a test key\n" +
           kestovane_base::digest::base64_encode(line) + "\ntrusted comment: " + trusted_comment +
           "\n" +
           kestovane_base::digest::base64_encode(
               std::string(reinterpret_cast<const char*>(global.data()), global.size())) +
           "\n";
  }
};

inline std::string release_json(const std::string& version, const std::string& url,
                                const std::string& signature,
                                std::optional<std::string> notes = std::nullopt,
                                std::optional<std::string> pub_date = std::nullopt) {
  kestovane_base::json::Json j = {{"version", version}};
  if (notes) j["notes"] = *notes;
  if (pub_date) j["pub_date"] = *pub_date;
  j["url"] = url;
  j["signature"] = signature;
  return j.dump();
}

// A loopback service with the feed under /v1/app/update/... and the package at /pkg.
class FeedServer {
 public:
  struct Seen {
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;  // in the order sent
    std::string raw_query;
  };

  FeedServer() {
    server_.Get(R"(/v1/app/update/.*)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(m_);
                  Seen seen{req.path, {}, {}};
                  for (const auto& [k, v] : req.params) seen.query.emplace_back(k, v);
                  auto q = req.target.find('?');
                  if (q != std::string::npos) seen.raw_query = req.target.substr(q + 1);
                  feed_requests_.push_back(std::move(seen));
                  res.status = feed_status_;
                  if (feed_status_ == 200) res.set_content(feed_body_, "application/json");
                });
    // /hop/<name> answers 302 with the Location set by redirect(), or 404.
    server_.Get(R"(/hop/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      ++hop_requests_;
      for (const auto& [path, location] : hops_)
        if (path == req.path) {
          res.status = 302;
          res.set_header("Location", location);
          return;
        }
      res.status = 404;
    });
    server_.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      ++package_requests_;
      std::string body;
      bool with_length = true;
      {
        std::lock_guard lock(m_);
        body = package_;
        with_length = package_length_;
      }
      auto shared = std::make_shared<std::string>(std::move(body));
      if (stall_) {
        // The first piece, then nothing until the server stops.
        res.set_content_provider(shared->size(), "application/octet-stream",
                                 [this, shared](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) return sink.write(shared->data(), 1024);
                                   std::unique_lock lock(m_);
                                   cv_.wait_for(lock, std::chrono::seconds(30),
                                                [this] { return stopping_; });
                                   return false;
                                 });
      } else if (with_length) {
        res.set_content_provider(shared->size(), "application/octet-stream",
                                 [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                   return sink.write(shared->data() + offset,
                                                     std::min<size_t>(length, 64 * 1024));
                                 });
      } else {
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider(
            "application/octet-stream", [shared, sent](size_t, httplib::DataSink& sink) {
              if (*sent >= shared->size()) {
                sink.done();
                return true;
              }
              const std::size_t n = std::min<std::size_t>(shared->size() - *sent, 64 * 1024);
              sink.write(shared->data() + *sent, n);
              *sent += n;
              return true;
            });
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop has started would be lost, and the join would wait for ever.
    for (int i = 0; i < 10'000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FeedServer() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const {
    return base() + "/v1/app/update/{{target}}/{{arch}}/{{current_version}}";
  }
  std::string package_url() const { return base() + "/pkg"; }

  void offer(std::string body) {
    std::lock_guard lock(m_);
    feed_status_ = 200;
    feed_body_ = std::move(body);
  }
  void answer(int status) {
    std::lock_guard lock(m_);
    feed_status_ = status;
  }
  void set_package(std::string bytes, bool with_content_length = true) {
    std::lock_guard lock(m_);
    package_ = std::move(bytes);
    package_length_ = with_content_length;
  }

  // `base() + "/hop/" + name` answers 302 to `location`; the address is returned.
  std::string redirect(const std::string& name, std::string location) {
    std::lock_guard lock(m_);
    hops_.emplace_back("/hop/" + name, std::move(location));
    return base() + "/hop/" + name;
  }
  // This server under an address that is not loopback but still reaches it: connecting to
  // 0.0.0.0 lands on the local host, so a hop there that is followed shows in the counts.
  std::string elsewhere() const { return "http://0.0.0.0:" + std::to_string(port_); }
  int hop_requests() const {
    std::lock_guard lock(m_);
    return hop_requests_;
  }

  // The package's first kilobyte, then a stall.
  void stall_package() { stall_ = true; }

  std::vector<Seen> feed_requests() const {
    std::lock_guard lock(m_);
    return feed_requests_;
  }
  int package_requests() const { return package_requests_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  int feed_status_ = 204;
  std::string feed_body_;
  std::string package_;
  bool package_length_ = true;
  std::vector<Seen> feed_requests_;
  std::vector<std::pair<std::string, std::string>> hops_;
  int hop_requests_ = 0;
  std::atomic<int> package_requests_{0};
  std::atomic<bool> stall_{false};
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace update_test
