#pragma once
// HTTP client over libcurl. Every request is bound to a context: when the context ends the
// transfer is abandoned at once (even a long poll), and the error wraps ctx->Err().
//
// Error texts never contain the request URL (only the method and curl's reason, which names
// at most the host and port), nor header values or the Basic auth credentials, so a token in a
// URL path or a header cannot leak through an error or a log line.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvantis::base {

// The request could not be completed: connection refused, name not resolved, reset, ...
inline const Error ErrHTTPTransport = Error::New("http transport failure");
// The request's time limit passed. Errors wrapping this also wrap ErrHTTPTransport.
inline const Error ErrHTTPTimeout = Error::New("http request timed out");
// The request's body sink refused a chunk. Errors wrapping this also wrap ErrHTTPTransport.
inline const Error ErrHTTPBodyRefused = Error::New("http body refused by the receiver");

struct BasicAuth {
  std::string user{};
  std::string password{};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};  // sent with its exact length for methods other than GET and HEAD
  // Overall limit for connecting, sending and reading the whole answer; zero means the client's.
  std::chrono::milliseconds timeout{0};
  // Longest time without a byte of the answer arriving; the transfer then fails as timed out.
  // For streams that have no overall limit. Zero means none. Checked about once a second.
  std::chrono::milliseconds silence{0};
  std::optional<BasicAuth> basicAuth{};
  // When set, the answer's body is handed here chunk by chunk, with the answer's status,
  // instead of being kept in HttpResponse::body; returning false ends the transfer
  // (ErrHTTPBodyRefused). Lets a caller stream a large download to disk, stop it at a size
  // limit, or look at a status without reading the body.
  std::function<bool(long status, std::string_view chunk)> bodySink{};
};

struct HttpResponse {
  long status = 0;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // names as sent by the server

  // First header value with that name (ASCII case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

// s percent-encoded for one URL path segment or query value: only letters, digits and "-._~"
// stay as they are.
std::string EscapeURLPart(std::string_view s);

// Safe for concurrent use; each request uses its own transfer.
class HttpClient {
 public:
  // timeout: the default overall limit per request; zero means none.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Any status is a response; only failures to complete the exchange are errors
  // (ErrHTTPTransport, ErrHTTPTimeout, or the context's error).
  [[nodiscard]] Result<HttpResponse> Do(const ContextPtr& ctx, const HttpRequest& req) const;

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace corvantis::base
