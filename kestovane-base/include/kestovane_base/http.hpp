// A small HTTP client over libcurl: one request, one complete response.
//
//   http::Client client({.connect_timeout = 10s, .total_timeout = 30s});
//   http::Request req{.method = "POST", .url = url};
//   req.form.push_back({.name = "file", .data = bytes, .file_name = "a.wav",
//                       .content_type = "audio/wav"});
//   req.headers.emplace_back("Authorization", "Bearer " + key);
//   auto resp = co_await client.send(std::move(req));   // on the blocking pool
//
// Failures to complete the exchange (connection, TLS, time-out, cancellation) come back as
// text; any HTTP status is a response. `stream` hands a body to the caller chunk by chunk
// instead of keeping it (large downloads). Header values are never part of an error text, so a
// credential sent in a header cannot leak through one. Only http and https are allowed, also
// for redirects; an `address_rule` narrows that for the first address and every redirect.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovane_base::http {

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;                         // sent unchanged
  std::optional<std::string> file_name;     // makes it a file part
  std::optional<std::string> content_type;  // e.g. "audio/wav"
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // raw body (ignored when `form` is not empty)
  std::vector<FormPart> form;       // multipart/form-data body, parts in this order
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string body;

  bool is_success() const { return status >= 200 && status <= 299; }
  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// What a transfer must at least move: `bytes_per_second` on average over every `window`.
struct LowSpeedLimit {
  std::uint64_t bytes_per_second = 1;
  std::chrono::milliseconds window{60'000};
};

struct ClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;  // the whole exchange
  std::string user_agent;                                  // empty: none sent
  bool follow_redirects = true;                            // at most 10
  // A stalled or crawling transfer ends with an error instead of waiting for ever.
  std::optional<LowSpeedLimit> low_speed = std::nullopt;
  // A response body longer than this ends the transfer with an error: an announced
  // (unencoded) length as soon as the headers arrive, a received one (counted decoded) at the
  // byte past it.
  std::optional<std::uint64_t> max_body_bytes = std::nullopt;
  // Judges every address the client is about to ask: the request's own and each redirect's
  // target. A refusal ends the transfer with the rule's text ("... failed: <text>") before
  // anything is asked of that address.
  std::function<std::expected<void, std::string>(std::string_view url)> address_rule = {};
};

// Status and headers of the final response, and its announced body length.
struct ResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> content_length;

  bool is_success() const { return status >= 200 && status <= 299; }
};

// Where a streamed body goes, for callers that check it as it arrives and need to know how
// far the exchange got. Both run on the thread that performs the transfer, so they own (or
// share) whatever they touch.
struct BodySink {
  // Once, with the final response's status and headers (body empty), as soon as they have
  // arrived, also when the body is empty. An error ends the transfer with that text.
  std::function<std::expected<void, std::string>(const Response& head)> on_head;
  // Each piece of the body, in order. An error ends the transfer with that text.
  std::function<std::expected<void, std::string>(std::string_view chunk)> on_chunk;
};

// Why a streamed transfer ended without completing.
struct StreamError {
  enum class Stage {
    no_response,  // nothing arrived: connection, TLS, time-out or cancellation before the head
    body,         // the head arrived, the body was cut short (time-out included)
    refused,      // the sink said no; `message` is its text unchanged
  };
  Stage stage = Stage::no_response;
  std::string message;
};

// `stream` callbacks. Returning false from the head handler ends the transfer there without
// reading the body; returning false from the chunk handler ends it with an error.
using HeadHandler = std::function<bool(const ResponseHead&)>;
using ChunkHandler = std::function<bool(std::string_view)>;

class Client {
 public:
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const { return options_; }

  // Blocking. `cancel`, when given, stops the transfer soon after it becomes true.
  std::expected<Response, std::string> perform(const Request& request,
                                               const std::atomic<bool>* cancel = nullptr) const;

  // Runs `perform` on the blocking pool. Aborting the awaiting task stops the transfer.
  boost::asio::awaitable<std::expected<Response, std::string>> send(Request request) const;

  // Blocking. Like `perform`, but the final response's body goes to `on_chunk` as it arrives.
  // `on_head` is called once, when the final response's headers have arrived. A chunk
  // handler that refuses a chunk gives "... failed: stopped by the receiver".
  std::expected<ResponseHead, std::string> stream(const Request& request,
                                                  const HeadHandler& on_head,
                                                  const ChunkHandler& on_chunk,
                                                  const std::atomic<bool>* cancel = nullptr) const;

  // `stream` into a `BodySink`, telling apart a transfer that never got a response, one whose
  // body was cut short and one the sink refused. The returned response has an empty body.
  std::expected<Response, StreamError> perform_streaming(
      const Request& request, const BodySink& sink,
      const std::atomic<bool>* cancel = nullptr) const;
  // Runs `perform_streaming` on the blocking pool. Aborting the awaiting task stops the
  // transfer; the sink may still see a call while the transfer winds down.
  boost::asio::awaitable<std::expected<Response, StreamError>> send_streaming(Request request,
                                                                              BodySink sink) const;

 private:
  ClientOptions options_;
};

// Standard reason phrase ("Unauthorized"); empty for an unknown code.
std::string_view reason_phrase(long status);
// "401 Unauthorized", or just "599" for a code without a phrase.
std::string status_text(long status);

}  // namespace kestovane_base::http
