// The whole program with the real agent server (`opencode serve`) driven by a scripted model
// server, the fake Bot API and a git host over HTTP with a bearer token: a task goes from the
// first chat message to a pushed branch, and a task whose review never passes ends with a
// post-mortem. Skipped only when no opencode is installed (and then failed in CI).
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <regex>

#include "e2e/fixture.h"
#include "testutil/skip.h"

namespace corvantis::e2e {
namespace {

using nlohmann::json;

const char kGreeting[] =
    "⚡ Corvantis на связи. Опишите задачу — я помогу её продумать. (команды: /cancel — отмена, /skip — хватит "
    "вопросов, /retry N — перезапустить задачу, /status N — статус)";
const char kAskReply[] = "Уточню пару деталей.\n1. В каком репозитории работать?";
const char kApproved[] = "✅ Задача #1 одобрена. Запускаю выполнение.";
const char kPostmortem[] =
    "Почему так случилось:\n- ревьюер трижды нашёл одно и то же замечание\n\n"
    "Что сделать, чтобы это не повторялось:\n- уточнить критерии приёмки";
const char kReviewComment[] = "Добавь перевод строки в конец strict.txt";

json toolCall(const std::string& name, json args) { return {{"tool_calls", {{{"name", name}, {"arguments", args}}}}}; }
json bashCall(const std::string& cmd) { return toolCall("bash", {{"command", cmd}, {"description", "run"}}); }
json text(const std::string& t) { return {{"text", t}}; }

json analystAsk() {
  return {{"phase", "ask"}, {"chat_reply", "Уточню пару деталей."}, {"questions", {"В каком репозитории работать?"}}};
}

json analystPropose(const std::string& title, const std::string& ac) {
  return {{"phase", "propose"},          {"title", title}, {"goal", "Добавить файл в svc"},
          {"repos", {"svc"}},            {"ac", ac},       {"why", "Проверка живости"},
          {"chat_reply", "Готов черновик"}};
}

std::string summary(const std::string& title, const std::string& ac) {
  return "📋 **Черновик задачи #1** готов.\n\n**Название:** " + title +
         "\n**Репозитории:** svc\n**Цель:** Добавить файл в svc\n**Зачем:** Проверка живости\n**Критерии:**\n" + ac +
         "\n\nНапишите «создавай» — или правьте текст.";
}

// Routes by the agent's own instructions, which the server puts into the system message.
json route(const std::string& agent, json replies, bool cycle = false) {
  return {{"match", AgentRoleLine(agent)}, {"replies", std::move(replies)}, {"cycle", cycle}};
}

class OpencodeE2E : public ProgramTest {
 protected:
  static void SetUpTestSuite() {
    ProgramTest::SetUpTestSuite();
    bin_ = FindOpencode(&whyNot_);
  }

  void SetUp() override {
    if (bin_.empty()) CORVANTIS_SKIP_UNLESS_CI("real agent server not installed: " << whyNot_);
    for (const char* agent : {"analyst", "dev", "reviewer", "postmortem"})
      ASSERT_FALSE(AgentRoleLine(agent).empty()) << "no instructions in the " << agent << " definition";
  }

  void TearDown() override {
    StopRuns();
    model.reset();
    ProgramTest::TearDown();
  }

  // Brings up the git host with the repository svc, the model server with the script, and the
  // program with the real agent server configured to use that model.
  void startAll(const json& script, const std::string& pollMs = "250ms") {
    ASSERT_FALSE(tmp.Path().empty());
    ASSERT_EQ(git.CreateRepo("svc", {{"README.md", "# svc\n"}}), "");
    ASSERT_GT(git.Start(), 0);
    ASSERT_TRUE(tg.Start());
    model = std::make_unique<FakeModel>(tmp.Path(), script.dump());
    ASSERT_TRUE(model->Ready()) << model->Process().StartError() << model->Process().Output();

    // The agent server reads its provider from the user's configuration directory.
    const fs::path home = tmp.Path() / "home", xdg = tmp.Path() / "xdg";
    const json ocConfig = {
        {"$schema", "https://opencode.ai/config.json"},
        {"provider",
         {{"fake",
           {{"npm", "@ai-sdk/openai-compatible"},
            {"options", {{"baseURL", "http://127.0.0.1:" + std::to_string(model->Port()) + "/v1"}, {"apiKey", "x"}}},
            // Prices (dollars per million tokens), so the answers can report what they cost.
            {"models", {{"m", {{"tool_call", true}, {"cost", {{"input", 1000}, {"output", 2000}}}}}}}}}}},
        {"model", "fake/m"},
        {"small_model", "fake/m"},
        {"autoupdate", false},
        {"share", "disabled"}};
    WriteFile(xdg / "config/opencode/opencode.json", ocConfig.dump(2));
    fs::create_directories(home);

    RunConfig rc;
    rc.telegramURL = tg.BaseURL();
    rc.opencodeBin = bin_;
    rc.gitBaseURL = git.BaseURL();
    rc.pollMs = pollMs;
    rc.worktree = tmp.Path() / "worktree";
    rc.db = tmp.Path() / "corvantis.db";
    dbPath = rc.db;
    started = Clock::now();
    WriteFile(tmp.Path() / "config.yaml", ConfigYAML(rc));
    Launch(ProgramOptions(tmp.Path(), {{"HOME", home.string()},
                           {"XDG_CONFIG_HOME", (xdg / "config").string()},
                           {"XDG_DATA_HOME", (xdg / "data").string()},
                           {"XDG_STATE_HOME", (xdg / "state").string()},
                           {"XDG_CACHE_HOME", (xdg / "cache").string()},
                           {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                           {"GIT_AUTHOR_NAME", "Dev Agent"},
                           {"GIT_AUTHOR_EMAIL", "dev@e2e.invalid"},
                           {"GIT_COMMITTER_NAME", "Dev Agent"},
                           {"GIT_COMMITTER_EMAIL", "dev@e2e.invalid"}}));
    ASSERT_TRUE(prog->Started()) << prog->StartError();
    ASSERT_TRUE(prog->WaitOutput("opencode: root serve up at", 90s)) << prog->Output();
    serverUp = Clock::now() - started;
    ASSERT_TRUE(prog->WaitOutput("app: worker started", 10s)) << prog->Output();
  }

  // Writes as the owner and returns the program's next message (empty when none came in time).
  std::string say(const std::string& msg, Clock::duration limit = 120s) {
    size_t before = SentTexts(tg, kOwnerChat).size();
    tg.PushMessage(kOwnerChat, msg);
    if (!WaitUntil([&] { return SentTexts(tg, kOwnerChat).size() > before; }, limit, 100ms)) return "";
    return SentTexts(tg, kOwnerChat)[before];
  }

  // Waits for a message to the owner that starts with prefix; its arrival time.
  std::optional<Clock::time_point> waitMessage(const std::string& prefix, Clock::duration limit) {
    bool ok = WaitUntil(
        [&] {
          for (const auto& t : SentTexts(tg, kOwnerChat))
            if (t.rfind(prefix, 0) == 0) return true;
          return false;
        },
        limit, 100ms);
    if (!ok) return std::nullopt;
    return Clock::now();
  }

  // say, also noting how long after the model's last answer the reply came (the fake model
  // answers each request the moment it arrives).
  std::string sayTimed(const std::string& msg, Clock::duration* afterModel) {
    size_t before = SentTexts(tg, kOwnerChat).size();
    size_t requests = model->Requests().size();
    Clock::time_point lastAnswer = Clock::now();
    tg.PushMessage(kOwnerChat, msg);
    bool came = WaitUntil(
        [&] {
          if (size_t n = model->Requests().size(); n != requests) {
            requests = n;
            lastAnswer = Clock::now();
          }
          return SentTexts(tg, kOwnerChat).size() > before;
        },
        120s, 20ms);
    *afterModel = Clock::now() - lastAnswer;
    return came ? SentTexts(tg, kOwnerChat)[before] : "";
  }

  // The dialogue every scenario goes through, up to the approval. Each analyst turn ends within
  // 2 s of the model's answer: the program hears of the end of the turn, it does not poll for it.
  void dialogue(const std::string& title, const std::string& ac) {
    ASSERT_EQ(say("/start"), kGreeting) << prog->Output();
    Clock::duration ask{}, propose{};
    ASSERT_EQ(sayTimed("Нужен файл в репозитории", &ask), kAskReply) << prog->Output();
    ASSERT_EQ(sayTimed("svc", &propose), summary(title, ac)) << prog->Output();
    EXPECT_LT(ask, 2s) << "the analyst's question came " << Millis(ask) << " ms after the model's answer";
    EXPECT_LT(propose, 2s) << "the analyst's draft came " << Millis(propose) << " ms after the model's answer";
    ASSERT_EQ(say("создавай"), kApproved) << prog->Output();
    approvedAt = Clock::now();
  }

  std::string taskTag() {
    auto rows = QueryDB(dbPath, "SELECT task_tag FROM tasks WHERE id = 1");
    return rows.empty() ? "" : rows[0][0];
  }

  // agent, session id, status, output of every trace of task 1 in order.
  std::vector<std::vector<std::string>> traces() {
    std::string err;
    auto rows = QueryDB(dbPath, "SELECT agent, session_id, status, output FROM traces WHERE task_id = 1 AND agent != 'analyst' ORDER BY id", &err);
    EXPECT_EQ(err, "");
    return rows;
  }

  // The SIGTERM stop every scenario ends with, and the secrecy checks that go with it: no secret
  // in an argument list of the processes the program started, in its log or in what it wrote.
  void stopAndCheckLog() {
    for (const auto& cmd : DescendantCommandLines({model->Process().Pid()}))
      EXPECT_EQ(SecretLeaks("command line " + cmd, cmd), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(StopCleanly(*prog, SIGTERM, "SIGTERM"));
    const std::string log = prog->Output();
    EXPECT_EQ(SecretLeaks("the log", log), std::vector<std::string>{});
    EXPECT_EQ(SecretLeaksInFiles(tmp.Path() / "worktree"), std::vector<std::string>{});
    for (const char* suffix : {"", "-wal"})
      EXPECT_EQ(SecretLeaksInFiles(dbPath.string() + suffix), std::vector<std::string>{});
    // The servers are killed as the program ends; a big one takes a moment to go.
    const pid_t keep = model->Process().Pid();
    EXPECT_TRUE(WaitUntil([&] { return Descendants({keep}).empty(); }, 10s))
        << testing::PrintToString(Descendants({keep}));
  }

  // GET on the program's root agent server, as the program's own client asks it.
  httplib::Result serverGet(const std::string& path) {
    std::smatch m;
    std::string log = prog->Output();
    int port = 0;
    if (std::regex_search(log, m, std::regex("opencode: root serve up at http://127\\.0\\.0\\.1:(\\d+)")))
      port = std::stoi(m[1]);
    httplib::Client cli("127.0.0.1", port);
    cli.set_basic_auth("opencode", kServerPassword);
    cli.set_read_timeout(30, 0);
    return cli.Get(path, {{"x-opencode-directory", (tmp.Path() / "worktree").string()}});
  }

  // The server loads a folder's agents and model provider on the first request that names the
  // folder, which takes seconds; a session created meanwhile gets some other model and fails.
  // The scenarios below are about the pipeline, so they let the loading finish first; the
  // program's own handling of it is checked by AgentsLoadedAndDecidedBeforeFirstMessage.
  void waitServedFolderLoaded() {
    bool loaded = WaitUntil(
        [&] {
          auto res = serverGet("/api/agent");
          if (!res || res->status != 200) return false;
          auto j = json::parse(res->body, nullptr, false);
          return j.is_object() && j["data"].is_array() && !j["data"].empty();
        },
        90s, 200ms);
    ASSERT_TRUE(loaded) << "the agent server did not load the agents of the working tree";
  }

  // The agent server's own record of a session: every tool part with its status and exit code.
  std::vector<std::string> toolSteps(const std::string& sessionID) {
    auto res = serverGet("/api/session/" + sessionID + "/message?order=asc&limit=200");
    if (!res || res->status != 200) return {"messages unavailable"};
    std::vector<std::string> out;
    const json body = json::parse(res->body, nullptr, false);
    if (!body.is_object() || !body.contains("data") || !body["data"].is_array())
      return {"bad answer: " + res->body.substr(0, 300)};
    for (const auto& msg : body["data"]) {
      if (!msg.contains("content")) continue;
      for (const auto& part : msg["content"]) {
        if (part.value("type", "") != "tool") continue;
        const json st = part.value("state", json::object());
        std::string step = part.value("name", "") + ":" + st.value("status", "");
        if (st.contains("structured") && st["structured"].contains("exit"))
          step += ":exit=" + st["structured"]["exit"].dump();
        out.push_back(step);
      }
    }
    return out;
  }

  // The tool steps of an agent's run as the model was told their results (a task's servers are
  // gone once it ends): the tool's name, and for a command its exit code.
  std::vector<std::string> toolResults(const std::string& agent) {
    json longest;
    for (const auto& rq : model->Requests()) {
      if (SystemText(rq).find(AgentRoleLine(agent)) == std::string::npos || !rq.contains("messages")) continue;
      if (longest.is_null() || rq["messages"].size() > longest["messages"].size()) longest = rq;
    }
    if (longest.is_null()) return {"no requests"};
    std::map<std::string, std::string> names;  // tool call id -> tool name
    std::vector<std::string> out;
    for (const auto& m : longest["messages"]) {
      for (const auto& call : m.value("tool_calls", json::array()))
        names[call.value("id", "")] = call.contains("function") ? call["function"].value("name", "") : "";
      if (m.value("role", "") != "tool") continue;
      std::string step = names[m.value("tool_call_id", "")];
      const std::string text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      std::smatch code;
      if (std::regex_search(text, code, std::regex("Command exited with code (-?\\d+)"))) step += ":exit=" + code[1].str();
      out.push_back(step);
    }
    return out;
  }

  static inline std::string bin_, whyNot_;
  std::unique_ptr<FakeModel> model;
  fs::path dbPath;
  Clock::time_point started, approvedAt;
  Clock::duration serverUp{};
};

// Once the program reports its agent server up, the server must already serve the working
// tree's five agents: a session opened while it is still loading them gets some other model
// from the server's catalogue (the first dialogue turn then fails, or goes to a provider the
// user never configured). And none of the five may ever stop to ask for a permission, since
// nobody answers: every agent's rules decide every tool.
TEST_F(OpencodeE2E, AgentsLoadedAndDecidedBeforeFirstMessage) {
  json script = {{"routes", {route("analyst", {text(analystAsk().dump())})}}, {"default", text("ok")}};
  ASSERT_NO_FATAL_FAILURE(startAll(script));

  auto agentsListed = [&](json* agents) {
    auto res = serverGet("/api/agent");
    if (!res || res->status != 200) return false;
    auto j = json::parse(res->body, nullptr, false);
    if (!j.is_object() || !j["data"].is_array() || j["data"].empty()) return false;
    *agents = j["data"];
    return true;
  };
  json agents;
  EXPECT_TRUE(agentsListed(&agents))
      << "the program reported its agent server up before the server had loaded the working tree: the "
         "first request naming the folder found no agents (sessions opened meanwhile run on another model)";
  ASSERT_TRUE(WaitUntil([&] { return agentsListed(&agents); }, 90s, 200ms));
  for (const char* name : {"analyst", "dev", "reviewer", "chat", "postmortem"}) {
    const json* agent = nullptr;
    for (const auto& a : agents)
      if (a.value("id", "") == name) agent = &a;
    ASSERT_NE(agent, nullptr) << "agent " << name << " not loaded by the server";
    bool catchAll = false;
    const json rules = agent->value("permissions", json::array());
    for (const auto& rule : rules) {
      EXPECT_NE(rule.value("effect", ""), "ask") << name << ": " << rule.dump();
      if (rule.value("action", "") == "*" && rule.value("resource", "") == "*") catchAll = true;
    }
    EXPECT_TRUE(catchAll) << name << " has no rule for every tool: " << rules.dump();
  }

  ASSERT_EQ(say("/start"), kGreeting) << prog->Output();
  EXPECT_EQ(say("Нужен файл в репозитории"), kAskReply) << prog->Output();
  ASSERT_NO_FATAL_FAILURE(stopAndCheckLog());
}

TEST_F(OpencodeE2E, TaskGoesFromChatToPushedBranch) {
  const std::string title = "Файл здоровья", ac = "В svc/health.txt записано ok!";
  json script = {
      {"routes",
       {route("analyst", {toolCall("bash", {{"command", "ls"}, {"description", "look around"}}), text(analystAsk().dump()),
                          text(analystPropose(title, ac).dump())}),
        // Every tool the dev agent has for files and commands, so none of them may stop to ask.
        route("dev", {toolCall("write", {{"path", "svc/health.txt"}, {"content", "ok\n"}}),
                      toolCall("read", {{"path", "svc/health.txt"}}),
                      toolCall("edit", {{"path", "svc/health.txt"}, {"oldString", "ok"}, {"newString", "ok!"}}),
                      bashCall("cd svc && git add -A && git commit -q -m 'add health' && git log --oneline -1"),
                      text("Готово: добавил svc/health.txt и закоммитил.")}),
        route("reviewer", {bashCall("git -C svc log --oneline -3"),
                           text(R"({"passed":true,"critical_issues":[],"solid_violations":[],"comments":[]})")})}},
      {"default", text("ok")}};
  // The program's own poll interval: an answer polled for would come at least that late.
  ASSERT_NO_FATAL_FAILURE(startAll(script, "2s"));
  const auto loadStart = Clock::now();
  ASSERT_NO_FATAL_FAILURE(waitServedFolderLoaded());
  const auto t0 = Clock::now();
  ASSERT_NO_FATAL_FAILURE(dialogue(title, ac));
  const auto dialogueTook = Clock::now() - t0;

  auto running = waitMessage("Задача #1: running", 60s);
  ASSERT_TRUE(running) << prog->Output();
  auto handoff = waitMessage("Задача #1: dev → reviewer", 180s);
  ASSERT_TRUE(handoff) << prog->Output();
  auto done = waitMessage("Задача #1: success", 180s);
  ASSERT_TRUE(done) << "pipeline did not finish\n" << prog->Output();

  const std::vector<std::string> want = {kGreeting,
                                         kAskReply,
                                         summary(title, ac),
                                         kApproved,
                                         "Задача #1: running",
                                         "Задача #1: dev → reviewer (итерация 1)",
                                         "Задача #1: success"};
  EXPECT_EQ(SentTexts(tg, kOwnerChat), want);

  auto status = QueryDB(dbPath, "SELECT status FROM tasks WHERE id = 1");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0][0], "success");
  auto tr = traces();
  ASSERT_EQ(tr.size(), 2u);
  EXPECT_EQ(tr[0][0], "dev");
  EXPECT_EQ(tr[1][0], "reviewer");
  for (const auto& t : tr) {
    EXPECT_EQ(t[1].rfind("ses_", 0), 0u) << t[0] << " session id " << t[1];
    EXPECT_EQ(t[2], "success") << t[0];
  }
  EXPECT_EQ(tr[0][3], "Готово: добавил svc/health.txt и закоммитил.");
  // The model server reports its tokens; the analyst's runs that made the task are counted with
  // them. The agent server answers cost 0 for the model whose prices its configuration gives
  // (GET /config/providers), so the program works the cost out from those prices.
  auto spent = QueryDB(dbPath,
                       "SELECT group_concat(agent || ':' || (i > 0) || (o > 0), ' '), sum(c) FROM (SELECT agent, "
                       "sum(tokens_input) AS i, sum(tokens_output) AS o, sum(cost) AS c FROM traces WHERE task_id = 1 "
                       "GROUP BY agent ORDER BY agent)");
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_EQ(spent[0][0], "analyst:11 dev:11 reviewer:11");
  EXPECT_GT(std::atof(spent[0][1].c_str()), 0.0) << "no cost for a priced model";
  std::printf("e2e: cost of the task: $%s\n", spent[0][1].c_str());

  // The dev agent's commit is on the remote task branch, on top of main, with the edited file.
  const std::string tag = taskTag();
  ASSERT_FALSE(tag.empty());
  auto log = git.BareGit("svc", {"log", "--format=%s|%an", "feat/" + tag});
  ASSERT_EQ(log.exitCode, 0) << log.output;
  EXPECT_EQ(log.output.substr(0, log.output.find('\n')), "add health|Dev Agent");
  EXPECT_EQ(git.BareGit("svc", {"show", "feat/" + tag + ":health.txt"}).output, "ok!");
  EXPECT_EQ(git.BareGit("svc", {"rev-parse", "feat/" + tag + "~1"}).output, git.BareGit("svc", {"rev-parse", "main"}).output);
  // Every git request reached the host with the bearer token.
  for (const auto& r : git.Requests()) EXPECT_EQ(r.authorization, std::string("Bearer ") + kGitToken) << r.path;

  // No tool call waited for a permission answer: every one ran to completion.
  EXPECT_EQ(toolResults("dev"), (std::vector<std::string>{"write", "read", "edit", "bash:exit=0"}));
  EXPECT_EQ(toolResults("reviewer"), (std::vector<std::string>{"bash:exit=0"}));
  std::smatch m;
  std::string out = prog->Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("opencode\\(analyst\\) session=(ses_\\w+)"))) << out;
  EXPECT_EQ(toolSteps(m[1]), (std::vector<std::string>{"bash:completed:exit=0"}));

  // Where the time went (for the report).
  const auto total = *done - started;
  std::printf(
      "e2e timing: total %lld ms (start to success); agent server up %lld ms; working tree loaded by it %lld ms; "
      "dialogue (4 replies) %lld ms; approval to running %lld ms; running to hand-off %lld ms; hand-off to success "
      "%lld ms\n",
      Millis(total), Millis(serverUp), Millis(t0 - loadStart), Millis(dialogueTook), Millis(*running - approvedAt),
      Millis(*handoff - *running), Millis(*done - *handoff));

  ASSERT_NO_FATAL_FAILURE(stopAndCheckLog());
}

TEST_F(OpencodeE2E, ReviewFailingThreeTimesEndsFailedWithPostmortem) {
  const std::string title = "Строгий файл", ac = "В svc/strict.txt есть строка";
  const json verdict = {{"passed", false},
                        {"critical_issues", {"нет перевода строки"}},
                        {"solid_violations", json::array()},
                        {"comments", {kReviewComment}}};
  json script = {
      {"routes",
       {route("postmortem", {text(kPostmortem)}),
        route("analyst", {text(analystAsk().dump()), text(analystPropose(title, ac).dump())}),
        route("dev",
              {bashCall("cd svc && date +%s%N >> strict.txt && git add -A && git commit -q -m strict && git log --oneline -1"),
               text("Готово: дописал svc/strict.txt.")},
              true),
        route("reviewer", {text(verdict.dump())})}},
      {"default", text("ok")}};
  ASSERT_NO_FATAL_FAILURE(startAll(script));
  ASSERT_NO_FATAL_FAILURE(waitServedFolderLoaded());
  ASSERT_NO_FATAL_FAILURE(dialogue(title, ac));

  auto pm = waitMessage("Задача #1: 🔍 анализ", 420s);
  ASSERT_TRUE(pm) << "no post-mortem message\n" << prog->Output();

  const std::vector<std::string> want = {kGreeting,
                                         kAskReply,
                                         summary(title, ac),
                                         kApproved,
                                         "Задача #1: running",
                                         "Задача #1: dev → reviewer (итерация 1)",
                                         "Задача #1: reviewer → dev на доработку (итерация 1)",
                                         "Задача #1: dev → reviewer (итерация 2)",
                                         "Задача #1: reviewer → dev на доработку (итерация 2)",
                                         "Задача #1: dev → reviewer (итерация 3)",
                                         "Задача #1: failed — ревью не пройдено за 3 итераций",
                                         std::string("Задача #1: 🔍 анализ (после failed)\n") + kPostmortem};
  EXPECT_EQ(SentTexts(tg, kOwnerChat), want);

  auto status = QueryDB(dbPath, "SELECT status FROM tasks WHERE id = 1");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0][0], "failed");
  auto tr = traces();
  std::vector<std::string> agents;
  for (const auto& t : tr) agents.push_back(t[0] + ":" + t[2]);
  ASSERT_EQ(agents, (std::vector<std::string>{"dev:success", "reviewer:failed", "dev:success", "reviewer:failed",
                                              "dev:success", "reviewer:failed", "postmortem:success"}));
  EXPECT_TRUE(tr[5][3].ends_with("\nРевью не пройдено за 3 итераций.")) << tr[5][3];
  EXPECT_EQ(tr[6][3], kPostmortem);

  // What the model was asked: the second dev run carries the review's comments, and the
  // post-mortem sees every dev and reviewer session with its steps, not only the final outputs.
  const std::string tag = taskTag();
  std::vector<std::string> devPrompts, pmPrompts;
  for (const auto& rq : model->Requests()) {
    const std::string sys = SystemText(rq);
    if (!rq.contains("messages") || rq["messages"].size() != 2) continue;  // the first request of each run
    if (sys.find(AgentRoleLine("dev")) != std::string::npos) devPrompts.push_back(UserText(rq));
    if (sys.find(AgentRoleLine("postmortem")) != std::string::npos) pmPrompts.push_back(UserText(rq));
  }
  ASSERT_EQ(devPrompts.size(), 3u);
  EXPECT_EQ(devPrompts[0].find("РЕВЬЮ НЕ ПРОЙДЕНО"), std::string::npos);
  EXPECT_NE(devPrompts[1].find("⚠ РЕВЬЮ НЕ ПРОЙДЕНО по ветке feat/" + tag), std::string::npos) << devPrompts[1];
  EXPECT_NE(devPrompts[1].find(std::string("- ") + kReviewComment + "\n"), std::string::npos) << devPrompts[1];
  ASSERT_EQ(pmPrompts.size(), 1u);
  const std::string& pmPrompt = pmPrompts[0];
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_NE(pmPrompt.find("=== Агент: " + tr[i][0] + " (статус " + tr[i][2] + ") ===\nsession_id: " + tr[i][1]),
              std::string::npos)
        << "trace " << i;
  }
  EXPECT_EQ(pmPrompt.find("(транскрипт сессии недоступен)"), std::string::npos) << pmPrompt;
  // Transcripts: the dev's tool step and answer, and the reviewer's verdict as the server recorded them.
  EXPECT_NE(pmPrompt.find("-- Транскрипт сессии (шаги агента) --\n\n== Пользователь ==\n"), std::string::npos) << pmPrompt;
  EXPECT_NE(pmPrompt.find("== Ассистент (fake/m) finish=tool-calls ==\n"), std::string::npos) << pmPrompt;
  EXPECT_NE(pmPrompt.find("== Ассистент (fake/m) ==\nГотово: дописал svc/strict.txt.\n"), std::string::npos) << pmPrompt;
  EXPECT_NE(pmPrompt.find(kReviewComment), std::string::npos) << pmPrompt;

  // The dev runs' commits reached nowhere: a failed review pushes nothing.
  EXPECT_NE(git.BareGit("svc", {"rev-parse", "--verify", "feat/" + tag}).exitCode, 0);

  ASSERT_NO_FATAL_FAILURE(stopAndCheckLog());
}

}  // namespace
}  // namespace corvantis::e2e
