/*
 * Drives the opencode client over real HTTP against a scripted server on the loopback interface. A
 * test sets answers by path, calls the client, then checks the decoded result and, where it
 * matters, the requests the server recorded. Failures are compared by the ClientErr operation name
 * and often by the full message text, so rewording a message in the client means changing it here
 * too. The last tests cover the filter that blanks echoed prompts while an answer arrives.
 */
#include "testutil/net.h"
#include "opencode/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/text.h"

namespace corvantis::opencode {
namespace {

using namespace std::chrono_literals;
using base::Json;

// One request as the server received it. A header that was not sent is recorded as an empty
// string.
struct Seen {
  std::string method, path /* as sent, query included */, body, auth, contentType, directory;
};

// A scripted agent server: each path answers with a fixed status and body; requests are recorded.
class FakeServer {
 public:
  // The port is bound before the thread starts, so port_ is final when the constructor returns and
  // the system has picked a free one. The same handler serves GET and POST, and the method is told
  // apart only in the record.
  FakeServer() {
    // Runs on the server's threads while the test thread calls Answer and Requests, so both
    // containers are touched under mu_.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      seen_.push_back(Seen{req.method, req.target, req.body, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"), req.get_header_value("x-opencode-directory")});
      // The lookup uses the path without its query, whereas the record above keeps the whole
      // target: an answer set for /api/session/s/message also serves the request that ends in
      // ?order=desc&limit=200. A path without an answer gets a 404, and the request is still
      // recorded.
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    };
    svr_.Get(".*", handler);
    svr_.Post(".*", handler);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // Waits at most about 5 s (1000 times 5 ms) for the listening loop, so that tests and the
    // destructor's stop() meet a server that is already running.
    for (int i = 0; i < 1000 && !svr_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~FakeServer() {
    // stop() makes listen_after_bind return, which lets the thread end. The join has to come
    // before the members go away, because the handler uses them and destroying a joinable
    // std::thread terminates the program.
    svr_.stop();
    thread_.join();
  }
  // A second answer for the same path replaces the first, which lets a table of cases reuse one
  // server.
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard lk(mu_);
    answers_[path] = {status, std::move(body)};
  }
  // Hands out a copy made under the lock, so the caller can walk it without holding mu_.
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // The client knows the server by port alone, so the server has to outlive the calls made through
  // it. The short WarmupPause keeps tests quick when the warm-up requests fail and are repeated.
  Client MakeClient(std::string password = "", std::string dir = "") const {
    Client c;
    c.BaseURL = "http://127.0.0.1:" + std::to_string(port_);
    c.Password = std::move(password);
    c.Dir = std::move(dir);
    c.WarmupPause = 1ms;
    return c;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<Seen> seen_;
};

using testutil::ClosedPort;

// Finds the ClientErr inside an error and records a test failure when there is none. The static
// empty value then gives the caller something to read instead of a null pointer. Callers read the
// returned reference while err is still alive.
const ClientErr& ClientErrOf(const base::Error& err) {
  static const ClientErr none;
  const ClientErr* ce = base::As<ClientErr>(err);
  EXPECT_NE(ce, nullptr) << err.Message();
  return ce ? *ce : none;
}

TEST(Client, RequestsCarryHeadersAuthAndBodies) {
  FakeServer srv;
  srv.Answer("/api/session", 200, R"({"data":{"id":"ses_1"}})");
  // Makes the warm-up reads fail, yet CreateSession still has to return the id it was given.
  srv.Answer("/api/model", 503, "warming");
  srv.Answer("/api/session/ses_1/prompt", 200, R"({"data":{"id":"msg_1","timeCreated":1797336217249}})");
  Client c = srv.MakeClient("pw", "/work/tree");

  auto id = c.CreateSession(base::Background(), "dev");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(*id, "ses_1");
  auto adm = c.Prompt(base::Background(), "ses_1", "do \"it\"\n");
  ASSERT_TRUE(adm.has_value()) << adm.error().Message();
  EXPECT_EQ(adm->ID, "msg_1");
  EXPECT_EQ(adm->TimeCreated, 1797336217249);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);  // create, two warm-ups whose failures do not matter, prompt
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/session");
  // Bodies are compared as parsed JSON, so spacing and member order do not matter here; PromptBody
  // has a test of its own for the exact bytes.
  EXPECT_EQ(Json::parse(reqs[0].body), Json({{"agent", "dev"}}));
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "GET /api/model");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "GET /api/model");
  EXPECT_EQ(Json::parse(reqs[3].body), Json::parse(R"({"prompt":{"text":"do \"it\"\n"}})"));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.auth, "Basic b3BlbmNvZGU6cHc=");  // opencode:pw
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.directory, "/work/tree");
  }
}

TEST(Client, PromptWithBytesThatAreNotUTF8GoesOutWithReplacementCharacters) {
  FakeServer srv;
  srv.Answer("/api/session/ses_1/prompt", 200, R"({"data":{"id":"msg_1"}})");
  Client c = srv.MakeClient();
  // A diff of a Latin-1 file: "Grüße" as single bytes.
  auto adm = c.Prompt(base::Background(), "ses_1", "+Gr\xFC\xDF" "e\n+ok \xD0\x96");
  ASSERT_TRUE(adm.has_value()) << adm.error().Message();
  auto reqs = srv.Requests();
  // Prompt sends a single request; the two model reads seen in the test above belong to
  // CreateSession.
  ASSERT_EQ(reqs.size(), 1u);
  // FC and DF are each invalid alone and become one U+FFFD apiece (EF BF BD), while D0 96 is a
  // complete character and passes as Ж. The literal is split before the e because a hex escape
  // takes in every hex digit that follows it.
  EXPECT_EQ(Json::parse(reqs[0].body)["prompt"]["text"], "+Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e\n+ok Ж");
}

TEST(Client, OptionalHeadersAndEmptyAgent) {
  FakeServer srv;
  srv.Answer("/api/session", 200, R"({"data":{"id":"ses_2"}})");
  Client c = srv.MakeClient();
  ASSERT_TRUE(c.CreateSession(base::Background(), "").has_value());
  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  // An empty agent is left out of the body, so the server gets an empty object and not an agent
  // with an empty name.
  EXPECT_EQ(reqs[0].body, "{}");
  // With no password and no directory nothing is recorded for either header, while the content
  // type is sent regardless.
  EXPECT_EQ(reqs[0].auth, "");
  EXPECT_EQ(reqs[0].directory, "");
  EXPECT_EQ(reqs[0].contentType, "application/json");
}

TEST(Client, OperationFailures) {
  FakeServer srv;
  const std::string longBody(1000, 'x');
  // One scripted answer, the call that meets it and the error expected from it. The op is also the
  // word that follows "opencode api" in the message.
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;
    std::function<base::Error(Client&)> call;
    std::string op;
    std::string message;
  };
  // These lambdas take .error() without looking for a value first, so a case belongs in the table
  // only if its answer makes the call fail.
  auto createErr = [](Client& c) { return c.CreateSession(base::Background(), "a").error(); };
  auto promptErr = [](Client& c) { return c.Prompt(base::Background(), "s", "p").error(); };
  auto messagesErr = [](Client& c) { return c.Messages(base::Background(), "s").error(); };
  auto activeErr = [](Client& c) { return c.Active(base::Background(), "s").error(); };
  // Status bodies are cut at 300 bytes, moved back to a character boundary: after 299 x's the
  // two-byte я would end at 301, so it is dropped whole and 299 bytes remain. A 200 can fail as
  // well: a missing id or a null answer is reported as an empty id, while a value of the wrong
  // type is named by its place, such as data.id, with the expected and the actual type.
  const Case cases[] = {
      {"status body is cut", "/api/session/s/message", 500, longBody, messagesErr, "messages",
       "opencode api messages: status 500: " + std::string(300, 'x') + "..."},
      {"cut keeps whole characters", "/api/session/s/message", 500, std::string(299, 'x') + "яяя", messagesErr,
       "messages", "opencode api messages: status 500: " + std::string(299, 'x') + "..."},
      {"bytes that are not UTF-8", "/api/session", 502, "bad \xFF gateway", createErr, "create",
       "opencode api create: status 502: bad \xEF\xBF\xBD gateway"},
      {"short status body", "/api/session", 404, "nope", createErr, "create", "opencode api create: status 404: nope"},
      {"no session id", "/api/session", 200, R"({"data":{}})", createErr, "create",
       "opencode api create: пустой id сессии"},
      {"null answer", "/api/session", 200, "null", createErr, "create", "opencode api create: пустой id сессии"},
      {"no prompt id", "/api/session/s/prompt", 200, R"({"data":{"timeCreated":5}})", promptErr, "prompt",
       "opencode api prompt: пустой id промпта в ответе"},
      {"wrong id type", "/api/session/s/prompt", 200, R"({"data":{"id":7}})", promptErr, "prompt",
       "opencode api prompt: невалидный ответ: data.id: expected string, got number"},
      {"messages not a list", "/api/session/s/message", 200, R"({"data":{"a":1}})", messagesErr, "messages",
       "opencode api messages: невалидный ответ: data: expected array, got object"},
      {"active not an object", "/api/session/active", 200, R"({"data":[]})", activeErr, "active",
       "opencode api active: невалидный ответ: data: expected object, got array"},
      {"abort status", "/api/session/s/interrupt", 409, "busy",
       [](Client& c) { return c.Interrupt(base::Background(), "s"); }, "abort",
       "opencode api abort: status 409: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a path, so the answer has to be set again before every call.
    srv.Answer(c.path, c.status, c.body);
    Client client = srv.MakeClient();
    base::Error err = c.call(client);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(ClientErrOf(err).Op, c.op);
  }

  srv.Answer("/api/session", 200, "{not json");
  Client client = srv.MakeClient();
  auto bad = client.CreateSession(base::Background(), "");
  ASSERT_FALSE(bad.has_value());
  // Only the beginning is compared, because the rest is the JSON library's own description of the
  // parse error.
  EXPECT_TRUE(bad.error().Message().starts_with("opencode api create: невалидный ответ: [json.exception.parse_error"))
      << bad.error().Message();
}

TEST(Client, MessagesDecodeTheServerShape) {
  FakeServer srv;
  // Newest first, with five shapes: a finished answer, one still being written, one that failed, a
  // user prompt with its text at the top level, and a model switch that has no id.
  srv.Answer("/api/session/ses_1/message", 200, R"({"data":[
    {"id":"msg_3","time":{"created":1797336238075,"completed":1797336240272},"type":"assistant","agent":"dev",
     "model":{"id":"m","providerID":"p","variant":"v"},"content":[{"type":"text","id":"t","text":"Done."}],
     "finish":"stop","cost":0,"tokens":{"input":1}},
    {"id":"msg_2","time":{"created":1797336236199},"type":"assistant","model":null,
     "content":[{"type":"tool","name":"bash","state":{"status":"running"}}],"error":null},
    {"id":"msg_e","time":{"created":1797336236000,"completed":1797336236001},"type":"assistant",
     "finish":"error","error":{"type":"unknown","message":"Provider turn interrupted"},"content":[]},
    {"id":"msg_1","time":{"created":1797336233941},"text":"Say hello","type":"user"},
    {"time":{"created":1797336233000},"type":"model-switched","model":{"id":"m","providerID":"p"}}
  ],"cursor":{"next":"x"}})");
  Client c = srv.MakeClient();
  auto msgs = c.Messages(base::Background(), "ses_1");
  ASSERT_TRUE(msgs.has_value()) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), 5u);
  const V2Message& done = (*msgs)[0];
  EXPECT_EQ(done.ID, "msg_3");
  EXPECT_EQ(done.Type, "assistant");
  ASSERT_TRUE(done.Model.has_value());
  // The reference prints as provider, model and variant, so providerID p, id m and variant v give
  // p/m/v.
  EXPECT_EQ(done.Model->String(), "p/m/v");
  EXPECT_EQ(done.Finish, "stop");
  EXPECT_EQ(done.Time.Created, 1797336238075);
  EXPECT_EQ(done.Time.Completed, 1797336240272);
  ASSERT_EQ(done.Content.size(), 1u);
  EXPECT_EQ(done.Content[0].Type, "text");
  EXPECT_EQ(done.Content[0].Text, "Done.");
  EXPECT_TRUE(done.Finished());

  const V2Message& working = (*msgs)[1];
  // A JSON null for model or error reads the same as a missing member. If the null error counted
  // as an error, this message would look finished while its tool is still running.
  EXPECT_FALSE(working.Model.has_value());
  EXPECT_FALSE(working.Error.has_value());
  EXPECT_FALSE(working.Time.Completed.has_value());
  EXPECT_EQ(working.Content.at(0).Type, "tool");
  EXPECT_FALSE(working.Finished());

  ASSERT_TRUE((*msgs)[2].Error.has_value());
  EXPECT_EQ((*msgs)[2].Error->Message, "Provider turn interrupted");
  // A user message carries no content member, which gives an empty list and not a decoding error.
  EXPECT_TRUE((*msgs)[3].Content.empty());
  EXPECT_EQ((*msgs)[4].Type, "model-switched");

  // The query asks for the newest 200 messages, newest first, which is the order the extraction
  // helpers expect.
  EXPECT_EQ(srv.Requests().back().path, "/api/session/ses_1/message?order=desc&limit=200");
}

// Usage figures never fail a poll: what cannot be read counts as not reported.
TEST(Client, MessagesDecodeUsageLeniently) {
  FakeServer srv;
  srv.Answer("/api/session/ses_1/message", 200, R"({"data":[
    {"id":"full","type":"assistant","time":{"created":5},"cost":0.0123,
     "tokens":{"input":1200,"output":300,"reasoning":45,"cache":{"read":800,"write":20}}},
    {"id":"partial","type":"assistant","time":{"created":4},"tokens":{"output":7.0}},
    {"id":"odd","type":"assistant","time":{"created":3},"cost":"1.5",
     "tokens":{"input":-3,"output":"9","cache":[1]}},
    {"id":"working","type":"assistant","time":{"created":2}},
    {"id":"user","type":"user","time":{"created":1},"text":"hi","cost":9}
  ]})");
  Client c = srv.MakeClient();
  auto msgs = c.Messages(base::Background(), "ses_1");
  ASSERT_TRUE(msgs.has_value()) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), 5u);
  EXPECT_EQ((*msgs)[0].Usage, (model::Usage{1200, 300, 45, 800, 20, 0.0123}));
  // Figures that were not reported stay 0, and 7.0 is accepted as the whole number 7.
  EXPECT_EQ((*msgs)[1].Usage, (model::Usage{0, 7, 0, 0, 0, 0}));
  // The cost is a string, input is negative, output is a string and cache is an array, so nothing
  // can be used. The Usage is still present: an empty optional would not equal Usage{}.
  EXPECT_EQ((*msgs)[2].Usage, model::Usage{});
  // Without cost and tokens there is no Usage at all, which keeps "not reported yet" apart from
  // zero. The user message has none either, although it carries a cost of 9.
  EXPECT_FALSE((*msgs)[3].Usage.has_value());
  EXPECT_FALSE((*msgs)[4].Usage.has_value());
}

TEST(Client, Active) {
  FakeServer srv;
  Client c = srv.MakeClient();
  // A session is active when its id is a key of data. Missing or null data means that nothing
  // runs, unlike the array in the failure table above, which is refused.
  struct Case {
    std::string body;
    bool want;
  };
  for (const auto& tc : {Case{R"({"data":{"ses_1":{"type":"running"}}})", true},
                         Case{R"({"data":{"ses_other":{}}})", false}, Case{R"({"data":{}})", false},
                         Case{R"({"data":null})", false}, Case{R"({})", false}}) {
    srv.Answer("/api/session/active", 200, tc.body);
    auto active = c.Active(base::Background(), "ses_1");
    ASSERT_TRUE(active.has_value()) << tc.body << ": " << active.error().Message();
    EXPECT_EQ(*active, tc.want) << tc.body;
  }
}

// The configured providers (custom ones included) against the configured model, as the real
// server shows them; what the owner is told for each.
TEST(Client, ModelsAndWhatTheyMeanForTheAgents) {
  FakeServer srv;
  Client c = srv.MakeClient();
  const std::string two = R"({"providers":[{"id":"opencode","models":{"big-pickle":{},"free-b":{}}},)"
                          R"({"id":"mine","models":{"m":{"id":"m"}}}],"default":{"opencode":"big-pickle"}})";
  // Two answers feed one notice. The provider list has to be readable, but a 404 from /config only
  // leaves the choice unknown, and then nothing is said. A config that can be read but names no
  // model is a different case: the notice then names the server's default, built from the default
  // map as opencode/big-pickle.
  struct Case {
    std::string providers;
    int configStatus;
    std::string config;
    std::string notice;
  };
  // Having no models at all outranks the configured one: mine/m with an empty provider list is
  // reported as no models, not as a missing mine/m. A provider without a models member, like p,
  // adds nothing to the list.
  for (const auto& tc : {
           Case{two, 200, R"({"model":"mine/m"})", ""},
           Case{two, 404, "", ""},  // a server that does not show its choice
           Case{two, 200, R"({"$schema":"x"})",
                "в настройках opencode не выбрана модель — агенты возьмут «opencode/big-pickle», если она доступна"},
           Case{two, 200, R"({"model":"mine/gone"})",
                "модели «mine/gone» из настроек opencode нет среди моделей агент-сервера"},
           Case{R"({"providers":[],"default":{}})", 200, R"({"model":"mine/m"})",
                "у агент-сервера нет ни одной модели"},
           Case{R"({"providers":[{"id":"p"}],"default":{}})", 200, "{}", "у агент-сервера нет ни одной модели"},
       }) {
    srv.Answer("/config/providers", 200, tc.providers);
    srv.Answer("/config", tc.configStatus, tc.config);
    auto offer = c.Models(base::Background());
    ASSERT_TRUE(offer.has_value()) << tc.providers << ": " << offer.error().Message();
    EXPECT_EQ(ModelNotice(*offer), tc.notice) << tc.providers << " " << tc.config;
  }
  // An empty optional in Chosen stands for the unknown choice, checked here without a server.
  EXPECT_EQ(ModelNotice({.Models = {"mine/m"}, .Chosen = std::nullopt}), "") << "a server that does not show its choice";

  // /config still holds the readable answer of the last case, so the failure can come only from
  // the provider list.
  srv.Answer("/config/providers", 200, R"({"providers":{"id":"p"}})");
  auto bad = c.Models(base::Background());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ClientErrOf(bad.error()).Op, "models");
  EXPECT_EQ(bad.error().Message(), "opencode api models: невалидный ответ: providers: expected array, got object");
}

TEST(Client, SessionIdStaysOneSegment) {
  FakeServer srv;
  srv.Answer("/api/session/active", 200, R"({"data":{}})");
  Client c = srv.MakeClient();
  (void)c.Messages(base::Background(), "../active");
  // Dots and slash are percent-encoded, so the id cannot turn the request into one for another
  // path such as /api/session/active. No answer is set for this path and the result is dropped,
  // because only the request line matters.
  EXPECT_EQ(srv.Requests().back().path, "/api/session/%2E%2E%2Factive/message?order=desc&limit=200");
}

TEST(Client, UnreachableServerAndCancellation) {
  Client c;
  c.BaseURL = "http://127.0.0.1:" + std::to_string(ClosedPort());
  c.Password = "SECRET-PW";
  auto res = c.Messages(base::Background(), "ses_1");
  ASSERT_FALSE(res.has_value());
  const std::string& msg = res.error().Message();
  // A failed connection is reported as connect, not as the operation that was tried, which was
  // messages here.
  EXPECT_TRUE(msg.starts_with("opencode api connect: ")) << msg;
  // The password was set above so that this check has something to find: it must not show up in
  // the error text.
  EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
  EXPECT_EQ(ClientErrOf(res.error()).Op, "connect");
  // The cause has to be found both through the outer error and through the Err kept in ClientErr,
  // so callers may test either one.
  EXPECT_TRUE(base::Is(res.error(), base::ErrHTTPTransport));
  EXPECT_TRUE(base::Is(ClientErrOf(res.error()).Err, base::ErrHTTPTransport));

  // The server is up and the context is cancelled before the call, so cancellation alone explains
  // the failure and timing plays no part. Had the request gone out, the 404 would have come back
  // with the operation active.
  FakeServer srv;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  Client live = srv.MakeClient();
  auto canceled = live.Active(ctx, "ses_1");
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(ClientErrOf(canceled.error()).Op, "connect");
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled));
}

// Bytes of a prompt that are not UTF-8 become U+FFFD one by one, as ToValidUTF8 replaces them.
TEST(PromptBody, SameBytesAsTheJsonWriter) {
  // The cases go through JSON escapes, control characters, multi-byte text and several kinds of
  // invalid UTF-8. The zero byte is added as a one-character string because a string built from a
  // plain literal ends at the first zero.
  const std::vector<std::string> cases = {
      "",
      "plain text",
      "quotes \" and \\ backslash / slash",
      "\b\f\n\r\t line breaks and tabs",
      std::string("\x01\x02\x1f\x7f controls", 12) + std::string(1, '\0') + "nul",
      "кириллица и 😀 emoji",
      "+Gr\xFC\xDF" "e Latin-1 bytes",
      "truncated \xD0",
      "overlong \xC0\xAF and \xE0\x80\xAF",
      "surrogate \xED\xA0\x80 and above range \xF4\x90\x80\x80",
      "\xFF\xFE\"\\\n",
  };
  for (const auto& text : cases) {
    // The expected body is built the long way: repair the text, put it in an object, dump it. The
    // repair comes first because dump() throws on invalid UTF-8. The comparison is by bytes, so
    // equivalent JSON with other escapes or spacing would fail.
    Json want = {{"prompt", {{"text", base::ToValidUTF8(text)}}}};
    EXPECT_EQ(PromptBody(text), want.dump()) << text;
  }
}

// A poll reads the answers only: the prompts that user messages (and the prompt request's own
// answer) echo back are blanked while they arrive, and nothing else changes.
TEST(Client, EchoedPromptsAreLeftOutOfPollsAndPromptAnswers) {
  // Large enough to arrive in many chunks; full of what a naive scanner trips on.
  std::string echoed;
  // The text is already escaped for JSON, so it can be pasted between quotes in both answers below
  // and decoded once more for the comparison. Its escaped quotes, braces and backslashes would end
  // the string too early in a scanner that does not follow escapes.
  for (int i = 0; i < 4000; ++i) echoed += "+ line {\\\"text\\\": [\\\"}\\\"]} \\\\ \\\" текст " + std::to_string(i) + "\\n";
  // There are text members in three places: directly on a message, where the filter blanks them,
  // inside content, where they are the agent's answer and have to survive, and under cursor,
  // outside the list.
  const std::string list = R"({"data":[
    {"id":"msg_2","time":{"created":20,"completed":21},"type":"assistant","finish":"stop",
     "content":[{"type":"text","id":"t","text":"{\"passed\": true}"}]},
    {"id":"msg_1","time":{"created":10},"text":")" + echoed + R"(","type":"user"},
    {"id":"msg_0","type":"system","text":"short"}
  ],"cursor":{"text":"kept","next":"x"}})";
  FakeServer srv;
  srv.Answer("/api/session/ses_1/message", 200, list);
  srv.Answer("/api/session/ses_1/prompt", 200,
             R"({"data":{"admittedSeq":0,"id":"msg_1","sessionID":"ses_1","prompt":{"text":")" + echoed +
                 R"("},"delivery":"queue","timeCreated":1797336217249}})");
  Client c = srv.MakeClient();

  // The same answer is read whole and then filtered, so a difference between the two lists is the
  // filter's doing.
  auto full = c.Messages(base::Background(), "ses_1");
  auto polled = c.Messages(base::Background(), "ses_1", /*withPrompts=*/false);
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  ASSERT_TRUE(polled.has_value()) << polled.error().Message();
  ASSERT_EQ(full->size(), 3u);
  ASSERT_EQ(polled->size(), 3u);
  EXPECT_EQ((*full)[1].Text, Json::parse("\"" + echoed + "\"").get<std::string>());
  EXPECT_EQ((*full)[2].Text, "short");
  // The short text of the system message is blanked too, so neither the user type nor the length
  // decides it.
  for (const auto& m : *polled) EXPECT_EQ(m.Text, "") << m.ID;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*polled)[i].ID, (*full)[i].ID);
    EXPECT_EQ((*polled)[i].Type, (*full)[i].Type);
    EXPECT_EQ((*polled)[i].Time.Created, (*full)[i].Time.Created);
    ASSERT_EQ((*polled)[i].Content.size(), (*full)[i].Content.size());
  }
  EXPECT_EQ((*polled)[0].Content[0].Text, "{\"passed\": true}");
  EXPECT_TRUE((*polled)[0].Finished());

  // The answer echoes the long prompt ahead of timeCreated, so a correct time shows that the
  // filter found where the string ends.
  auto adm = c.Prompt(base::Background(), "ses_1", "review this");
  ASSERT_TRUE(adm.has_value()) << adm.error().Message();
  EXPECT_EQ(adm->ID, "msg_1");
  EXPECT_EQ(adm->TimeCreated, 1797336217249);
}

// An error answer keeps its own text, filtered or not.
TEST(Client, FilteredRequestKeepsAnErrorsText) {
  FakeServer srv;
  // The body has the shape of a message list, but the status is 500. Blanking it would take "boom"
  // out of the error message, so the filter must leave failed answers alone.
  srv.Answer("/api/session/ses_1/message", 500, R"({"data":[{"text":"boom"}]})");
  Client c = srv.MakeClient();
  auto res = c.Messages(base::Background(), "ses_1", /*withPrompts=*/false);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), R"(opencode api messages: status 500: {"data":[{"text":"boom"}]})");
}

}  // namespace
}  // namespace corvantis::opencode
