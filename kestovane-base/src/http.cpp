/*
 * Performs HTTP exchanges with libcurl, either collecting the body or handing it to callbacks
 * piece by piece. Each call prepares an easy handle and a Transfer record, then drives them
 * through a multi handle on the calling thread. The curl callbacks share that Transfer: header
 * lines build the head, the head is judged against the size limit and the caller's handler, and
 * body bytes follow. A callback that wants to stop records why and returns a value that makes curl
 * abort, and the recorded reason outranks curl's own error. The coroutine versions run the same
 * blocking calls through async::spawn_blocking and cancel them through a shared flag.
 */
#include "kestovane_base/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "kestovane_base/async.hpp"
#include "kestovane_base/text.hpp"

namespace kestovane_base::http {
namespace {

// curl's global setup must run before any handle is made. The once flag lets concurrent callers
// wait for a single initialisation, and repeated calls do nothing more.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// State of one exchange, reached by the curl callbacks through a raw pointer. It must therefore
// stay at one address until the transfer is over. The handler and rule pointers are borrowed, and
// null means that nobody is asked.
struct Transfer {
  CURL* easy = nullptr;
  Response response;  // headers always; the body only when no chunk handler takes it
  std::optional<std::uint64_t> max_body;
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  bool follow_redirects = true;
  const std::function<std::expected<void, std::string>(std::string_view)>* address_rule = nullptr;
  bool no_body = false;  // a HEAD request: an announced length is no body
  bool head_delivered = false;
  // Kept apart from `failure`: a head handler that says no ends the transfer early, but
  // run_transfer does not report that as an error.
  bool stopped_at_head = false;
  std::optional<std::string> failure;  // our own reason for ending the transfer
  std::uint64_t body_bytes = 0;
  std::uint64_t wire_bytes = 0;  // headers and body, for the low-speed check
};

ResponseHead head_of(Transfer& t) {
  ResponseHead head;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &head.status);
  // curl reports -1 when no length was announced; content_length then stays empty instead of
  // turning into a huge unsigned number.
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    head.content_length = static_cast<std::uint64_t>(length);
  head.headers = t.response.headers;
  return head;
}

// Announced or received, a body past the limit gets the same text.
std::string body_too_large(std::uint64_t limit) {
  return "response body larger than the limit of " + std::to_string(limit) + " bytes";
}

// False when the transfer must end here (a refused head, or a body announced too long).
bool deliver_head(Transfer& t) {
  // Set before anything can refuse, so the handler is asked at most once per transfer, whichever
  // callback gets here first.
  t.head_delivered = true;
  auto head = head_of(t);
  // The announced length counts encoded bytes; only an unencoded one says how much will come.
  const bool encoded = t.response.header("Content-Encoding").has_value();
  // With a limit of 1000, a plain response announcing 1500 fails here before its body is read. The
  // same announcement with a Content-Encoding passes, and on_body counts the bytes as they arrive.
  // This check comes before the handler, which therefore never sees a head that is over the limit.
  if (t.max_body && !encoded && !t.no_body && head.content_length &&
      *head.content_length > *t.max_body) {
    t.failure = body_too_large(*t.max_body);
    return false;
  }
  if (t.on_head && !(*t.on_head)(head)) {
    t.stopped_at_head = true;
    return false;
  }
  return true;
}

// curl takes any return value other than the number of bytes offered as an order to abort, hence
// the 0 on each refusal.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->wire_bytes += n;
  // Normally on_header has already judged the head. This covers a body that arrives first, so no
  // byte is stored or passed on before the judgement.
  if (!t->head_delivered && !deliver_head(*t)) return 0;
  // Compares with the room left rather than adding, so nothing can overflow. With a limit of 10
  // and 8 bytes received, 2 more fit and 3 are refused. The min keeps the unsigned subtraction
  // from going below zero.
  if (t->max_body && n > *t->max_body - std::min(t->body_bytes, *t->max_body)) {
    t->failure = body_too_large(*t->max_body);
    return 0;
  }
  t->body_bytes += n;
  if (t->on_chunk) {
    if (!(*t->on_chunk)(std::string_view(data, n))) {
      t->failure = "stopped by the receiver";
      return 0;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

// Whether the response whose headers just ended is the one whose body the caller gets: not
// an interim 1xx, nor a redirect that curl is about to follow.
bool is_final_response(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  // Interim answers such as 100 are followed by another set of headers, so they must not count as
  // the delivered head.
  if (status < 200) return false;
  // A 302 with a Location is passed over only while redirects are followed. With following off, or
  // without a Location (a 304, for example), it is the caller's response.
  if (status >= 300 && status < 400 && t.follow_redirects && t.response.header("Location"))
    return false;
  return true;
}

// False, with the reason kept, when the caller's rule refuses `url`.
bool address_allowed(Transfer& t, std::string_view url) {
  // Both a missing rule and an empty std::function allow every address; calling an empty one would
  // throw.
  if (!t.address_rule || !*t.address_rule) return true;
  auto ok = (*t.address_rule)(url);
  if (ok) return true;
  t.failure = std::move(ok).error();
  return false;
}

// The absolute address a Location header leads to from the address just asked, resolved
// the way curl resolves it when it follows.
std::optional<std::string> redirect_target(Transfer& t, const std::string& location) {
  // At this point the effective URL is still the one that gave the redirect, which makes it the
  // base for a relative Location.
  const char* current = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || !current || curl_url_set(u.get(), CURLUPART_URL, current, 0) != CURLUE_OK)
    return std::nullopt;
  // Setting a URL on a handle that already holds one resolves it against the old: from path
  // `/a/x`, Location `y` leads to `/a/y`. Unsupported schemes are let through the parsing so that
  // the rule gets to see them; the protocol options in prepare() still limit what curl will fetch.
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                   CURLU_ALLOW_SPACE | CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  // The string belongs to curl, so it is copied before curl_free releases it.
  std::string target(out);
  curl_free(out);
  return target;
}

// A redirect about to be followed is judged before curl connects anywhere for it.
bool redirect_allowed(Transfer& t) {
  if (!t.address_rule || !*t.address_rule) return true;
  const auto location = t.response.header("Location");
  if (!location) return true;
  const auto target = redirect_target(t, *location);
  // With a rule in force, a target that cannot be resolved cannot be judged, so the transfer ends
  // instead of going on unjudged.
  if (!target) {
    t.failure = "invalid redirect address `" + *location + "`";
    return false;
  }
  return address_allowed(t, *target);
}

// Called before every request curl sends, the first and each followed redirect's: the
// address it is about to ask is the one the rule judges, whatever led there.
int on_prerequest(void* user, char*, char*, int, int) {
  // curl calls this once the connection is up but before the request is sent. That is later than
  // redirect_allowed, which works on the Location header, so a followed redirect is judged at both
  // points.
  auto* t = static_cast<Transfer*>(user);
  const char* url = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
  if (!url || !address_allowed(*t, url)) {
    // address_allowed leaves the rule's own reason in place; this text is only for the case where
    // curl gave no URL.
    if (!t->failure) t->failure = "no address to judge";
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// curl passes one complete header line per call, and a return value other than its length aborts
// the transfer. Headers of successive responses all come through here.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->wire_bytes += line.size();
  // A status line starts the headers of a new response (after a redirect or a 100 Continue).
  if (line.starts_with("HTTP/")) {
    // Drops the headers of the earlier response, so the caller ends up with those of the last one
    // only.
    t->response.headers.clear();
    return size * count;
  }
  // The blank line ends them: the head is judged now, not at a first body byte that may
  // never come (a body announced too long, then nothing sent).
  if (line == "\r\n" || line == "\n") {
    // Once the head is delivered, a further blank line, such as the one after trailers, must not
    // deliver it again.
    if (t->head_delivered) return size * count;
    if (!is_final_response(*t)) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      // A response that is not final is either an interim one, which just waits for the next
      // status line, or a redirect about to be followed, whose target is judged now.
      if (status >= 300 && !redirect_allowed(*t)) return 0;
      return size * count;
    }
    if (!deliver_head(*t)) return 0;
    return size * count;
  }
  auto colon = line.find(':');
  // Splits at the first colon only, so a value such as `a:80` stays whole. Lines without a colon
  // are dropped. Repeated names are kept as separate entries in order of arrival, and
  // Response::header returns the first.
  if (colon != std::string_view::npos) {
    auto name = text::trim_white_space(line.substr(0, colon));
    auto value = text::trim_white_space(line.substr(colon + 1));
    t->response.headers.emplace_back(std::string(name), std::string(value));
  }
  return size * count;
}

// A non-empty `detail` wins over the code's text. The callers in this file pass CURLE_OK with
// their own reason, giving for example `GET <url> failed: cancelled`.
std::string failure_text(const Request& request, CURLcode code, const char* detail) {
  std::string reason = detail && *detail ? detail : curl_easy_strerror(code);
  return request.method + " " + request.url + " failed: " + reason;
}

// curl reads 0 as "not set" rather than "at once", so zero and negative durations become 1 ms, the
// shortest limit it can express.
long as_curl_ms(std::chrono::milliseconds d) {
  return d.count() <= 0 ? 1L : static_cast<long>(d.count());
}

// Marks the transfer cancelled unless the awaiting coroutine got its result.
struct CancelOnUnwind {
  // Shared with the blocking job, which may still be running after the coroutine that owns this
  // guard is gone.
  std::shared_ptr<std::atomic<bool>> flag;
  bool done = false;
  ~CancelOnUnwind() {
    if (!done) flag->store(true);
  }
};

// Drives one transfer through a multi handle, so that cancellation and the low-speed limit
// are looked at every few milliseconds even while the peer sends nothing (curl's own checks
// run about once a second and its low-speed time is whole seconds). Returns the error text.
std::optional<std::string> run_transfer(CURL* h, Transfer& t, const ClientOptions& options,
                                        const std::atomic<bool>* cancel, const char* curl_error) {
  using steady = std::chrono::steady_clock;
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return std::string("could not create an HTTP transfer");
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, h) != CURLM_OK)
    return std::string("could not create an HTTP transfer");

  // Upper bound on one wait, and so on how late a cancellation is noticed. A low-speed window
  // shortens it to a quarter: 200 ms gives 50, 1000 ms stays at 100, and 2 ms is raised from 0 to
  // 1 so that the loop does not spin.
  int poll_ms = 100;
  if (options.low_speed)
    poll_ms = static_cast<int>(
        std::clamp<std::int64_t>(options.low_speed->window.count() / 4, 1, poll_ms));
  auto window_start = steady::now();
  std::uint64_t window_bytes = 0;
  std::optional<std::string> error;
  for (int running = 1;;) {
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      error = curl_multi_strerror(mc);
      break;
    }
    // Tested before the cancel flag and the speed limit, so a transfer that has just finished
    // keeps its result.
    if (!running) break;
    // Relaxed order is enough, because the flag only says "stop" and publishes no other data.
    if (cancel && cancel->load(std::memory_order_relaxed)) {
      error = "cancelled";
      break;
    }
    if (const auto& slow = options.low_speed) {
      const auto now = steady::now();
      // Speed is judged over whole windows, each starting where the last one was judged. At 100
      // bytes per second and a 500 ms window, at least 50 bytes must have come since window_bytes
      // was noted; 49 end the transfer.
      if (now - window_start >= slow->window) {
        const auto needed =
            slow->bytes_per_second * static_cast<std::uint64_t>(slow->window.count()) / 1000;
        if (t.wire_bytes - window_bytes < needed) {
          error = "Operation too slow: less than " + std::to_string(slow->bytes_per_second) +
                  " bytes per second over " + std::to_string(slow->window.count()) + " ms";
          break;
        }
        window_start = now;
        window_bytes = t.wire_bytes;
      }
    }
    // Sleeps until a socket is ready or poll_ms has passed, so the checks above run even with a
    // silent peer.
    mc = curl_multi_poll(m, nullptr, 0, poll_ms, nullptr);
    if (mc != CURLM_OK) {
      error = curl_multi_strerror(mc);
      break;
    }
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  // The messages belong to the multi handle and do not survive the removal below, so they are read
  // first. After an early break there may be none, and `result` stays CURLE_OK; `error` then
  // carries the reason.
  while (CURLMsg* msg = curl_multi_info_read(m, &left))
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  // The easy handle must leave the multi handle before either is cleaned up; `multi` is freed on
  // return, `h` later by its owner.
  curl_multi_remove_handle(m, h);

  // The order matters. A callback that stops the transfer also makes curl report a write or abort
  // error, so the recorded outcome has to be looked at before curl's. A head handler's refusal
  // counts as a normal end.
  if (t.stopped_at_head) return std::nullopt;
  if (t.failure) return t.failure;
  if (error) return error;
  if (result != CURLE_OK)
    return std::string(curl_error && *curl_error ? curl_error : curl_easy_strerror(result));
  return std::nullopt;
}

}  // namespace

// Returns a copy of the first match, ignoring ASCII case, or nothing when the header is absent. An
// empty value still counts as present.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::equals_ignore_ascii_case(key, name)) return value;
  return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  global_init();
}

namespace {

// Everything about one exchange but how it is driven: options, headers, body, callbacks.
struct PreparedTransfer {
  // Declared first so that it is destroyed last: the form and the header list, which the handle
  // refers to, are freed before it.
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // curl writes through a stored pointer to this buffer, so the struct must not move while the
  // handle is in use.
  char error[CURL_ERROR_SIZE] = {};
};

// Returns the error text, or nothing on success. The handle keeps pointers into `p`, `transfer`
// and `request`, and `transfer` keeps one into `options`; all four must outlive the transfer.
std::optional<std::string> prepare(PreparedTransfer& p, Transfer& transfer,
                                   const ClientOptions& options, const Request& request) {
  p.easy.reset(curl_easy_init());
  if (!p.easy) return std::string("could not create an HTTP transfer");
  CURL* h = p.easy.get();
  transfer.easy = h;
  transfer.max_body = options.max_body_bytes;
  transfer.follow_redirects = options.follow_redirects;
  if (options.address_rule) transfer.address_rule = &options.address_rule;
  transfer.no_body = request.method == "HEAD";

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, p.error);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which a program with several threads cannot
  // have.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Both lists are needed: this one limits the first address, the next one limits where a redirect
  // may lead.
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
  // Without a rule the callback stays unset, since on_prerequest would have nothing to ask.
  if (transfer.address_rule) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prerequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  }

  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(p.header_list.get(), line.c_str());
    if (!next) return std::string("could not build the request headers");
    // The append returns the head of a list that already contains the old nodes. Ownership is
    // given up before the reset, which would otherwise free nodes still in use. If the append
    // fails, `p` still owns the old list.
    p.header_list.release();
    p.header_list.reset(next);
  }
  // No "Expect: 100-continue" round trip before an upload.
  {
    curl_slist* next = curl_slist_append(p.header_list.get(), "Expect:");
    if (!next) return std::string("could not build the request headers");
    p.header_list.release();
    p.header_list.reset(next);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, p.header_list.get());

  // The first match decides what is sent: a form wins over a body, and a request with neither is
  // handled by its method. GET needs no branch because it is curl's default.
  if (!request.form.empty()) {
    p.mime.reset(curl_mime_init(h));
    if (!p.mime) return std::string("could not build the multipart form");
    for (const auto& part : request.form) {
      curl_mimepart* mp = curl_mime_addpart(p.mime.get());
      if (!mp) return std::string("could not build the multipart form");
      CURLcode rc = curl_mime_name(mp, part.name.c_str());
      // curl copies the part's data here, and the explicit size lets it contain zero bytes.
      if (rc == CURLE_OK) rc = curl_mime_data(mp, part.data.data(), part.data.size());
      if (rc == CURLE_OK && part.file_name) rc = curl_mime_filename(mp, part.file_name->c_str());
      if (rc == CURLE_OK && part.content_type) rc = curl_mime_type(mp, part.content_type->c_str());
      if (rc != CURLE_OK) return "multipart part \"" + part.name + "\": " + curl_easy_strerror(rc);
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, p.mime.get());
    // A form or a body makes curl send POST. For PUT and the like only the method word is
    // replaced, and the upload itself works the same way.
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body) {
    // The size is given because the body may contain zero bytes. curl does not copy the data set
    // on the next line, so the request must stay alive until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    // Replacing only the method word would leave curl waiting for the announced body, which a HEAD
    // response does not send.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return std::nullopt;
}

}  // namespace

// Sets no handlers, so on_body gathers the whole body in transfer.response. A status such as 404
// is an ordinary result; the error side is for exchanges that could not be completed.
std::expected<Response, std::string> Client::perform(const Request& request,
                                                     const std::atomic<bool>* cancel) const {
  global_init();
  PreparedTransfer p;
  Transfer transfer;
  if (auto failed = prepare(p, transfer, options_, request)) return std::unexpected(*failed);
  if (auto failed = run_transfer(p.easy.get(), transfer, options_, cancel, p.error))
    return std::unexpected(failure_text(request, CURLE_OK, failed->c_str()));
  curl_easy_getinfo(p.easy.get(), CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

// Hands the body to `on_chunk` and returns only the head. If `on_head` returns false, the head
// still comes back as a success, so a caller that needs to know must remember its own refusal, as
// perform_streaming does.
std::expected<ResponseHead, std::string> Client::stream(const Request& request,
                                                        const HeadHandler& on_head,
                                                        const ChunkHandler& on_chunk,
                                                        const std::atomic<bool>* cancel) const {
  global_init();
  PreparedTransfer p;
  Transfer transfer;
  if (auto failed = prepare(p, transfer, options_, request)) return std::unexpected(*failed);
  transfer.on_head = &on_head;
  transfer.on_chunk = &on_chunk;
  if (auto failed = run_transfer(p.easy.get(), transfer, options_, cancel, p.error))
    return std::unexpected(failure_text(request, CURLE_OK, failed->c_str()));
  // An empty body never reached the body callback.
  if (!transfer.head_delivered && !deliver_head(transfer) && !transfer.stopped_at_head)
    return std::unexpected(failure_text(request, CURLE_OK, transfer.failure->c_str()));
  return head_of(transfer);
}

// Puts a BodySink on top of stream() and sorts failures by stage: refused by the sink, broken
// before a head came, or broken after it. The returned Response has an empty body, as the sink has
// received the chunks.
std::expected<Response, StreamError> Client::perform_streaming(
    const Request& request, const BodySink& sink, const std::atomic<bool>* cancel) const {
  Response head_seen;
  bool got_head = false;
  std::optional<std::string> refused;
  // A sink runs inside curl's callbacks, which an exception must not cross.
  auto guarded = [&](auto&& f) -> bool {
    try {
      auto r = f();
      // The first refusal ends the transfer, so `refused` holds the reason that the caller sees.
      if (!r) refused = std::move(r).error();
    } catch (const std::exception& e) {
      refused = e.what();
    } catch (...) {
      refused = "unknown failure in the body sink";
    }
    return !refused;
  };
  HeadHandler on_head = [&](const ResponseHead& head) {
    got_head = true;
    head_seen.status = head.status;
    head_seen.headers = head.headers;
    if (!sink.on_head) return true;
    if (guarded([&] { return sink.on_head(head_seen); })) return true;
    return false;
  };
  ChunkHandler on_chunk = [&](std::string_view chunk) {
    if (!sink.on_chunk) return true;
    return guarded([&] { return sink.on_chunk(chunk); });
  };
  auto done = stream(request, on_head, on_chunk, cancel);
  // Checked before `done`: after a refused head stream() reports success, and after a refused
  // chunk it has only the general "stopped by the receiver".
  if (refused) return std::unexpected(StreamError{StreamError::Stage::refused, *refused});
  if (!done)
    return std::unexpected(StreamError{
        got_head ? StreamError::Stage::body : StreamError::Stage::no_response, done.error()});
  // Taken again from the finished transfer, since header lines may still arrive after the sink saw
  // the head.
  head_seen.status = done->status;
  head_seen.headers = done->headers;
  return head_seen;
}

boost::asio::awaitable<std::expected<Response, StreamError>> Client::send_streaming(
    Request request, BodySink sink) const {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  CancelOnUnwind guard{cancel};
  // Everything is captured by value, so the job can outlive this coroutine. The captured `cancel`
  // pointer keeps the flag alive for as long as the job reads it.
  auto job = [client = *this, request = std::move(request), sink = std::move(sink), cancel]() {
    return client.perform_streaming(request, sink, cancel.get());
  };
  // If the coroutine is destroyed while waiting here, the guard's destructor raises the flag and
  // run_transfer stops at its next check.
  auto result = co_await async::spawn_blocking(std::move(job));
  guard.done = true;
  co_return result;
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

// Unlisted codes give an empty view. The others point to string literals, so the result stays
// valid for the whole run.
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

// Gives `404 Not Found` for a listed code and the bare number, such as `299`, for one without a
// phrase.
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
