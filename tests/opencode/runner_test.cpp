// The runner against the stand-in agent server: real processes, real HTTP on loopback.
#include "opencode/runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "opencode/client.h"
#include "opencode/live.h"
#include "opencode/pool.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"
#include "testutil/files.h"

namespace corvantis::opencode {
namespace {

using testutil::WaitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

const std::string kAgentServer = CORVANTIS_FIXTURES_DIR "/agent_server/agent_server";

// Log sink kept in memory. A runner writes to it through the LogOutput interface while a test
// reads it, so both sides take the lock and the two may run on different threads.
class captureOutput : public base::LogOutput {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_ += data;
  }
  // Returns a copy made under the lock, so the caller can search the text while later writes go
  // on. The lock is why mu_ is mutable: this method is const.
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The directory and the identity come first because git accepts -C and -c only before the
// subcommand; the caller's args follow. Passing the identity here lets commits work on a machine
// with no git configuration. The output is returned untrimmed, so a one-line result ends in a
// newline that callers must compare as well.
std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  base::ProcessOptions cmd;
  cmd.program = "git";
  cmd.args = {"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t.invalid"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = base::Run(base::Background(), cmd);
  EXPECT_TRUE(out.has_value());
  EXPECT_EQ(out->exitCode, 0) << out->output;
  return out->output;
}

// A port range of this process's own, so parallel test binaries rarely race for one port.
int testPort() { return 10000 + static_cast<int>(getpid() % 200) * 100; }

// One stand-in server for the whole suite (its start costs a health poll); each test writes
// its own script, which the server re-reads on every prompt.
class RunnerTest : public ::testing::Test {
 protected:
  // Starts both servers once for all tests. The environment has to be complete before each
  // EnsureRoot, because a server process receives its environment when it starts; a setenv after
  // that would not reach it. Only the contents of the script file change from test to test, its
  // path stays.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testutil::TempDir>("runner");
    tmp_ = dir_->Path();
    served_ = tmp_ / "worktree";
    fs::create_directories(served_);
    setenv("AGENT_SERVER_SCRIPT", (tmp_ / "script.json").c_str(), 1);
    setenv("AGENT_SERVER_LOG", (tmp_ / "server.log").c_str(), 1);
    PoolOptions o;
    o.Bin = kAgentServer;
    // testPort gives each process a block of 100 ports: pid 12345 leaves 145, so the block starts
    // at 24500. This suite uses offsets 0, 30 and 50 for its three servers; a new one needs an
    // offset of its own inside the block.
    o.BasePort = testPort();
    o.RootDir = served_.string();
    o.PollInterval = 50ms;
    o.Stdout = [](std::string_view) {};
    pool_ = NewPool(o);
    ASSERT_FALSE(pool_->EnsureRoot(base::Background()));

    // A second server, of a release without event streams.
    polled_ = tmp_ / "polled";
    fs::create_directories(polled_);
    // The options object is reused, so binary, poll interval and output handler are the same as
    // for the first pool. Port and root directory must differ, since both servers run side by
    // side.
    o.BasePort = testPort() + 30;
    o.RootDir = polled_.string();
    // Set only around the start of the second server. The first one is already running and keeps
    // its streams, and clearing the variable afterwards keeps it from servers that a test starts
    // later.
    setenv("AGENT_SERVER_STREAMS", "off", 1);
    noStreamPool_ = NewPool(o);
    ASSERT_FALSE(noStreamPool_->EnsureRoot(base::Background()));
    unsetenv("AGENT_SERVER_STREAMS");
  }

  // The pools are closed before the temporary directory goes, because the served directories, the
  // script and the log all lie under it.
  static void TearDownTestSuite() {
    pool_->Close();
    pool_.reset();
    noStreamPool_->Close();
    noStreamPool_.reset();
    unsetenv("AGENT_SERVER_SCRIPT");
    unsetenv("AGENT_SERVER_LOG");
    dir_.reset();
  }

  // Gives each test a fresh log and a runner with default limits; the pools are shared. A turn
  // that hangs by mistake ends at the 10s idle limit, and one that keeps progressing at the 20s
  // hard limit. Tests that check timing stay well below these or lower them with Tune.
  void SetUp() override {
    out_ = std::make_shared<captureOutput>();
    RunnerOptions o;
    o.Pool = pool_;
    o.PollInterval = 100ms;
    o.IdleTimeout = 10s;
    o.HardTimeout = 20s;
    o.Stdout = out_;
    runner_ = Runner(o);
  }

  // Each script gets a distinct content, so the server starts every agent at its first turn.
  void script(Json doc) {
    static int nonce = 0;
    doc["_nonce"] = ++nonce;
    // Truncating drops the tail of a longer earlier script. The stream is a temporary, so it is
    // flushed and closed at the end of this statement and the whole script is on disk before the
    // next prompt can read it.
    std::ofstream(tmp_ / "script.json", std::ios::trunc) << doc.dump();
  }

  std::string addr() const { return pool_->Root()->Addr(); }

  // Sends one request straight to a pool's root server, past the runner. Without a pool argument
  // it goes to the streaming server. A session belongs to the server that made it, so a test that
  // runs on noStreamPool_ has to pass that pool here too.
  base::Result<base::HttpResponse> api(const std::string& method, const std::string& path,
                                       const std::string& body = "", const std::shared_ptr<Pool>& pool = nullptr) {
    base::HttpRequest req;
    req.method = method;
    req.url = (pool ? pool : pool_)->Root()->Addr() + path;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}};
    req.timeout = 5s;
    // Credentials are added only when the server reports a password.
    if (auto pw = (pool ? pool : pool_)->Root()->Password(); !pw.empty()) req.basicAuth = base::BasicAuth{"opencode", pw};
    return base::HttpClient().Do(base::Background(), req);
  }

  // A session made directly, so the run skips the session warm-up.
  std::string newSession(const std::string& agent, const std::shared_ptr<Pool>& pool = nullptr) {
    auto res = api("POST", "/api/session", Json{{"agent", agent}}.dump(), pool);
    EXPECT_TRUE(res.has_value());
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << res->body;
    // With the last argument false a malformed body gives a discarded value instead of an
    // exception, and the is_object check turns that into an empty id.
    Json j = Json::parse(res->body, nullptr, false);
    return j.is_object() ? j["data"].value("id", "") : "";
  }

  // Newest first with a limit of one, so element 0 is the latest message of the session. A failed
  // request gives a null Json; looking up a key in that yields null, so a caller that waits for a
  // value simply tries again.
  Json newestMessage(const std::string& sid) {
    auto res = api("GET", "/api/session/" + sid + "/message?order=desc&limit=1");
    EXPECT_TRUE(res.has_value());
    return res ? Json::parse(res->body)["data"][0] : Json();
  }

  // Server log entries of one kind for one session.
  std::vector<Json> logged(const std::string& kind, const std::string& sid) {
    std::vector<Json> out;
    std::istringstream in(testutil::ReadFile(tmp_ / "server.log"));
    for (std::string line; std::getline(in, line);) {
      // The server may still be writing the log while it is read. A line that is not complete JSON
      // is skipped rather than thrown on, and a caller that waits for an entry finds it on a later
      // read.
      Json j = Json::parse(line, nullptr, false);
      // The log grows over the whole suite and is not cleared between tests, so the session id is
      // what separates one run's entries from another's.
      if (j.is_object() && j["kind"] == kind && j["session"] == sid) out.push_back(j);
    }
    return out;
  }

  static inline std::unique_ptr<testutil::TempDir> dir_;
  static inline fs::path tmp_;
  static inline fs::path served_;
  static inline std::shared_ptr<Pool> pool_;
  static inline fs::path polled_;
  static inline std::shared_ptr<Pool> noStreamPool_;
  // Shared with the runner's options. Replacing this pointer alone does not redirect the runner,
  // which still holds the old one; tests that want a clean log per case also call Tune.
  std::shared_ptr<captureOutput> out_;
  // The runner of this test with some of its options changed.
  void Tune(const std::function<void(RunnerOptions&)>& change) {
    // Starts from the current options, so successive calls in one test add up. The runner is
    // rebuilt, so anything the old object held apart from its options is gone.
    RunnerOptions o = runner_.Options();
    change(o);
    runner_ = Runner(o);
  }

  // A placeholder without a pool until SetUp assigns the real runner.
  Runner runner_{RunnerOptions{}};
};

TEST_F(RunnerTest, NewSessionQuickAnswer) {
  // The spaces around the text tell two results apart: the answer comes back trimmed, while the
  // transcript checked below still shows them.
  script({{"analyst", {{"text", "  Привет  "}}}});
  // An empty session id makes the runner create the session itself, which is also what makes it
  // log the two session lines checked below.
  auto res = runner_.Run(base::Background(), "Скажи привет", served_.string(), "analyst", "");
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->RC, opencode::RunEnd::Answered);
  EXPECT_EQ(res->Stdout, "Привет");
  const std::string sid = res->SessionID;
  ASSERT_EQ(sid.rfind("ses_", 0), 0u) << sid;

  // The whole log is compared, so an extra line fails the test. The size counts bytes, not
  // letters: six Cyrillic letters of two bytes each in UTF-8 make 12.
  EXPECT_EQ(out_->Text(), "opencode(analyst) session=" + sid + " на " + addr() + "\n" +
                              "opencode(analyst) сообщения сессии: " + addr() + "/api/session/" + sid +
                              "/message?order=desc\n" + "opencode вердикт готов (12 байт)\n");
  auto prompts = logged("prompt", sid);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["agent"], "analyst");
  EXPECT_EQ(prompts[0]["text"], "Скажи привет");
  EXPECT_EQ(prompts[0]["directory"], served_.string());

  auto transcript = runner_.SessionMessages(base::Background(), served_.string(), sid);
  ASSERT_TRUE(transcript.has_value()) << transcript.error().Message();
  // A user message keeps its text outside the parts, so only its header shows.
  EXPECT_NE(transcript->find("\n== Пользователь ==\nСкажи привет\n\n== Ассистент (stand-in/stand-in-model) ==\n  Привет  \n"),
            std::string::npos)
      << *transcript;
}

// Without a stream the answer is polled for: taken once two polls an interval apart agree.
TEST_F(RunnerTest, WithoutStreamContinuedSessionTakesOnlyTheNewAnswerAfterTwoStablePolls) {
  // An array holds one turn per prompt: the first run gets the first text, the second run the
  // other. Getting the old text again in the second run would mean that the runner took the answer
  // already present in the session.
  script({{"chat", Json::array({{{"text", "первый"}}, {{"text", "второй"}}})}});
  Tune([&](RunnerOptions& o) {
    o.PollInterval = 300ms;
    o.Pool = noStreamPool_;
  });
  const std::string sid = newSession("chat", noStreamPool_);

  auto first = runner_.Run(base::Background(), "раз", polled_.string(), "chat", sid);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Stdout, "первый");

  auto start = std::chrono::steady_clock::now();
  auto second = runner_.Run(base::Background(), "два", polled_.string(), "chat", sid);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->RC, opencode::RunEnd::Answered);
  EXPECT_EQ(second->Stdout, "второй");
  EXPECT_EQ(second->SessionID, sid);
  // The finished answer is seen twice, one poll interval apart; an existing session skips the
  // warm-up of a new one.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  // The session line is written for sessions the runner creates; here it was handed one, so the
  // line must be absent.
  EXPECT_EQ(out_->Text().find("session="), std::string::npos);
}

TEST_F(RunnerTest, AnswerShapes) {
  struct Case {
    const char* name;
    Json turn;
    std::string want;
    bool warned;
  };
  // A fenced block replaces the whole text, so the words before and after it are dropped.
  // Reasoning serves as the answer only when there is no text part, and only then is the warning
  // logged; with both present the text wins silently.
  const std::vector<Case> cases = {
      {"fenced", {{"text", "Итог:\n```json\n{\"ok\": true}\n```\nконец"}}, "{\"ok\": true}", false},
      {"reasoning only", {{"reasoning", "только размышления"}}, "только размышления", true},
      {"reasoning beside text", {{"reasoning", "план"}, {"text", "ответ"}}, "ответ", false},
      {"tool steps first",
       {{"edits", Json::array({{{"repo", "scratch"}, {"files", {{"notes.txt", "x"}}}}})}, {"text", "Готово"}},
       "Готово",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = std::make_shared<captureOutput>();
    Tune([&](RunnerOptions& o) { o.Stdout = out_; });
    script({{"reviewer", c.turn}});
    auto res = runner_.Run(base::Background(), "оцени", served_.string(), "reviewer", newSession("reviewer"));
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->RC, opencode::RunEnd::Answered);
    EXPECT_EQ(res->Stdout, c.want);
    const bool warned =
        out_->Text().find("WARN opencode: в ответе нет text-части — использую reasoning-парты как вердикт\n") !=
        std::string::npos;
    EXPECT_EQ(warned, c.warned) << out_->Text();
    // The logged size is that of the extracted answer: for the fenced case the 12 bytes inside the
    // fence, not the length of the full message.
    EXPECT_NE(out_->Text().find(base::Format("opencode вердикт готов ({} байт)\n", c.want.size())),
              std::string::npos);
  }
}

// A turn that ends without a usable answer comes back as an error, unlike a time-out or a cancel,
// which return a result marked Abandoned. Callers have to handle both paths.
TEST_F(RunnerTest, UnusableAnswersAreClientErrors) {
  struct Case {
    const char* name;
    Json turn;
    std::string wantPrefix;
    base::Error sentinel;
  };
  const std::vector<Case> cases = {
      {"agent error",
       {{"error", "Provider request failed with HTTP 400"}},
       "opencode api prompt: Provider request failed with HTTP 400",
       {}},
      {"error wins over text", {{"text", "половина"}, {"error", "boom"}}, "opencode api prompt: boom", {}},
      {"no parts", Json::object(), "opencode api prompt: нет text-части в ответе", ErrNoTextPart},
      {"empty session", {{"empty", true}}, "opencode api prompt: агент не выдал ответ (сессия пуста)", ErrSessionEmpty},
      {"prompt refused", {{"prompt_status", 500}}, "opencode api prompt: status 500: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"dev", c.turn}});
    auto res = runner_.Run(base::Background(), "сделай", served_.string(), "dev", newSession("dev"));
    ASSERT_FALSE(res.has_value());
    // Only the start is compared, because the refused prompt's message goes on with text after the
    // status.
    EXPECT_EQ(res.error().Message().rfind(c.wantPrefix, 0), 0u) << res.error().Message();
    const auto* ce = base::As<ClientErr>(res.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Op, "prompt");
    // A default-constructed error tests as false, so the rows with an empty sentinel check the
    // message and the type alone.
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(res.error(), c.sentinel));
    }
  }
}

// A hanging turn shows no progress, so the idle limit of 1s ends the run long before the 20s hard
// limit. The runner then tells the server to stop, which the single interrupt entry proves, and
// returns an empty answer with the session id intact, so the session can still be inspected.
TEST_F(RunnerTest, IdleLimitAbandonsAndInterrupts) {
  script({{"dev", {{"hang", true}}}});
  Tune([&](RunnerOptions& o) { o.IdleTimeout = 1s; });
  const std::string sid = newSession("dev");
  auto start = std::chrono::steady_clock::now();
  auto res = runner_.Run(base::Background(), "работай", served_.string(), "dev", sid);
  auto took = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->RC, opencode::RunEnd::Abandoned);
  EXPECT_EQ(res->Stdout, "");
  EXPECT_EQ(res->SessionID, sid);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(out_->Text(), "opencode(dev) idle 1s — abort\n");
  EXPECT_EQ(logged("interrupt", sid).size(), 1u);
  // The server ends the turn after answering the interrupt, so wait for it.
  Json newest;
  EXPECT_TRUE(WaitUntil([&] {
    newest = newestMessage(sid);
    return newest["finish"] == "error";
  }));
  EXPECT_EQ(newest["error"]["message"], "Provider turn interrupted");
}

// Each step of the answer counts once; a second prompt in the same session counts only its own.
TEST_F(RunnerTest, ReportsWhatTheAnswerSpent) {
  script({{"chat", Json::array({{{"usage", {{"input", 100}, {"output", 20}, {"reasoning", 5}, {"cache_read", 40}, {"cost", 0.25}}},
                                 {"edits", {{{"files", {{"a.txt", "a"}, {"b.txt", "b"}}}}}},
                                 {"text", "готово"}},
                                {{"usage", {{"input", 1}, {"output", 2}}}, {"text", "ещё"}}})}});
  std::vector<model::Usage> seen;
  auto ctx = WithUsageWatch(base::Background(), [&](const model::Usage& u) {
    // Each call brings the running total for the current run, not the increment of one step, so
    // the last entry is the final sum.
    seen.push_back(u);
    return true;
  });
  const std::string sid = newSession("chat");
  auto res = runner_.Run(ctx, "сделай", served_.string(), "chat", sid);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  ASSERT_EQ(res->RC, opencode::RunEnd::Answered);
  // Two write steps and the answer.
  ASSERT_FALSE(seen.empty());
  // The usage in the script applies to each step, and two files make two write steps. With the
  // answer that is three steps: 3 * 100 input, 3 * 20 output, 3 * 5 reasoning, 3 * 40 cache read
  // and 3 * 0.25 cost.
  EXPECT_EQ(seen.back(), (model::Usage{300, 60, 15, 120, 0, 0.75}));

  seen.clear();
  auto again = runner_.Run(ctx, "ещё", served_.string(), "chat", sid);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  ASSERT_FALSE(seen.empty());
  // The session now holds both turns, yet the total is 1 and 2 rather than 301 and 62: the count
  // starts again with each run.
  EXPECT_EQ(seen.back(), (model::Usage{1, 2, 0, 0, 0, 0}));
}

// A watch that says no stops the run as a time-out does: interrupt, abandoned, no answer.
TEST_F(RunnerTest, UsageWatchStopsTheRun) {
  Json files = Json::object();
  // Forty files at 50 ms a step keep the turn going for about two seconds, so the watch has time
  // to stop it before the answer text is reached.
  for (int i = 0; i < 40; ++i) files["f" + std::to_string(i) + ".txt"] = "x";
  script({{"dev",
           {{"edits", Json::array({{{"repo", "budget"}, {"files", files}}})},
            {"step_ms", 50},
            {"usage", {{"input", 10}, {"output", 10}, {"cost", 0.5}}},
            {"text", "не дойдёт"}}}});
  model::Usage last;
  auto ctx = WithUsageWatch(base::Background(), [&](const model::Usage& u) {
    last = u;
    // Each step costs 0.5. Totals of 0.5 and 1.0 let the run go on; 1.5 after the third step
    // returns false and stops it.
    return u.Cost < 1.5;
  });
  const std::string sid = newSession("dev");
  auto res = runner_.Run(ctx, "работай", served_.string(), "dev", sid);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->RC, opencode::RunEnd::Abandoned);
  EXPECT_EQ(res->Stdout, "");
  // Not an exact match, since further steps may have finished by the time the total is looked at.
  EXPECT_GE(last.Cost, 1.5);
  EXPECT_EQ(out_->Text(), "opencode(dev) лимит расхода — abort\n");
  EXPECT_EQ(logged("interrupt", sid).size(), 1u);
}

TEST_F(RunnerTest, HardLimitStopsEndlessProgress) {
  // A new part every 50 ms keeps the run clear of the idle limit.
  script({{"dev", {{"progress_ms", 50}}}});
  // The idle limit is eight times the gap between parts, so a slow machine does not trip it and
  // only the hard limit can end the run.
  Tune([&](RunnerOptions& o) { o.IdleTimeout = 400ms; });
  Tune([&](RunnerOptions& o) { o.HardTimeout = 1200ms; });
  const std::string sid = newSession("dev");
  auto res = runner_.Run(base::Background(), "работай", served_.string(), "dev", sid);

  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->RC, opencode::RunEnd::Abandoned);
  EXPECT_EQ(res->Stdout, "");
  // The limit is logged in whole seconds, so 1200 ms appears as 1s.
  EXPECT_EQ(out_->Text(), "opencode(dev) hard timeout 1s — abort\n");
  EXPECT_EQ(logged("interrupt", sid).size(), 1u);
}

TEST_F(RunnerTest, CancellationAbandonsPromptly) {
  script({{"chat", {{"hang", true}}}});
  Tune([&](RunnerOptions& o) { o.PollInterval = 2s; });  // the cancel lands in the wait between polls
  const std::string sid = newSession("chat");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::chrono::steady_clock::time_point cancelledAt;
  // The cancel function comes from a structured binding, so it is captured by an explicit copy.
  // The time point is written before cancel and read only after join, so it needs no lock.
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the logged prompt makes sure the turn is already running; cancelling earlier
    // would test a run that never started its turn.
    WaitUntil([&] { return !logged("prompt", sid).empty(); });
    std::this_thread::sleep_for(100ms);
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto res = runner_.Run(ctx, "болтай", served_.string(), "chat", sid);
  auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();

  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->RC, opencode::RunEnd::Abandoned);
  EXPECT_EQ(res->SessionID, sid);
  // The bound is below the 2s poll interval, so a runner that slept the interval out before
  // noticing the cancel could fail here.
  EXPECT_LT(returnedAt - cancelledAt, 1s);
  // The interrupt rides on the cancelled context, so it never reaches the server.
  const std::string text = out_->Text();
  EXPECT_EQ(text.rfind("opencode(chat) ctx cancelled — обрыв (rc=-1)\nopencode(chat) interrupt ctx: ", 0), 0u) << text;
  EXPECT_TRUE(logged("interrupt", sid).empty());
}

TEST_F(RunnerTest, FeedsTheLiveRegistryDuringTheRun) {
  // The script's edit names this directory as its repository, so it has to exist as a git
  // repository before the run. The empty first commit gives the branch a head.
  const fs::path repo = served_ / "api";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "init"});
  // The delays hold each state for 150 ms or more while the watcher looks about every 2 ms. The
  // last one matters most: it leaves time between the text and the end of the turn, when the live
  // record is removed.
  script({{"dev",
           {{"edits", Json::array({{{"repo", "api"}, {"files", {{"hello.txt", "hi\n"}}}, {"commit", "add hello"}}})},
            {"step_ms", 150},
            {"delay_ms", 200},
            {"reasoning", "план"},
            {"text", "Готово"},
            {"finish_ms", 150}}}});
  auto reg = NewLiveRegistry();
  // Ties the run to key 9 of the registry; the watcher has to ask for the same key.
  auto ctx = WithLive(base::Background(), reg, 9);

  std::atomic<bool> done{false};
  std::optional<LiveSnap> last;
  std::thread watcher([&] {
    while (!done) {
      // Only a present record overwrites the last one, so the final state survives the removal of
      // the record. The main thread reads it after join, which is why it needs no lock.
      if (auto s = reg->Snap(9)) last = s;
      std::this_thread::sleep_for(2ms);
    }
  });
  auto res = runner_.Run(ctx, "сделай", served_.string(), "dev", newSession("dev"));
  done = true;
  watcher.join();

  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Stdout, "Готово");
  EXPECT_FALSE(reg->Snap(9).has_value()) << "the record ends with the run";
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Agent, "dev");
  std::vector<std::pair<std::string, std::string>> steps;
  for (const auto& s : last->Steps) steps.emplace_back(s.Type, s.Text);
  // One file and one commit make the two tool steps, which carry no text. The reasoning and the
  // answer follow in the order the turn produced them.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"tool", ""}, {"tool", ""}, {"reasoning", "план"}, {"text", "Готово"}};
  EXPECT_EQ(steps, want);

  // The dev step really committed in the repository.
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%s"}), "add hello\n");
  EXPECT_EQ(testutil::ReadFile(repo / "hello.txt"), "hi\n");
}

TEST_F(RunnerTest, ServerGoneWhilePolling) {
  // Offset 50 keeps clear of the suite's two servers at 0 and 30; the loop moves on if something
  // else already holds the port.
  int port = testPort() + 50;
  while (!PortFree("127.0.0.1", port)) ++port;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const fs::path dir = tmp_ / "outside";
  fs::create_directories(dir);
  // This server is started by the test itself, not by a pool, so that it can be killed without
  // harming the ones the other tests share. It inherits the script and log paths, so script() and
  // logged() work for it as well.
  base::ProcessOptions cmd;
  cmd.program = kAgentServer;
  cmd.args = {"serve", "--hostname", "127.0.0.1", "--port", std::to_string(port)};
  cmd.dir = dir.string();
  cmd.env = {{"OPENCODE_SERVER_PASSWORD", ""}};
  cmd.output = base::OutputMode::Capture;
  auto proc = base::Process::Start(cmd);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return Server::CheckHealth(base::Background(), url, ""); }));

  script({{"dev", {{"hang", true}}}});
  PoolOptions o;
  o.RootDir = served_.string();
  auto pool = NewPool(o);
  // Maps the directory to the running server, so a run for that directory goes there although the
  // pool did not start it.
  pool->RegisterExternal(dir.string(), url);
  Tune([&](RunnerOptions& o) { o.Pool = pool; });

  // The api helper addresses a pool's root server, so the session on this separate server is
  // created by hand.
  base::HttpRequest req;
  req.method = "POST";
  req.url = url + "/api/session";
  req.body = R"({"agent":"dev"})";
  auto created = base::HttpClient(5s).Do(base::Background(), req);
  ASSERT_TRUE(created.has_value());
  const std::string session = Json::parse(created->body)["data"]["id"];

  // Killing after the prompt was logged, plus a short pause, puts the loss of the server inside
  // the hanging turn rather than in the sending of the prompt.
  std::thread killer([&] {
    WaitUntil([&] { return !logged("prompt", session).empty(); });
    std::this_thread::sleep_for(150ms);
    (*proc)->Kill();
  });
  auto res = runner_.Run(base::Background(), "работай", dir.string(), "dev", session);
  killer.join();
  (*proc)->Wait();
  pool->Close();

  ASSERT_FALSE(res.has_value());
  // A lost server is reported under the operation connect, where a failed turn is reported under
  // prompt, so callers can tell the two apart.
  EXPECT_EQ(res.error().Message().rfind("opencode: opencode api connect: ", 0), 0u) << res.error().Message();
  const auto* ce = base::As<ClientErr>(res.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Op, "connect");
}

// With the stream, a turn ends on its last step's end: no poll interval is waited for (the
// interval here is far longer than any of these runs may take), whatever steps came first.
TEST_F(RunnerTest, StreamEndsTheTurnOnItsLastStep) {
  struct Case {
    const char* name;
    Json turn;
    std::string want;       // the answer, or
    std::string wantError;  // the error's text
  };
  const std::vector<Case> cases = {
      {"answer", {{"text", "Привет"}, {"delay_ms", 100}}, "Привет", ""},
      {"tool calls, then the answer",
       {{"edits", Json::array({{{"repo", "scratch"}, {"files", {{"a.txt", "a"}, {"b.txt", "b"}}}}})},
        {"step_ms", 100},
        {"text", "Готово"}},
       "Готово",
       ""},
      {"failed step", {{"error", "Provider request failed with HTTP 400"}}, "",
       "opencode api prompt: Provider request failed with HTTP 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 5s interval against the 2s bound below is what proves the point: a run that waited for
    // even one poll would fail.
    Tune([&](RunnerOptions& o) { o.PollInterval = 5s; });
    script({{"dev", c.turn}});
    auto start = std::chrono::steady_clock::now();
    auto res = runner_.Run(base::Background(), "сделай", served_.string(), "dev", "");
    auto took = std::chrono::steady_clock::now() - start;
    if (c.wantError.empty()) {
      ASSERT_TRUE(res.has_value()) << res.error().Message();
      EXPECT_EQ(res->RC, opencode::RunEnd::Answered);
      EXPECT_EQ(res->Stdout, c.want);
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().Message(), c.wantError);
    }
    // A new session included: no warm-up pauses either.
    EXPECT_LT(took, 2s);
  }
}

// A stream cut mid-turn is taken up again after the last event seen: the answer and what the
// live view showed hold each text once. A second cut in the turn leaves it to polling.
TEST_F(RunnerTest, StreamCutMidTurn) {
  struct Case {
    int cuts;
    size_t connections;
    bool polled;
  };
  // One cut gives a second connection and no polling. Two cuts also give just two connections,
  // because after the second the runner polls instead of connecting a third time.
  for (const Case& c : {Case{1, 2, false}, Case{2, 2, true}}) {
    SCOPED_TRACE(c.cuts);
    out_ = std::make_shared<captureOutput>();
    Tune([&](RunnerOptions& o) {
      o.Stdout = out_;
      o.PollInterval = 200ms;
    });
    script({{"chat", {{"cut_stream", c.cuts}, {"delay_ms", 300}, {"reasoning", "план"}, {"text", "Готово"}, {"finish_ms", 150}}}});
    auto reg = NewLiveRegistry();
    std::vector<std::pair<std::string, std::string>> steps;
    std::atomic<bool> done{false};
    std::mutex mu;
    std::thread watcher([&] {
      while (!done) {
        if (auto snap = reg->Snap(4)) {
          std::lock_guard lk(mu);
          // Each snapshot replaces the previous one, so what remains is the view as last seen
          // before the record was removed. A text replayed after the reconnect would show up here
          // as an extra step.
          steps.clear();
          for (const auto& st : snap->Steps) steps.emplace_back(st.Type, st.Text);
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    const std::string sid = newSession("chat");
    std::vector<std::string> written;
    // The two watches are stacked on one context. The text watch receives the answer so far, not
    // the new piece, so the expected calls are the first half and then the full word.
    auto ctx = WithTextWatch(WithLive(base::Background(), reg, 4), [&](const std::string& t) { written.push_back(t); });
    auto res = runner_.Run(ctx, "сделай", served_.string(), "chat", sid);
    done = true;
    watcher.join();
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->Stdout, "Готово");

    auto streams = logged("stream", sid);
    ASSERT_EQ(streams.size(), c.connections);
    // Taken up after the event that was cut, never from the start again.
    EXPECT_GT(streams[1]["after"].get<int>(), streams[0]["after"].get<int>());
    const bool polled = out_->Text().find("opencode(chat) поток событий: ") != std::string::npos;
    EXPECT_EQ(polled, c.polled) << out_->Text();
    // The step list and the text pieces are checked only when the stream carried the turn to its
    // end; with polling, the answer and the log line are what is checked.
    if (!c.polled) {
      std::lock_guard lk(mu);
      const std::vector<std::pair<std::string, std::string>> want = {{"reasoning", "план"}, {"text", "Готово"}};
      EXPECT_EQ(steps, want);
      // The answer as it was written, piece by piece, each piece once.
      EXPECT_EQ(written, (std::vector<std::string>{"Гот", "Готово"}));
    }
  }
}

// A server without the stream is polled, and remembered as such.
TEST_F(RunnerTest, WithoutStreamPolls) {
  script({{"analyst", {{"text", "ответ"}, {"usage", {{"input", 3}, {"output", 4}, {"cost", 0.01}}}}}});
  Tune([&](RunnerOptions& o) { o.Pool = noStreamPool_; });
  model::Usage last;
  auto ctx = WithUsageWatch(base::Background(), [&](const model::Usage& u) {
    last = u;
    return true;
  });
  // The second round runs with what the first one learned about the server. Each round has a new
  // session and its own count, so the total is 3 and 4 both times, not 6 and 8 after the second.
  for (int i = 0; i < 2; ++i) {
    auto res = runner_.Run(ctx, "вопрос", polled_.string(), "analyst", newSession("analyst", noStreamPool_));
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->Stdout, "ответ");
    EXPECT_EQ(last, (model::Usage{3, 4, 0, 0, 0, 0.01}));
  }
  // Polling a server that offers no stream is normal and logs nothing about it, unlike a stream
  // that was cut for good.
  EXPECT_EQ(out_->Text().find("поток событий"), std::string::npos) << out_->Text();
}

// An interrupt that comes from elsewhere before the model answered ends the turn without a
// further event; the look the runner takes while the stream is silent finds it.
TEST_F(RunnerTest, StreamSilentAfterAnOutsideInterrupt) {
  // The answer would take 30s, beyond the 10s idle limit. Returning within 5s therefore shows that
  // neither the answer nor a time-out ended the run.
  script({{"chat", {{"delay_ms", 30000}, {"text", "поздно"}}}});
  Tune([&](RunnerOptions& o) { o.PollInterval = 100ms; });
  const std::string sid = newSession("chat");
  std::thread interrupter([&] {
    // Waits until the runner has opened its stream, so the interrupt arrives while it is listening
    // and not before the turn.
    WaitUntil([&] { return !logged("stream", sid).empty(); });
    (void)api("POST", "/api/session/" + sid + "/interrupt");
  });
  auto start = std::chrono::steady_clock::now();
  auto res = runner_.Run(base::Background(), "болтай", served_.string(), "chat", sid);
  auto took = std::chrono::steady_clock::now() - start;
  interrupter.join();
  ASSERT_FALSE(res.has_value());
  // An interrupt from elsewhere counts as a failed turn and gives an error; the runner's own
  // interrupt after a limit gives Abandoned.
  EXPECT_EQ(res.error().Message(), "opencode api prompt: Provider turn interrupted");
  EXPECT_LT(took, 5s);
}

// Nobody is there to answer a permission or a question: the request is rejected at once and
// logged. The server then leaves the turn unfinished, which ends the run at the next look
// instead of at the idle limit.
TEST_F(RunnerTest, RequestsOfTheSessionAreRejected) {
  for (const std::string kind : {"permission", "question"}) {
    SCOPED_TRACE(kind);
    out_ = std::make_shared<captureOutput>();
    Tune([&](RunnerOptions& o) { o.Stdout = out_; });
    script({{"dev", {{"ask", kind}, {"text", "не дойдёт"}}}});
    const std::string sid = newSession("dev");
    auto start = std::chrono::steady_clock::now();
    auto res = runner_.Run(base::Background(), "сделай", served_.string(), "dev", sid);
    // Half of the 10s idle limit, so the run must have ended because of the rejection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(base::Is(res.error(), ErrAskRejected)) << res.error().Message();
    const auto* ce = base::As<ClientErr>(res.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Op, "prompt");
    auto replies = logged(kind + "-reply", sid);
    // Exactly one reply: seeing the same request again must not lead to a second rejection.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["reply"], "reject");
    const std::string rid = replies[0]["request"];
    const std::string what = kind == "permission" ? "запрос разрешения" : "вопрос";
    EXPECT_NE(out_->Text().find("opencode: сессия " + sid + ": " + what + " " + rid + " отклонён — отвечать некому\n"),
              std::string::npos)
        << out_->Text();
  }
}

// A server that reports no cost for a model its configuration prices: the cost is worked out
// from the prices and the tokens. A reported cost is kept as it is.
TEST_F(RunnerTest, CostFromConfiguredPrices) {
  // Prices are per million tokens. The first turn reports tokens without a cost, the second states
  // its own cost, so one script covers both paths.
  script({{"@costs", {{"stand-in/stand-in-model", {{"input", 1000}, {"output", 2000}, {"cache_read", 100}, {"cache_write", 500}}}}},
          {"dev", Json::array({{{"usage", {{"input", 100}, {"output", 20}, {"reasoning", 5}, {"cache_read", 1000}, {"cache_write", 10}}},
                                {"text", "a"}},
                               {{"usage", {{"input", 100}, {"cost", 0.02}}}, {"text", "b"}}})}});
  model::Usage last;
  auto ctx = WithUsageWatch(base::Background(), [&](const model::Usage& u) {
    last = u;
    return true;
  });
  auto priced = runner_.Run(ctx, "раз", served_.string(), "dev", newSession("dev"));
  ASSERT_TRUE(priced.has_value()) << priced.error().Message();
  // (100 * 1000 + 25 * 2000 + 1000 * 100 + 10 * 500) / 1e6
  EXPECT_NEAR(last.Cost, 0.255, 1e-9);
  // Tokens counts 100 input, 20 output and 5 reasoning; the cache reads and writes are priced but
  // not included here.
  EXPECT_EQ(last.Tokens(), 125);
  // The server counts turns by agent, so a new session still gets the second turn. From the prices
  // its 100 input tokens would cost 0.1, so 0.02 shows that the reported figure was kept.
  auto reported = runner_.Run(ctx, "два", served_.string(), "dev", newSession("dev"));
  ASSERT_TRUE(reported.has_value()) << reported.error().Message();
  EXPECT_DOUBLE_EQ(last.Cost, 0.02);
}

TEST_F(RunnerTest, WithoutPoolOrSession) {
  // A runner without a pool can be built; the error comes with the first call that needs a server,
  // the same one for a run and for a transcript.
  Runner bare{RunnerOptions{}};
  auto run = bare.Run(base::Background(), "p", served_.string(), "dev", "");
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(base::Is(run.error(), ErrNoPool));
  EXPECT_EQ(run.error().Message(), "opencode: Pool не задан (API-режим обязателен)");
  auto msgs = bare.SessionMessages(base::Background(), served_.string(), "ses_x");
  ASSERT_FALSE(msgs.has_value());
  EXPECT_TRUE(base::Is(msgs.error(), ErrNoPool));

  const std::string elsewhere = (tmp_ / "never-served").string();
  // Without a session id there is nothing to fetch, so the transcript is empty and not an error.
  // The check below shows that the question did not start a server for a directory nobody had
  // used.
  auto empty = runner_.SessionMessages(base::Background(), elsewhere, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(pool_->ServerFor(elsewhere), nullptr);
}

}  // namespace
}  // namespace corvantis::opencode
