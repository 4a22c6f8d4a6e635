#include "kestovane_base/http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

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
  std::optional<std::size_t> max_body_bytes;
  bool body_too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->max_body_bytes && n > *t->max_body_bytes - t->response.body.size()) {
    t->body_too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->response.body.append(data, n);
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

std::expected<Response, std::string> Client::perform(const Request& request,
                                                     const std::atomic<bool>* cancel) const {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected("could not create an HTTP transfer");
  CURL* h = easy.get();
  Transfer transfer;
  transfer.cancel = cancel;
  transfer.max_body_bytes = options_.max_body_bytes;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (!options_.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (options_.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, as_curl_ms(*options_.connect_timeout));
  if (options_.total_timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, as_curl_ms(*options_.total_timeout));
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
    if (!next) return std::unexpected("could not build the request headers");
    header_list.release();
    header_list.reset(next);
  }
  // No "Expect: 100-continue" round trip before an upload.
  {
    curl_slist* next = curl_slist_append(header_list.get(), "Expect:");
    if (!next) return std::unexpected("could not build the request headers");
    header_list.release();
    header_list.reset(next);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(h));
    if (!mime) return std::unexpected("could not build the multipart form");
    for (const auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      if (!p) return std::unexpected("could not build the multipart form");
      CURLcode rc = curl_mime_name(p, part.name.c_str());
      if (rc == CURLE_OK) rc = curl_mime_data(p, part.data.data(), part.data.size());
      if (rc == CURLE_OK && part.file_name) rc = curl_mime_filename(p, part.file_name->c_str());
      if (rc == CURLE_OK && part.content_type) rc = curl_mime_type(p, part.content_type->c_str());
      if (rc != CURLE_OK)
        return std::unexpected("multipart part \"" + part.name + "\": " + curl_easy_strerror(rc));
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
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return std::unexpected(failure_text(request, rc, "cancelled"));
  if (transfer.body_too_large)
    return std::unexpected(failure_text(
        request, rc,
        ("response body larger than " + std::to_string(*options_.max_body_bytes) + " bytes")
            .c_str()));
  if (rc != CURLE_OK) return std::unexpected(failure_text(request, rc, error));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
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
