/*
 * Runs the HTTP client against a real loopback server to pin how each outcome is reported. A 404
 * is still a response, while a cancelled context, a passed deadline, a time limit and a refused
 * connection give errors that Is can tell apart. One route echoes what it received; the other
 * blocks on a condition variable shared with the test thread, which keeps a request in flight
 * while the test or a limit ends it.
 */
#include "testutil/net.h"
#include "base/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvantis::base {
namespace {

using namespace std::chrono_literals;

// A loopback server: /echo reflects the request, /slow answers only when released.
class TestServer {
 public:
  TestServer() {
    svr_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Seen-Auth", req.get_header_value("Authorization"));
      res.set_content(req.method + " " + req.get_header_value("X-Token") + " " + req.body, "text/plain");
    });
    svr_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(mu_);
      ++arrived_;
      cv_.notify_all();
      // The client may have given up long before; the bound lets the handler finish even if
      // Release is never called.
      cv_.wait_for(lk, 20s, [&] { return released_; });
      res.set_content("late", "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs
    for (int i = 0; i < 1000 && !svr_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~TestServer() {
    // Has to come before stop() and join(): a /slow handler still waiting would hold up the
    // server's shutdown until its 20 s ran out.
    Release();
    svr_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool WaitArrived() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return arrived_ > 0; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

using testutil::ClosedPort;

TEST(HttpClient, SendsMethodHeadersBodyAndBasicAuth) {
  TestServer srv;
  HttpClient client(5s);
  // The body has a NUL inside, so its length is given: 7 bytes of JSON, the NUL and 4 of "tail"
  // make 12. The echo puts the 9 bytes of "POST abc " in front, hence 21 below, and shows that the
  // lower-case method is sent in capitals.
  HttpRequest req{.method = "post",
                  .url = srv.URL("/echo"),
                  .headers = {{"X-Token", "abc"}, {"Content-Type", "application/json"}},
                  .body = std::string("{\"a\":1}\0tail", 12),
                  .basicAuth = BasicAuth{"opencode", "secret"}};
  auto res = client.Do(Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, std::string("POST abc {\"a\":1}\0tail", 21));
  EXPECT_EQ(res->Header("x-seen-auth"), "Basic b3BlbmNvZGU6c2VjcmV0");
}

TEST(HttpClient, NonSuccessStatusIsAResponse) {
  TestServer srv;
  auto res = HttpClient(5s).Do(Background(), HttpRequest{.url = srv.URL("/missing")});
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 404);
}

TEST(HttpClient, HeaderWithLineBreakIsRefused) {
  TestServer srv;
  auto res = HttpClient(5s).Do(Background(), HttpRequest{.method = "POST",
                                                         .url = srv.URL("/echo"),
                                                         .headers = {{"X-Token", "a\r\nX-Evil: 1"}}});
  ASSERT_FALSE(res.has_value());
  // The line break would end X-Token and start a second header. Refusing it is not a transport
  // failure, so code that handles those will not match this error.
  EXPECT_FALSE(Is(res.error(), ErrHTTPTransport));
}

TEST(HttpClient, CancelAbortsALongRequestAtOnce) {
  TestServer srv;
  auto [ctx, cancel] = WithCancel(Background());
  Result<HttpResponse> res;
  std::thread t([&, ctx = ctx] { res = HttpClient(60s).Do(ctx, HttpRequest{.url = srv.URL("/slow")}); });
  // Cancelling only once the handler has the request makes this a test of interrupting a wait for
  // the response, not of refusing to start.
  ASSERT_TRUE(srv.WaitArrived());
  auto start = std::chrono::steady_clock::now();
  cancel();
  t.join();
  // The client's limit is 60 s and the handler's 20 s, so an end within 500 ms can only come from
  // the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  EXPECT_FALSE(Is(res.error(), ErrHTTPTransport));
  EXPECT_EQ(res.error().Message(), "http GET: context canceled");
}

TEST(HttpClient, ContextDeadlineAndEndedContext) {
  TestServer srv;
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto res = HttpClient().Do(ctx, HttpRequest{.url = srv.URL("/slow")});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded));

  // The same context has already ended, so even the quick route must fail, and with the deadline
  // error again.
  auto again = HttpClient().Do(ctx, HttpRequest{.url = srv.URL("/echo")});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrDeadlineExceeded));
}

TEST(HttpClient, RequestTimeoutIsATransportFailure) {
  TestServer srv;
  struct Case {
    std::chrono::milliseconds clientLimit, requestLimit;
  };
  // A request limit of 0 leaves the client's 200 ms in force; in the second case the request's 200
  // ms overrides the client's 60 s.
  for (auto c : {Case{200ms, 0ms}, Case{60s, 200ms}}) {
    auto start = std::chrono::steady_clock::now();
    auto res = HttpClient(c.clientLimit).Do(Background(), HttpRequest{.url = srv.URL("/slow"), .timeout = c.requestLimit});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(Is(res.error(), ErrHTTPTimeout));
    // A timeout matches both errors, so a caller that must treat it differently has to test for
    // ErrHTTPTimeout first.
    EXPECT_TRUE(Is(res.error(), ErrHTTPTransport));
    EXPECT_FALSE(Is(res.error(), ErrCanceled));
  }
}

TEST(HttpClient, ConnectionRefusedKeepsSecretsOutOfTheError) {
  int port = ClosedPort();
  // The path, the query, a header and the password each carry the word SECRET, so the one search
  // at the end covers all four.
  HttpRequest req{.method = "POST",
                  .url = "http://127.0.0.1:" + std::to_string(port) + "/botSECRET-TOKEN/getUpdates?key=SECRET-Q",
                  .headers = {{"Authorization", "Bearer SECRET-HEADER"}},
                  .basicAuth = BasicAuth{"opencode", "SECRET-PW"}};
  auto res = HttpClient(5s).Do(Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(Is(res.error(), ErrHTTPTransport));
  EXPECT_FALSE(Is(res.error(), ErrHTTPTimeout));
  const std::string& msg = res.error().Message();
  EXPECT_TRUE(msg.starts_with("http POST: ")) << msg;
  EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
}

}  // namespace
}  // namespace corvantis::base
