// One whole task through the built program: Telegram update in, dialogue, consent, dev run,
// review, push, closing message. The stand-in agent server answers every prompt at once, the
// Bot API is the fake one and git goes over HTTP to the local git host, so the wall time is the
// program's own. Prints it with the steps that matter to a user: a dialogue turn, approval to
// "running". With `nostream` the stand-in serves no event streams, so the runs poll as with an
// older agent server; the part the fixed waits (session warm-up, polls) account for is then shown.
//
//   bench_pipeline_e2e [poll_ms] [nostream]   poll_ms: the runner's poll interval (default: the
//                                             program's own, 2000)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "opencode/client.h"
#include "opencode/runner.h"

namespace {

using namespace corvantis;
using namespace corvantis::e2e;
using SysClock = std::chrono::system_clock;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SysClock::now().time_since_epoch()).count();
}

struct AgentEvent {
  std::string kind, agent;
  int64_t time = 0;  // Unix ms
};

std::vector<AgentEvent> agentEvents(const fs::path& log) {
  std::vector<AgentEvent> out;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    out.push_back({j.value("kind", ""), j.value("agent", ""), j.value("time", int64_t{0})});
  }
  return out;
}

int64_t firstOf(const std::vector<AgentEvent>& events, const std::string& kind, const std::string& agent) {
  for (const auto& e : events) {
    if (e.kind == kind && e.agent == agent) return e.time;
  }
  return 0;
}

int fail(const std::string& why, Child* prog) {
  std::fprintf(stderr, "pipeline_e2e: %s\n", why.c_str());
  if (prog) std::fprintf(stderr, "%s\n", prog->Output().c_str());
  KillDescendants();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Options meant for the Google Benchmark programs (scripts/bench passes its arguments to all) are not ours.
  const int64_t pollMs = argc > 1 && argv[1][0] != '-' ? std::atoll(argv[1])
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                                        opencode::RunnerOptions{}.PollInterval)
                                        .count();
  if (pollMs <= 0) return fail("poll_ms must be positive", nullptr);
  bool streams = true;
  for (int i = 1; i < argc; ++i) streams = streams && std::string(argv[i]) != "nostream";
  BecomeSubreaper();
  TempDir tmp;
  fixtures::FakeTelegram tg{{.token = kBotToken}};
  fixtures::GitHttpServer git{(tmp.Path() / "remote").string(), kGitToken};
  if (!tg.Start() || git.Start() <= 0) return fail("fake servers did not start", nullptr);
  if (auto err = git.CreateRepo("svc", {{"README.md", "# svc\n"}}); !err.empty()) return fail(err, nullptr);

  const nlohmann::json propose = {{"phase", "propose"},           {"title", "Эндпоинт здоровья"},
                                  {"goal", "Добавить health.txt"}, {"repos", {"svc"}},
                                  {"why", "Мониторинг"},           {"ac", "health.txt содержит ok"}};
  const nlohmann::json script = {
      {"analyst", {{{"text", propose.dump()}}}},
      {"dev", {{{"edits", {{{"repo", "svc"}, {"files", {{"health.txt", "ok\n"}}}, {"commit", "health"}}}},
                {"text", "Готово"}}}},
      {"reviewer", {{{"text", R"({"passed":true,"critical_issues":[],"solid_violations":[],"comments":[]})"}}}}};
  // The one folder the confined agent server may use for its script and log.
  const fs::path io = tmp.Path() / "agent-io";
  WriteFile(io / "agent_script.json", script.dump());
  const fs::path agentLog = io / "agent_server.jsonl";

  RunConfig rc;
  rc.telegramURL = tg.BaseURL();
  rc.opencodeBin = AgentServerBin();
  rc.gitBaseURL = git.BaseURL();
  rc.pollMs = std::to_string(pollMs) + "ms";
  rc.worktree = tmp.Path() / "worktree";
  rc.db = tmp.Path() / "corvantis.db";
  rc.sandboxPaths = io.string();
  const int64_t launched = nowMs();
  auto prog = StartCorvantis(tmp.Path(), rc,
                             {{"AGENT_SERVER_SCRIPT", (io / "agent_script.json").string()},
                              {"AGENT_SERVER_LOG", agentLog.string()},
                              {"AGENT_SERVER_STREAMS", streams ? "on" : "off"},
                              {"HOME", (tmp.Path() / "home").string()}});
  if (!prog->Started()) return fail(prog->StartError(), nullptr);
  if (!prog->WaitOutput("app: worker started", 60s)) return fail("no start", prog.get());
  const int64_t ready = nowMs();

  // The moment the owner has n messages, polled finely so the times are the program's.
  auto sentAt = [&](size_t n) -> int64_t {
    if (!WaitUntil([&] { return SentTexts(tg, kOwnerChat).size() >= n; }, 120s, 1ms)) return 0;
    return nowMs();
  };
  const int64_t t0 = nowMs();
  tg.PushMessage(kOwnerChat, "/start");
  const int64_t greeted = sentAt(1);
  tg.PushMessage(kOwnerChat, "Нужен файл health.txt в репозитории svc");
  const int64_t drafted = sentAt(2);
  tg.PushMessage(kOwnerChat, "создавай");
  const int64_t approved = sentAt(3);
  const int64_t running = sentAt(4);
  const int64_t handedOff = sentAt(5);
  const int64_t done = sentAt(6);
  if (!greeted || !drafted || !approved || !running || !handedOff || !done) return fail("a step never came", prog.get());

  const auto texts = SentTexts(tg, kOwnerChat);
  if (texts.back() != "Задача #1: success") return fail("ended with: " + texts.back(), prog.get());
  // The branch name carries the task's random tag: any pushed task branch with the file will do.
  auto branches = git.BareGit("svc", {"for-each-ref", "--format=%(refname:short)", "refs/heads/feat/"});
  std::string branch = branches.output.substr(0, branches.output.find('\n'));
  if (branch.empty() || git.BareGit("svc", {"show", branch + ":health.txt"}).output != "ok")
    return fail("no task branch with the change was pushed", prog.get());

  const auto events = agentEvents(agentLog);
  const std::chrono::milliseconds warmup = opencode::Client().WarmupPause;

  // Fixed waits when polling: per agent session after the first (which finds the stream missing)
  // the warm-up; per run the whole poll intervals between its prompt and the moment its result
  // showed (an answer counts once two polls saw it finished).
  struct Run {
    const char* agent;
    int64_t end;
  } runs[] = {{"analyst", drafted}, {"dev", handedOff}, {"reviewer", done}};
  int64_t sessions = 0;
  for (const auto& e : events) sessions += e.kind == "session";
  const int64_t warmups = streams ? 0 : std::max<int64_t>(sessions - 1, 0) * 2 * warmup.count();
  int64_t pollWaits = 0;
  std::string pollText;
  for (const auto& r : runs) {
    const int64_t prompted = firstOf(events, "prompt", r.agent);
    const int64_t k = prompted && !streams ? (r.end - prompted) / pollMs : 0;
    pollWaits += k * pollMs;
    pollText += std::string(pollText.empty() ? "" : ", ") + r.agent + " " + std::to_string(k) + "×" +
                std::to_string(pollMs) + " ms";
  }
  const int64_t wall = done - t0;
  const int64_t fixed = warmups + pollWaits;
  const int64_t analystPrompt = firstOf(events, "prompt", "analyst");

  std::printf("pipeline_e2e: one task through Telegram, stand-in agent server answering at once, fake Bot API, "
              "git over HTTP (%s, poll_ms %lld)\n",
              streams ? "event streams" : "no event streams: polling", static_cast<long long>(pollMs));
  std::printf("  program start to \"worker started\": %lld ms\n", static_cast<long long>(ready - launched));
  std::printf("  wall, first update in to closing message (the program's own time): %lld ms\n",
              static_cast<long long>(wall));
  std::printf("  dialogue turn (message in to draft out): %lld ms, of it message in to prompt %lld ms\n",
              static_cast<long long>(drafted - greeted), static_cast<long long>(analystPrompt - greeted));
  std::printf("  approval to \"running\": %lld ms\n", static_cast<long long>(running - approved));
  if (!streams) {
    std::printf("  fixed waits: %lld ms = session warm-up %lld × %lld ms = %lld; polls %s = %lld\n",
                static_cast<long long>(fixed), static_cast<long long>(std::max<int64_t>(sessions - 1, 0)),
                static_cast<long long>(2 * warmup.count()), static_cast<long long>(warmups), pollText.c_str(),
                static_cast<long long>(pollWaits));
    std::printf("  rest: %lld ms\n", static_cast<long long>(wall - fixed));
  }
  std::printf("  steps: greeting %lld, draft %lld, approval %lld, running %lld, dev→reviewer %lld, success %lld ms\n",
              static_cast<long long>(greeted - t0), static_cast<long long>(drafted - greeted),
              static_cast<long long>(approved - drafted), static_cast<long long>(running - approved),
              static_cast<long long>(handedOff - running), static_cast<long long>(done - handedOff));

  // Where the rest goes: each agent run from its session to its prompt (warm-up and the
  // program's own requests) and from its prompt to its result, and the steps between runs.
  std::printf("  agent runs (ms after the first update):");
  for (const auto& r : runs) {
    std::printf(" %s session %lld prompt %lld result %lld;", r.agent,
                static_cast<long long>(firstOf(events, "session", r.agent) - t0),
                static_cast<long long>(firstOf(events, "prompt", r.agent) - t0), static_cast<long long>(r.end - t0));
  }
  std::printf("\n  between runs: running → dev session (clone, branch) %lld ms; dev result → reviewer session "
              "(diff) %lld ms; the push falls in the reviewer's last stretch\n",
              static_cast<long long>(firstOf(events, "session", "dev") - running),
              static_cast<long long>(firstOf(events, "session", "reviewer") - handedOff));

  prog->Stop(SIGTERM, 30s);
  tg.Stop();
  git.Stop();
  KillDescendants();
  return 0;
}
