// The libcurl wrapper of kestovane_base, against a loopback server (the recognizer's cloud
// path is its first user).

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "kestovane_base/http.hpp"
#include "support.hpp"

namespace kestovane_base::http {
namespace {

using kestovane_asr::testing::eventually;
using kestovane_asr::testing::shared_runtime;
using namespace std::chrono_literals;

// Answers PUT /echo on its own thread, reflecting method, body and one header, so a test can see
// what really went over the wire. The 201 status differs from the usual 200 to show that the
// client passes the code on.
class Loopback {
 public:
  Loopback() {
    server_.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Seen-Header", req.get_header_value("X-Custom"));
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    // Binding happens before the thread starts, so url() has the real port as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Loopback() {
    stopping_ = true;
    // Stop makes the listening call return; the join must follow, because destroying a thread that
    // is still joinable terminates the process.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, RequestAndResponse) {
  Loopback server;
  Client client;
  Request request;
  request.method = "PUT";
  request.url = server.url("/echo");
  request.headers.emplace_back("X-Custom", "value 1");
  request.body = "payload";
  // Goes through the coroutine send, while the refused request below uses the blocking perform, so
  // both entry points are touched.
  auto r = kestovane_base::async::block_on(shared_runtime(), client.send(request));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_TRUE(r->is_success());
  EXPECT_EQ(r->body, "PUT payload");
  // The server sent this as X-Seen-Header; the lookup has to ignore case.
  EXPECT_EQ(r->header("x-seen-header"), "value 1");
  EXPECT_EQ(r->header("missing"), std::nullopt);

  auto refused = client.perform(
      {.method = "GET", .url = "file:///etc/passwd", .headers = {}, .body = {}, .form = {}});
  EXPECT_FALSE(refused);  // only http and https
}

TEST(HttpClient, BodyLimit) {
  Loopback server;
  Request request;
  request.method = "PUT";
  request.url = server.url("/echo");
  request.body = "payload";  // answered with the 11 bytes "PUT payload"
  // Builds a fresh client per limit, leaving the time-outs empty so that the limit is what differs
  // between the two runs.
  auto limited = [](std::size_t limit) {
    return Client({.connect_timeout = {},
                   .total_timeout = {},
                   .user_agent = {},
                   .follow_redirects = true,
                   .max_body_bytes = limit});
  };
  // The limit is inclusive: 11 bytes pass at 11 and fail at 10. The error carries method and URL
  // in front of the reason.
  auto fits = limited(11).perform(request);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->body, "PUT payload");
  auto too_large = limited(10).perform(request);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(),
            "PUT " + request.url + " failed: response body larger than the limit of 10 bytes");
}

// Answers one request with a body that never ends, and notices when the client hangs up.
class EndlessBody {
 public:
  EndlessBody() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
    // then reads it back for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the listener and port are ready for the thread to use.
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessBody() {
    // The order matters: the flag ends a running send loop, the shutdown wakes a thread still
    // blocked in accept4, and the descriptor is closed after the join so the thread can't use it
    // once it is gone.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/endless"; }

  // Written by the server thread and polled by the test, hence atomic.
  std::atomic<bool> started{false};
  std::atomic<bool> client_gone{false};

 private:
  void serve() {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    // The array includes a terminating zero byte, which the send leaves out with the minus one.
    // Chunked encoding lets the body go on without a declared length.
    const char head[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    (void)::send(c, head, sizeof head - 1, MSG_NOSIGNAL);
    started = true;
    // Each round sends one chunk of a single byte and never the zero-length chunk that would end
    // the body. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
    // signal that kills the test process.
    while (!stopping_) {
      (void)::send(c, "1\r\nx\r\n", 6, MSG_NOSIGNAL);
      pollfd p{c, POLLIN, 0};
      // Waits up to 5 ms, which also paces the loop. Readable with nothing to receive means the
      // client closed the connection, a negative result that it was reset.
      if (::poll(&p, 1, 5) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) {
        client_gone = true;
        break;
      }
    }
    ::close(c);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Answers every request with `head` (status line and headers) and then sends nothing more,
// holding the connection until the client hangs up.
class HeadOnly {
 public:
  explicit HeadOnly(std::string head) : head_(std::move(head)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Same shutdown order as EndlessBody: flag, wake, join, close.
  ~HeadOnly() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Also the way out when the destructor shuts the listener down.
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
      pollfd p{c, POLLIN, 0};
      // Keeps the connection open without sending. Closing it here would let the client fail on a
      // cut-off body, and the test could not tell that from a verdict on the head.
      while (!stopping_ && !(::poll(&p, 1, 5) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0)) {
      }
      ::close(c);
    }
  }

  std::string head_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(HttpClient, AnnouncedBodyPastTheLimitEndsTheTransferAtTheHead) {
  // 5 GiB announced, nothing sent: judged when the headers arrive, not at a first body byte
  // that never comes (the time-out is only there to end the wait of a client that misses it).
  HeadOnly server("HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\n");
  // The limit of 1024 is far below the announced 5368709120 bytes, a number that also needs more
  // than 32 bits.
  Client client({.connect_timeout = {},
                 .total_timeout = 5s,
                 .user_agent = {},
                 .follow_redirects = true,
                 .max_body_bytes = 1024});
  const Request get{.method = "GET", .url = server.url(), .headers = {}, .body = {}, .form = {}};
  const std::string too_large =
      "GET " + server.url() + " failed: response body larger than the limit of 1024 bytes";
  auto performed = client.perform(get);
  ASSERT_FALSE(performed);
  EXPECT_EQ(performed.error(), too_large);

  // Stays false if the limit is judged before the head handler is called, so a caller is not told
  // of a response that is then refused.
  bool head_seen = false;
  auto streamed = client.stream(
      get, [&](const ResponseHead&) { return head_seen = true; },
      [](std::string_view) { return true; });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), too_large);
  EXPECT_FALSE(head_seen);

  // A head handler hears of the head as it arrives, body or not.
  Client unlimited(
      {.connect_timeout = {}, .total_timeout = 5s, .user_agent = {}, .follow_redirects = true});
  // Filled in by the handler, which then returns false. That stop is asked for by the caller, so
  // the result is a success with the status and not an error.
  std::optional<std::uint64_t> announced;
  auto stopped = unlimited.stream(
      get,
      [&](const ResponseHead& head) {
        announced = head.content_length;
        return false;
      },
      [](std::string_view) { return true; });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->status, 200);
  EXPECT_EQ(announced, 5368709120u);

  // The length a HEAD request is told is no body.
  auto head = client.perform(
      {.method = "HEAD", .url = server.url(), .headers = {}, .body = {}, .form = {}});
  // This is the client with the 1024-byte limit again, so success shows the limit was not applied
  // to the announced length.
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
}

TEST(HttpClient, AbortingTheCallerStopsTheTransfer) {
  EndlessBody server;
  Client client;
  auto h = shared_runtime().spawn(
      client.send({.method = "GET", .url = server.url(), .headers = {}, .body = {}, .form = {}}));
  // Aborting earlier could hit a request that has not reached the server, and there would be no
  // running transfer to stop.
  ASSERT_TRUE(eventually([&] { return server.started.load(); }));
  h.abort();
  auto joined = h.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  // A cancelled join alone would not prove that the transfer ended; the server seeing the hang-up
  // does. It happens on another thread, so it is awaited.
  EXPECT_TRUE(eventually([&] { return server.client_gone.load(); }));
}

// These texts end up in the recognizer's cloud errors after "HTTP ". A code without a known
// phrase, such as 299, gives the bare number with no trailing space.
TEST(HttpClient, StatusTexts) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(299), "299");
}

}  // namespace
}  // namespace kestovane_base::http
