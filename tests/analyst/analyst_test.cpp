/*
 * Feeds the analyst canned runner output and checks how that text becomes a decision, an error, a
 * log line or a prompt. The Decide tests build a Fixture, queue an answer under the agent name,
 * call Decide and then look at the decision, the recorded calls or the recorded events. The answer
 * has to be queued before Decide runs, since the scripted runner replies with it. The last two
 * tests call the formatting, decoding and rendering functions directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "testutil/event_recorder.h"
#include "testutil/log_capture.h"
#include "testutil/scripted_runner.h"
#include "analyst/analyst.h"
#include "base/log.h"

using namespace corvantis;
using analyst::Analyst;

namespace {

using testutil::ScriptedRunner;

using Recorder = testutil::EventRecorder;

using CaptureLog = testutil::LogCapture;

opencode::Result answer(std::string text) { return opencode::Result{opencode::RunEnd::Answered, std::move(text), "ses_1"}; }

std::vector<core::Message> hist() { return {{"user", "Сделай экспорт в CSV"}}; }

// A task with both kinds of step, one with an acceptance text and one without, so the golden
// prompts cover both renderings.
storage::Task fullTask() {
  storage::Task t;
  t.ID = 7;
  t.Title = "Экспорт CSV";
  t.Goal = "Добавить выгрузку отчёта";
  t.Repos = {"backend", "frontend"};
  t.Why = "Бухгалтерии нужен файл";
  t.AC = "Кнопка скачивает CSV";
  t.Steps = {{"API", "эндпоинт отдаёт CSV"}, {"UI", ""}};
  return t;
}

struct Fixture {
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // Members are initialised in declaration order, so the analyst has to come after the runner and
  // recorder it is given. The empty agent name makes it run as "analyst", which is why answers are
  // queued under that name.
  Analyst a{runner, "/wt", "", rec};
};

}  // namespace

TEST(Analyst, AnswerShapes) {
  struct Case {
    const char* name;
    std::string out;
    std::string phase;
    std::vector<std::string> repos;
    std::string repo;
    size_t steps;
  } cases[] = {
      {"repos as array", R"({"phase":"propose","repos":["a","b"]})", "propose", {"a", "b"}, "a,b", 0},
      {"repos as comma string", R"({"phase":"propose","repos":"a, b, , c"})", "propose", {"a", "b", "c"}, "a,b,c", 0},
      {"steps as JSON text", R"({"phase":"propose","steps":"[{\"title\":\"x\",\"ac\":\"y\"},{\"title\":\"\"}]"})",
       "propose", {}, "", 1},
      {"fenced", "Вот:\n```json\n{\"PHASE\":\"ask\",\"Questions\":[\"Какой репо?\"]}\n```\n", "ask", {}, "", 0},
      {"prose around", "Думаю так {\"phase\":\"ready\",\"chat_reply\":\"ок\"} вот.", "ready", {}, "", 0},
      {"empty repos counts for propose", R"({"phase":"propose","repos":[]})", "propose", {}, "", 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.runner->Add("analyst", testutil::Returns(answer(c.out)));
    auto d = f.a.Decide(base::Background(), hist(), storage::Task{}, false);
    ASSERT_TRUE(d.has_value()) << c.name << ": " << d.error().Message();
    EXPECT_EQ(d->Phase, c.phase) << c.name;
    // Blank pieces of a comma string are dropped: "a, b, , c" gives three repos, and Repo is the
    // same list joined with plain commas.
    EXPECT_EQ(d->Draft.Repos, c.repos) << c.name;
    EXPECT_EQ(d->Draft.Repo, c.repo) << c.name;
    // A step with an empty title is discarded, so the two-element JSON text in the table yields
    // one step.
    EXPECT_EQ(d->Draft.Steps.size(), c.steps) << c.name;
  }
}

TEST(Analyst, ReadyKeepsTaskAndStepsFromJSONString) {
  Fixture f;
  f.runner->Add("analyst", testutil::Returns(answer(R"({"phase":"ready","chat_reply":"Всё готово"})")));
  storage::Task t = fullTask();
  auto d = f.a.Decide(base::Background(), hist(), t, false);
  ASSERT_TRUE(d.has_value());
  // The answer carries no task fields, and a field missing from the answer keeps the value of the
  // task passed in, so the draft equals it.
  EXPECT_EQ(d->Draft, t);
  EXPECT_EQ(d->ChatReply, "Всё готово");
  ASSERT_EQ(f.runner->Calls().size(), 1u);
  EXPECT_EQ(f.runner->Calls()[0].agent, "analyst");
  EXPECT_EQ(f.runner->Calls()[0].sessionID, "");
}

TEST(Analyst, Failures) {
  // An empty text means that just the error kind is checked. Keys in an answer match in any case
  // ("PHASE" works above), but the phase value does not: "Ask" is rejected as unknown.
  struct Case {
    const char* name;
    base::Result<opencode::Result> res;
    base::Error sentinel;
    std::string text;
  } cases[] = {
      {"wrong type", answer(R"({"phase":"propose","title":5})"), analyst::ErrDecode, ""},
      {"no json", answer("нет ответа"), analyst::ErrDecode, "A1: decode analyst response: нет JSON в выводе аналитика"},
      {"unknown phase", answer(R"({"phase":"Ask","questions":["?"]})"), analyst::ErrInvalid,
       "A3: invalid analyst response: неизвестный phase=\"Ask\""},
      {"ask without anything", answer(R"({"phase":"ask"})"), analyst::ErrInvalid,
       "A3: invalid analyst response: phase=ask, но нет ни chat_reply, ни questions"},
      {"propose without change", answer(R"({"phase":"propose","repo":"x"})"), analyst::ErrInvalid,
       "A3: invalid analyst response: phase=propose, но нет ни одного изменённого поля"},
      {"abandoned run", opencode::Result{opencode::RunEnd::Abandoned, "", "ses_x"}, analyst::ErrRun, "A2: analyst run error: rc=-1"},
      {"runner error", base::Fail(base::Error::New("opencode: boom")), analyst::ErrRun,
       "A2: analyst run error: opencode: boom"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.runner->Add("analyst", testutil::Returns(c.res));
    auto d = f.a.Decide(base::Background(), hist(), storage::Task{}, false);
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_TRUE(base::Is(d.error(), c.sentinel)) << c.name << ": " << d.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(d.error().Message(), c.text) << c.name;
    }
  }
}

TEST(Analyst, EmptyHistoryNeedsForceButActivityIsPublishedFirst) {
  Fixture f;
  f.runner->Add("analyst", testutil::Returns(answer(R"({"phase":"propose","title":"T"})")));
  storage::Task t;
  t.ID = 42;
  // Without force an empty history ends in ErrNotReady before the runner is called, yet the
  // activity event is already out by then.
  auto d = f.a.Decide(base::Background(), {}, t, false);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(base::Is(d.error(), analyst::ErrNotReady));
  EXPECT_EQ(d.error().Message(), "A4: analyst not ready: пустая история диалога");
  auto got = f.rec->All();
  ASSERT_EQ(got.size(), 1u);
  auto* act = std::get_if<events::AgentActivity>(&got[0]);
  ASSERT_NE(act, nullptr);
  EXPECT_EQ(act->TaskID, 42);
  EXPECT_EQ(act->Agent, "analyst");
  EXPECT_EQ(act->Stage, "decide");
  EXPECT_TRUE(f.runner->Calls().empty());

  // The refused call never reached the runner, so this forced one is call 0 although it is the
  // second Decide on the fixture.
  auto forced = f.a.Decide(base::Background(), {}, t, true);
  ASSERT_TRUE(forced.has_value()) << forced.error().Message();
  EXPECT_NE(f.runner->Calls().at(0).prompt.find("⚠️ **Режим принудительного предложения**"), std::string::npos);
  // With no messages the history section stays empty, leaving its heading directly followed by the
  // draft heading.
  EXPECT_NE(f.runner->Calls().at(0).prompt.find("**Переписка с пользователем:**\n\n**Текущий черновик:**"), std::string::npos);
}

TEST(Analyst, VerdictLogLineIsWrittenBeforeValidationAndCutToTail) {
  auto cap = std::make_shared<CaptureLog>();
  auto old = base::GetLogOutput();
  // The log output is global to the process. It is put back before the first ASSERT, so an early
  // return cannot leave later tests writing to this capture.
  base::SetLogOutput(cap);
  Fixture f;
  std::string longReply(3000, 'x');
  // The unknown phase makes Decide fail, so finding the verdict line in the log shows that it is
  // written before validation. The 3000-byte reply pushes the line over the 2000-byte limit.
  f.runner->Add("analyst", testutil::Returns(answer(R"({"phase":"bogus","chat_reply":")" + longReply + R"(","abort_reason":"END"})")));
  auto d = f.a.Decide(base::Background(), hist(), storage::Task{}, false);
  base::SetLogOutput(old);
  ASSERT_FALSE(d.has_value());
  auto pos = cap->Text().find("analyst: вердикт: ");
  ASSERT_NE(pos, std::string::npos);
  std::string line = cap->Text().substr(pos + std::string("analyst: вердикт: ").size());
  line = line.substr(0, line.find('\n'));
  EXPECT_EQ(line.size(), 2000u);
  // The last field survives, which shows that the cut removes the beginning of the line.
  EXPECT_TRUE(line.ends_with(", abort_reason=END"));
}

TEST(Analyst, FormatHistoryAndVerdict) {
  // The user and assistant roles get fixed labels, another role is printed as it is, and a line
  // break inside a message is kept without indentation.
  EXPECT_EQ(analyst::formatHistory({{"user", "a"}, {"assistant", "b\nc"}, {"system", "d"}}),
            "Пользователь: a\nТы: b\nc\nsystem: d\n");
  EXPECT_EQ(analyst::formatHistory({}), "");
  auto r = analyst::DecodeResponse(base::Json::parse(
      R"({"phase":"propose","questions":["q1","q2"],"title":"T","repos":"a,b","steps":[{"title":"s1","ac":"c1"},{"title":"s2"}],"abort_reason":"r"})"));
  ASSERT_TRUE(r.has_value());
  // Fields absent from the answer are left out, and a step without an acceptance text is printed
  // without the arrow.
  EXPECT_EQ(analyst::formatVerdict(*r),
            "phase=propose, questions=[q1 | q2], title=T, repos=[a, b], steps=[s1 → c1 | s2], abort_reason=r");
}

// Golden renderings of the prompt: regenerate with CORVANTIS_UPDATE_GOLDEN=1 after a deliberate change.
TEST(Analyst, PromptGolden) {
  struct Case {
    const char* file;
    bool full;
    bool force;
  } cases[] = {{"empty.txt", false, false},
               {"empty_force.txt", false, true},
               {"full.txt", true, false},
               {"full_force.txt", true, true}};
  for (const auto& c : cases) {
    analyst::TemplateData d;
    if (c.full) {
      auto t = fullTask();
      d = {t.Title, t.Goal, t.Repos, t.Why, t.AC, t.Steps, "Пользователь: Сделай экспорт\nТы: Какой формат?\n", false};
    }
    // Set after the aggregate assignment above, whose last value would otherwise reset it to false
    // for the full cases.
    d.Force = c.force;
    auto got = analyst::RenderPrompt(d);
    ASSERT_TRUE(got.has_value());
    std::string path = std::string(CORVANTIS_SOURCE_DIR) + "/tests/analyst/golden/" + c.file;
    // In update mode the file is overwritten and the comparison skipped, so such a run says
    // nothing about whether the prompt changed.
    if (std::getenv("CORVANTIS_UPDATE_GOLDEN")) {
      std::ofstream(path) << *got;
      continue;
    }
    // A golden file that cannot be opened leaves the expected text empty, so the comparison fails
    // for a prompt with any text.
    std::ifstream in(path);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(*got, want.str()) << c.file;
  }
}
