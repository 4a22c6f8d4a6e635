#include "kestovane_base/http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "kestovane_base/async.hpp"
#include "kestovane_base/text.hpp"

namespace kestovane_base::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  Response response;
  const std::atomic<bool>* cancel = nullptr;
  CURL* easy = nullptr;
  // Streaming only.
  const BodySink* sink = nullptr;
  bool follow_redirects = true;
  bool head_delivered = false;
  std::optional<std::string> sink_error;
  std::optional<std::size_t> max_body_bytes;
  bool body_too_large = false;
};

// A sink runs inside curl's callbacks, which an exception must not cross.
template <class F>
std::expected<void, std::string> guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure in the body sink"));
  }
}

// Hands the final head to the sink once; false when the sink refused it.
bool deliver_head(Transfer& t) {
  if (t.head_delivered) return !t.sink_error;
  t.head_delivered = true;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (!t.sink->on_head) return true;
  auto accepted = guarded([&] { return t.sink->on_head(t.response); });
  if (!accepted) {
    t.sink_error = std::move(accepted).error();
    return false;
  }
  return true;
}

// The head that just ended is one curl moves past on its own: an interim response, or a
// redirect it is about to follow.
bool is_passing_head(const Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code <= 199) return true;
  return t.follow_redirects && code >= 300 && code <= 399 && code != 304 &&
         t.response.header("Location").has_value();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->sink) {
    if (t->max_body_bytes && n > *t->max_body_bytes - t->response.body.size()) {
      t->body_too_large = true;
      return 0;  // ends the transfer with a write error
    }
    t->response.body.append(data, n);
    return n;
  }
  if (!deliver_head(*t)) return 0;
  if (t->sink->on_chunk) {
    auto taken = guarded([&] { return t->sink->on_chunk(std::string_view(data, n)); });
    if (!taken) {
      t->sink_error = std::move(taken).error();
      return 0;
    }
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A status line starts the headers of a new response (after a redirect or a 100 Continue).
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return size * count;
  }
  if (text::trim_white_space(line).empty()) {
    // The blank line ends a head; a streamed body learns here where it stands.
    if (t->sink && !t->head_delivered && !is_passing_head(*t) && !deliver_head(*t)) return 0;
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto name = text::trim_white_space(line.substr(0, colon));
    auto value = text::trim_white_space(line.substr(colon + 1));
    t->response.headers.emplace_back(std::string(name), std::string(value));
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel && t->cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

std::string failure_text(const Request& request, CURLcode code, const char* detail) {
  std::string reason = detail && *detail ? detail : curl_easy_strerror(code);
  return request.method + " " + request.url + " failed: " + reason;
}

long as_curl_ms(std::chrono::milliseconds d) {
  return d.count() <= 0 ? 1L : static_cast<long>(d.count());
}

// Marks the transfer cancelled unless the awaiting coroutine got its result.
struct CancelOnUnwind {
  std::shared_ptr<std::atomic<bool>> flag;
  bool done = false;
  ~CancelOnUnwind() {
    if (!done) flag->store(true);
  }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::equals_ignore_ascii_case(key, name)) return value;
  return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  global_init();
}

namespace {

// The outcome of one curl run, before it is read as a whole or a streamed exchange.
struct Outcome {
  CURLcode code = CURLE_OK;
  std::string error;  // set up failures and curl's detail
  bool set_up_failed = false;
};

Outcome run_transfer(const ClientOptions& options, const Request& request, Transfer& transfer) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return {CURLE_FAILED_INIT, "could not create an HTTP transfer", true};
  CURL* h = easy.get();
  transfer.easy = h;
  transfer.follow_redirects = options.follow_redirects;
  transfer.max_body_bytes = options.max_body_bytes;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (!options.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, as_curl_ms(*options.connect_timeout));
  if (options.total_timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, as_curl_ms(*options.total_timeout));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) return {CURLE_OUT_OF_MEMORY, "could not build the request headers", true};
    header_list.release();
    header_list.reset(next);
  }
  // No "Expect: 100-continue" round trip before an upload.
  {
    curl_slist* next = curl_slist_append(header_list.get(), "Expect:");
    if (!next) return {CURLE_OUT_OF_MEMORY, "could not build the request headers", true};
    header_list.release();
    header_list.reset(next);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(h));
    if (!mime) return {CURLE_OUT_OF_MEMORY, "could not build the multipart form", true};
    for (const auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      if (!p) return {CURLE_OUT_OF_MEMORY, "could not build the multipart form", true};
      CURLcode rc = curl_mime_name(p, part.name.c_str());
      if (rc == CURLE_OK) rc = curl_mime_data(p, part.data.data(), part.data.size());
      if (rc == CURLE_OK && part.file_name) rc = curl_mime_filename(p, part.file_name->c_str());
      if (rc == CURLE_OK && part.content_type) rc = curl_mime_type(p, part.content_type->c_str());
      if (rc != CURLE_OK)
        return {rc, "multipart part \"" + part.name + "\": " + curl_easy_strerror(rc), true};
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  Outcome out{rc, {}, false};
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    out.error = failure_text(request, rc, "cancelled");
  } else if (transfer.body_too_large) {
    out.error = failure_text(
        request, rc,
        ("response body larger than " + std::to_string(*options.max_body_bytes) + " bytes")
            .c_str());
  } else if (rc != CURLE_OK) {
    out.error = failure_text(request, rc, error);
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    if (transfer.sink) deliver_head(transfer);  // a head that never reached a blank line
  }
  transfer.easy = nullptr;
  return out;
}

}  // namespace

std::expected<Response, std::string> Client::perform(const Request& request,
                                                     const std::atomic<bool>* cancel) const {
  Transfer transfer;
  transfer.cancel = cancel;
  Outcome out = run_transfer(options_, request, transfer);
  if (out.code != CURLE_OK) return std::unexpected(std::move(out.error));
  return std::move(transfer.response);
}

std::expected<Response, StreamError> Client::perform_streaming(
    const Request& request, const BodySink& sink, const std::atomic<bool>* cancel) const {
  Transfer transfer;
  transfer.cancel = cancel;
  transfer.sink = &sink;
  Outcome out = run_transfer(options_, request, transfer);
  if (transfer.sink_error)
    return std::unexpected(StreamError{StreamError::Stage::refused, *transfer.sink_error});
  if (out.code != CURLE_OK) {
    auto stage = transfer.head_delivered && !out.set_up_failed ? StreamError::Stage::body
                                                               : StreamError::Stage::no_response;
    return std::unexpected(StreamError{stage, std::move(out.error)});
  }
  return std::move(transfer.response);
}

boost::asio::awaitable<std::expected<Response, std::string>> Client::send(Request request) const {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  CancelOnUnwind guard{cancel};
  // The job owns copies of everything it touches: an aborted caller does not wait for it.
  auto job = [client = *this, request = std::move(request), cancel]() {
    return client.perform(request, cancel.get());
  };
  auto result = co_await async::spawn_blocking(std::move(job));
  guard.done = true;
  co_return result;
}

boost::asio::awaitable<std::expected<Response, StreamError>> Client::send_streaming(
    Request request, BodySink sink) const {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  CancelOnUnwind guard{cancel};
  auto job = [client = *this, request = std::move(request), sink = std::move(sink), cancel]() {
    return client.perform_streaming(request, sink, cancel.get());
  };
  auto result = co_await async::spawn_blocking(std::move(job));
  guard.done = true;
  co_return result;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string status_text(long status) {
  std::string out = std::to_string(status);
  auto reason = reason_phrase(status);
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

}  // namespace kestovane_base::http
