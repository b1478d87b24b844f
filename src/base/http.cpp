/*
 * Runs one HTTP exchange per call on libcurl's multi interface, so that waiting can be cut short
 * from another thread. Do sets up a fresh easy handle, registers a Waker with the context, and
 * alternates curl_multi_perform with curl_multi_poll until the transfer finishes, fails, is
 * canceled or stays silent too long. Meanwhile onHeader and onBody fill the response or feed the
 * caller's sink through pointers to locals of Do. After the loop the Waker is detached before
 * Handles frees the curl objects, and the outcome is judged in a fixed order: cancellation, multi
 * error, silence, then the transfer's own result.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <new>

#include "base/format.h"
#include "base/text.h"

namespace corvantis::base {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets the context's done-callback wake a transfer that is blocked in curl_multi_poll. The
// callback may run on another thread at any moment, even after the request returned, so it
// only ever touches the multi handle under the lock and while it is attached.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  bool canceled = false;

  void Wake() {
    std::lock_guard lk(mu);
    canceled = true;
    if (multi) curl_multi_wakeup(multi);
  }
  bool Canceled() {
    std::lock_guard lk(mu);
    return canceled;
  }
  void Detach() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;
  // The easy handle must leave the multi handle before either is cleaned up, and the header list
  // goes last because libcurl keeps a pointer to it rather than a copy.
  ~Handles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }
};

struct BodyTarget {
  CURL* easy;
  // Starts at the time the request is set up and moves with each body chunk, so connecting and
  // waiting for the headers count as silence.
  Clock::time_point lastByte;
  std::string* buf;
  const std::function<bool(long, std::string_view)>* sink;
  bool refused = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<BodyTarget*>(user);
  t->lastByte = Clock::now();
  if (*t->sink) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!(*t->sink)(status, std::string_view(data, size * n))) {
      t->refused = true;
      return 0;  // curl ends the transfer with a write error
    }
    return size * n;
  }
  t->buf->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  // libcurl hands over one header line per call, without a terminating NUL. The blank line that
  // ends the headers has no colon and is dropped.
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after a redirect or 100-continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<HttpResponse> HttpClient::Do(const ContextPtr& ctx, const HttpRequest& req) const {
  globalInit();
  std::string method = req.method.empty() ? "GET" : req.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (ctx->Done()) return Fail(Err("http {}: {}", method, ctx->Err()));

  Handles h;
  h.easy = curl_easy_init();
  h.multi = curl_multi_init();
  if (!h.easy || !h.multi) return Fail(Error::Wrap("http " + method + ": curl init failed", {ErrHTTPTransport}));

  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.easy;
  BodyTarget body{e, Clock::now(), &resp.body, &req.bodySink};
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A request's own limit replaces the client's: 5000 ms against a default of 30000 gives 5000,
  // and 0 falls back to 30000. If both are 0, no limit is set.
  auto limit = req.timeout.count() > 0 ? req.timeout : timeout_;
  if (limit.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // The explicit size lets the body hold NUL bytes. libcurl does not copy the data, so req.body
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const auto& [name, value] : req.headers) {
    // A line break would smuggle extra headers into the request.
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value))
      return Fail(Error::New("http " + method + ": invalid header " + Quote(name)));
    // libcurl takes "Name:" with no value as an order to leave the header out; "Name;" sends it
    // empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    h.headers = curl_slist_append(h.headers, line.c_str());
  }
  // Stops libcurl from adding "Expect: 100-continue" and holding back a larger body while it waits
  // for the server's go-ahead.
  h.headers = curl_slist_append(h.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);

  if (req.basicAuth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, req.basicAuth->user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.basicAuth->password.c_str());
  }

  if (curl_multi_add_handle(h.multi, e) != CURLM_OK)
    return Fail(Error::Wrap("http " + method + ": curl add handle failed", {ErrHTTPTransport}));
  h.added = true;

  auto waker = std::make_shared<Waker>();
  waker->multi = h.multi;
  uint64_t reg = ctx->OnDone([waker] { waker->Wake(); });

  CURLMcode mc = CURLM_OK;
  bool silent = false;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK || running == 0 || waker->Canceled()) break;
    if (req.silence.count() > 0 && Clock::now() - body.lastByte > req.silence) {
      silent = true;
      break;
    }
    // Returns on socket activity, on curl_multi_wakeup or after a second at most, which bounds how
    // late silence is seen: a 5000 ms limit trips roughly 5 to 6 seconds after the last chunk.
    mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK || waker->Canceled()) break;
  }
  ctx->RemoveOnDone(reg);
  // Once multi is cleared under the lock, a late Wake only sets its flag and cannot reach the
  // handle that is freed when Do returns.
  waker->Detach();

  if (waker->Canceled()) return Fail(Err("http {}: {}", method, ctx->Err()));
  if (mc != CURLM_OK)
    return Fail(Error::Wrap("http " + method + ": " + curl_multi_strerror(mc), {ErrHTTPTransport}));
  if (silent) return Fail(Error::Wrap("http " + method + ": no data for " + std::to_string(req.silence.count()) + " ms",
                                      {ErrHTTPTimeout, ErrHTTPTransport}));

  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    std::string msg = "http " + method + ": " + reason;
    // A refusal reaches curl only as a write error, so the flag set in onBody is what tells it
    // from other failures.
    if (body.refused) return Fail(Error::Wrap(std::move(msg), {ErrHTTPBodyRefused, ErrHTTPTransport}));
    if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(Error::Wrap(std::move(msg), {ErrHTTPTimeout, ErrHTTPTransport}));
    return Fail(Error::Wrap(std::move(msg), {ErrHTTPTransport}));
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

std::string EscapeURLPart(std::string_view s) {
  // A length of 0 would make curl_easy_escape measure the text with strlen, but a string_view need
  // not end in a NUL.
  if (s.empty()) return {};
  const std::unique_ptr<char, decltype(&curl_free)> out(
      curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size())), &curl_free);
  if (!out) throw std::bad_alloc();
  return out.get();
}

}  // namespace corvantis::base
