/*
 * Tests the text built from a task's agent sessions and the analysis run that follows a failed
 * task. Two tests call postMortemsText directly on hand-made traces. The others put a task with a
 * dev and a reviewer trace into the store, script what the "postmortem" agent answers, call
 * postMortemAfter or postMortem, and read the result back from the stored traces, messages, log
 * and events. The stored "postmortem" trace is also the state that decides whether a later call
 * runs the analysis again.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "worker/worker.h"
#include "worker_env.h"

namespace corvantis::worker {
namespace {

using namespace testing;

storage::Trace trace(std::string agent, std::string status, std::string session, std::string prompt,
                     std::string output) {
  storage::Trace t;
  t.Agent = std::move(agent);
  t.Status = std::move(status);
  t.SessionID = std::move(session);
  t.Prompt = std::move(prompt);
  t.Output = std::move(output);
  return t;
}

TEST(PostMortemsText, Layout) {
  std::vector<storage::Trace> traces = {
      trace("dev", "success", "ses_d", "P1", "O1"),
      trace("reviewer", "failed", "ses_r", "P2", "O2"),
  };
  // The map holds a transcript for ses_d only, so one call covers both outcomes: the first agent
  // gets "T1", while the second has a session id without an entry and keeps its transcript heading
  // with a placeholder under it.
  EXPECT_EQ(postMortemsText(traces, {{"ses_d", "T1"}}),
            "\n=== Агент: dev (статус success) ===\n"
            "session_id: ses_d\n"
            "-- Промпт агента --\nP1\n"
            "-- Вывод агента --\nO1\n"
            "-- Транскрипт сессии (шаги агента) --\nT1\n"
            "\n=== Агент: reviewer (статус failed) ===\n"
            "session_id: ses_r\n"
            "-- Промпт агента --\nP2\n"
            "-- Вывод агента --\nO2\n"
            "-- Транскрипт сессии (шаги агента) --\n(транскрипт сессии недоступен)\n");

  // No session id: neither the id line nor a transcript; blank prompt and output are left out.
  EXPECT_EQ(postMortemsText({trace("dev", "failed", "", " \n", "")}, {}), "\n=== Агент: dev (статус failed) ===\n");
  // A transcript that is present but blank is told apart from a missing one: the placeholder says
  // that the agent took no step, not that the transcript is unavailable.
  EXPECT_EQ(postMortemsText({trace("dev", "failed", "s", "", "")}, {{"s", " \n "}}),
            "\n=== Агент: dev (статус failed) ===\nsession_id: s\n-- Транскрипт сессии (шаги агента) --\n"
            "(в сессии нет сообщений — агент не сделал ни одного шага)\n");
  // With no traces the result is one sentence without the leading line break that each agent block
  // has.
  EXPECT_EQ(postMortemsText({}, {}),
            "(сессии dev/reviewer не найдены — вероятна инфраструктурная ошибка до запуска агентов)");
}

TEST(PostMortemsText, CutsLongOutputAndTranscript) {
  // Both strings are one character over their limit (1 + 6000 and 1 + 20000), and the extra
  // character comes first. The cut must therefore drop the head and keep the whole tail, where an
  // agent's last steps are.
  std::string out = "H" + std::string(6000, 'o');
  std::string tr = "X" + std::string(20000, 't');
  auto text = postMortemsText({trace("dev", "failed", "s", "", out)}, {{"s", tr}});
  EXPECT_NE(text.find("-- Вывод агента --\n(вывод обрезан)\n" + std::string(6000, 'o') + "\n"), std::string::npos);
  EXPECT_NE(text.find("--\n(вывод обрезан)\n" + std::string(20000, 't') + "\n"), std::string::npos);
  // Neither capital letter occurs in the headings, the agent name or the status, so finding one
  // would mean that the dropped head is still in the text.
  EXPECT_EQ(text.find('H'), std::string::npos);
  EXPECT_EQ(text.find('X'), std::string::npos);
  // Exactly at the limit nothing is cut.
  auto whole = postMortemsText({trace("dev", "failed", "", "", std::string(6000, 'o'))}, {});
  EXPECT_EQ(whole.find("обрезан"), std::string::npos);
}

class PostMortems : public WorkerEnv {
 protected:
  base::ContextPtr ctx = base::Background();

  // A task that failed with one dev and one reviewer run behind it.
  storage::Task FailedTask(const std::string& devSession, const std::string& revSession,
                           const std::string& devAgent = "dev") {
    // The traces are appended with no status or finish time, so they are still "running" when the
    // analysis reads them.
    auto t = ApprovedTask({"api"});
    for (auto [agent, session] : {std::pair{devAgent, devSession}, std::pair{std::string("reviewer"), revSession}}) {
      storage::Trace tr;
      tr.TaskID = t.ID;
      tr.Agent = agent;
      tr.Prompt = "prompt of " + agent;
      tr.SessionID = session;
      EXPECT_TRUE(store_->AppendTrace(ctx, tr).has_value());
    }
    // The task reaches "failed" by way of "running", the path of a real run, instead of jumping
    // there from "approved".
    t.Status = "running";
    EXPECT_FALSE(store_->UpdateTask(ctx, t));
    t.Status = "failed";
    EXPECT_FALSE(store_->UpdateTask(ctx, t));
    return t;
  }
  int Analyses() {
    int n = 0;
    // The comparison adds 1 for each message holding the heading, so this counts messages and not
    // occurrences within one message.
    for (const auto& t : notifier_->Texts()) n += t.find("🔍 анализ") != std::string::npos;
    return n;
  }
};

TEST_F(PostMortems, StoredAndSentOnce) {
  auto task = FailedTask("ses_d", "ses_r");
  // Only the dev session gets a transcript. The lookup of ses_r fails, which must cost no more
  // than a log line and a placeholder in the prompt; the analysis still runs.
  runner_->SetTranscript("ses_d", std::string("\n== Ассистент ==\nправил файлы\n"));
  // The answer starts and ends with a line break; the stored output and the message sent are both
  // expected without them.
  runner_->Add("postmortem", Answer("\nПочему так случилось:\n- мало тестов\n", opencode::RunEnd::Answered, "ses_pm"));

  PostMortemOf().postMortemAfter(ctx, task);
  auto traces = Traces(task.ID);
  // Two traces come from FailedTask and the third is the analysis, which is why index 2 is read
  // below.
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[2].Agent, "postmortem");
  EXPECT_EQ(traces[2].Status, "success");
  EXPECT_EQ(traces[2].SessionID, "ses_pm");
  EXPECT_EQ(traces[2].Output, "Почему так случилось:\n- мало тестов");
  EXPECT_NE(traces[2].Prompt.find("== Ассистент ==\nправил файлы\n"), std::string::npos);
  EXPECT_NE(traces[2].Prompt.find("session_id: ses_r\n-- Промпт агента --\nprompt of reviewer\n-- Транскрипт сессии "
                                  "(шаги агента) --\n(транскрипт сессии недоступен)\n"),
            std::string::npos);
  EXPECT_EQ(notifier_->Texts(),
            std::vector<std::string>{base::Format("Задача #{}: 🔍 анализ (после failed)\nПочему так случилось:\n- мало тестов", task.ID)});
  EXPECT_NE(logs_->Text().find(base::Format("worker: task {}: постмортем: транскрипт reviewer (ses_r): session not found\n", task.ID)),
            std::string::npos);
  EXPECT_NE(logs_->Text().find(base::Format("worker: task {}: постмортем: Почему так случилось:\n- мало тестов\n", task.ID)),
            std::string::npos);
  bool activity = false;
  for (const auto& e : events_->All()) {
    if (auto* a = std::get_if<events::AgentActivity>(&e)) {
      // The flag is overwritten by every activity event, so it is the last one that has to belong
      // to the analysis.
      activity = a->TaskID == task.ID && a->Agent == "postmortem" && a->Stage == "postmortem";
    }
  }
  EXPECT_TRUE(activity);

  // A second failure of the same task gets no second analysis...
  PostMortemOf().postMortemAfter(ctx, task);
  EXPECT_EQ(Traces(task.ID).size(), 3u);
  EXPECT_EQ(Analyses(), 1);
  // ...until the post-mortem traces are deleted.
  ASSERT_FALSE(store_->DeleteTracesByAgent(ctx, task.ID, "postmortem"));
  PostMortemOf().postMortemAfter(ctx, task);
  EXPECT_EQ(Analyses(), 2);
}

// The dev agent's name is a setting: the analysis reads the sessions of the agent configured.
TEST_F(PostMortems, ReadsTheSessionsOfARenamedDevAgent) {
  // The name in the options and the agent name on the trace must agree, since the analysis picks
  // the sessions to read by the configured name.
  opts_.Agent = "coder";
  auto task = FailedTask("ses_c", "ses_r", "coder");
  runner_->SetTranscript("ses_c", std::string("\n== Ассистент ==\nправил файлы\n"));
  runner_->Add("postmortem", Answer("анализ"));

  PostMortemOf().postMortemAfter(ctx, task);
  auto traces = Traces(task.ID);
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[2].Agent, "postmortem");
  EXPECT_NE(traces[2].Prompt.find("=== Агент: coder (статус running) ===\nsession_id: ses_c\n-- Промпт агента --\n"
                                  "prompt of coder\n-- Транскрипт сессии (шаги агента) --\n\n== Ассистент ==\nправил файлы\n"),
            std::string::npos)
      << traces[2].Prompt;
}

TEST_F(PostMortems, FailedAnalysisIsStoredButNotSent) {
  struct Case {
    const char* name;
    ScriptedRunner::Step step;
    std::string output;
  } cases[] = {
      {"blank answer", Answer(" \n\t "), "(постмортем-агент не вернул текст)"},
      {"aborted run", Answer("", opencode::RunEnd::Abandoned), "(постмортем-агент не вернул текст)"},
      {"run error", [](auto&, auto&) -> base::Result<opencode::Result> { return base::Fail(base::Error::New("boom")); },
       "boom"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own runner, so that steps and recorded calls of the case before do not
    // leak in. The options must point to it too, or the worker would not see the step scripted
    // here.
    runner_ = std::make_shared<ScriptedRunner>();
    opts_.Runner = runner_;
    // With empty session ids there is no transcript to ask for, which the check on TranscriptReads
    // relies on.
    auto task = FailedTask("", "");
    runner_->Add("postmortem", c.step);
    PostMortemOf().postMortem(ctx, task);
    auto traces = Traces(task.ID);
    ASSERT_EQ(traces.size(), 3u);
    EXPECT_EQ(traces[2].Status, "failed");
    EXPECT_EQ(traces[2].Output, c.output);
    EXPECT_TRUE(runner_->TranscriptReads().empty());
    // A failed analysis also counts: it is not repeated.
    PostMortemOf().postMortem(ctx, task);
    EXPECT_EQ(Traces(task.ID).size(), 3u);
  }
  EXPECT_TRUE(notifier_->Texts().empty());
  // Only the case whose run returns an error logs this line, and a count of one also shows that
  // its second call did not start the agent again.
  EXPECT_EQ(logs_->Count("постмортем: запуск: boom\n"), 1u);
}

TEST_F(PostMortems, OnlyAfterFailureOrTimeout) {
  for (const char* status : {"success", "approved", "running"}) {
    storage::Task t = ApprovedTask({"api"});
    // The status is changed on the local copy only and never stored, so the decision has to come
    // from the task passed in.
    t.Status = status;
    PostMortemOf().postMortemAfter(ctx, t);
    EXPECT_TRUE(Traces(t.ID).empty()) << status;
  }
  EXPECT_TRUE(runner_->Calls().empty());
}

}  // namespace
}  // namespace corvantis::worker
