// Dialogue turns driven through ProcessTurn against a real database file.
#include <gtest/gtest.h>

#include "base/format.h"
#include "dialogue_fixture.h"
#include "storage/errors.h"

namespace corvantis::core::dialogue_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Turns compare this greeting whole, so a change of even one punctuation mark in the reply has to
// be repeated here. The adjacent literals join into a single line with no break between them.
const std::string kStartReply =
    "⚡ Corvantis на связи. Опишите задачу — я помогу её продумать. (команды: /cancel — отмена, "
    "/skip — хватит вопросов, /retry N — перезапустить задачу, /status N — статус)";

// Builds the expected form of one published status change: ch(7, "draft>collecting") gives
// "7:draft>collecting".
std::string ch(int64_t id, const char* change) { return std::to_string(id) + ":" + change; }

// A setup problem found at start rides on the greeting's own line, as it is at the time.
TEST_F(DialogueTest, StartGreetingNamesASetupProblem) {
  int64_t id = NewTask();
  std::string notice;
  // The capture is by reference, so the assignment below reaches the second turn without setting
  // the hook again. The core has to ask for the notice on each "/start"; a value cached from the
  // first turn would fail the second check. An empty notice adds nothing, not even a line break.
  core.Notice = [&notice] { return notice; };
  EXPECT_EQ(Turn(id, "/start").Reply, kStartReply);
  notice = "у агент-сервера нет ни одной модели — см. README";
  EXPECT_EQ(Turn(id, "/start").Reply, kStartReply + "\n⚠️ у агент-сервера нет ни одной модели — см. README");
}

// One task passes through draft, collecting, ready and approved. The checks on history and
// published changes at the end cover all the turns together, so a turn added in the middle changes
// those lists too.
TEST_F(DialogueTest, WholeDialogueFromStartToConsentSurvivesRestart) {
  int64_t id = NewTask();

  Result r = Turn(id, "/start");
  EXPECT_EQ(r.Reply, kStartReply);
  EXPECT_EQ(r.TaskID, id);
  EXPECT_EQ(r.Status, "collecting");

  // The decider's answer is queued before the turn that uses it. Ask gives no chat text here, so
  // the reply opens with the default line and numbers the questions from 1.
  decider->Push(Ask({"Какой фреймворк?", "Нужны тесты?"}));
  r = Turn(id, "  Добавить кнопку экспорта  ");
  EXPECT_EQ(r.Reply, "Уточню детали.\n1. Какой фреймворк?\n2. Нужны тесты?");
  EXPECT_EQ(r.Status, "collecting");
  ASSERT_EQ(decider->calls.size(), 1u);
  EXPECT_FALSE(decider->calls[0].force);
  ASSERT_EQ(decider->calls[0].history.size(), 1u);
  EXPECT_EQ(decider->calls[0].history[0].Role, "user");
  EXPECT_EQ(decider->calls[0].history[0].Content, "Добавить кнопку экспорта") << "text is trimmed";
  EXPECT_EQ(decider->calls[0].task.ID, id);

  // Nothing of the dialogue lives in the core: a fresh connection continues it.
  Reopen();

  storage::Task draft;
  draft.Title = "Экспорт в CSV";
  draft.Goal = "Кнопка выгружает таблицу";
  draft.Repos = {"web", "api"};
  draft.AC = "Файл скачивается";
  // The draft names repositories, so the second argument must not show up anywhere in the reply;
  // the full comparison below proves that.
  decider->Push(Propose(draft, "ignored when a repository is named"));
  r = Turn(id, "React, тесты нужны, репозитории web и api");
  EXPECT_EQ(r.Status, "ready");
  // The draft has no Why, so its line is left out altogether instead of being shown empty. The
  // criteria start on a line of their own under their caption, unlike the other fields.
  EXPECT_EQ(r.Reply, "📋 **Черновик задачи #" + std::to_string(id) +
                         "** готов.\n\n"
                         "**Название:** Экспорт в CSV\n"
                         "**Репозитории:** web, api\n"
                         "**Цель:** Кнопка выгружает таблицу\n"
                         "**Критерии:**\nФайл скачивается\n"
                         "\nНапишите «создавай» — или правьте текст.");
  ASSERT_EQ(decider->calls.size(), 2u);
  EXPECT_EQ(decider->calls[1].history.size(), 2u) << "the whole history goes to the decider";

  storage::Task stored = Get(id);
  EXPECT_EQ(stored.Status, "ready");
  EXPECT_EQ(stored.Title, "Экспорт в CSV");
  EXPECT_EQ(stored.Repos, (std::vector<std::string>{"web", "api"}));
  // The list is mirrored into the single field with a bare comma, while the summary above joins
  // the same names with a comma and a space.
  EXPECT_EQ(stored.Repo, "web,api");

  // Consent is matched after trimming and lower-casing, and it counts because the task is ready by
  // now. The same kind of word on a collecting task goes to the decider.
  r = Turn(id, " ОК ");
  EXPECT_EQ(r.Reply, "✅ Задача #" + std::to_string(id) + " одобрена. Запускаю выполнение.");
  EXPECT_EQ(r.Status, "approved");
  EXPECT_EQ(Get(id).Status, "approved");
  EXPECT_EQ(decider->calls.size(), 2u) << "consent does not ask the decider";

  // An approved task answers every text the same way and records nothing.
  r = Turn(id, "ещё одно пожелание");
  EXPECT_EQ(r.Reply, "Задача уже одобрена и передана на выполнение. Следите за статусом: /status " +
                         std::to_string(id));
  EXPECT_EQ(r.Status, "approved");

  // Only text meant for the decider is recorded: "/start", the consent word and the wish sent
  // after approval are all absent.
  EXPECT_THAT(History(id), ElementsAre("user: Добавить кнопку экспорта",
                                       "user: React, тесты нужны, репозитории web и api"));
  // Asking a question publishes a change even though the status stays collecting. The turn after
  // approval adds no fifth entry.
  EXPECT_THAT(events->Changes(),
              ElementsAre(ch(id, "draft>collecting"), ch(id, "collecting>collecting"),
                          ch(id, "collecting>ready"), ch(id, "ready>approved")));
}

TEST_F(DialogueTest, EditOfReadyTaskGoesBackToDecider) {
  int64_t id = NewTask();
  Walk(id, {"collecting"});
  storage::Task draft;
  draft.Title = "Старое";
  draft.Repos = {"api"};
  decider->Push(Propose(draft));
  ASSERT_EQ(Turn(id, "задача").Status, "ready");
  // Drops the changes published on the way to ready, so that the list checked at the end holds
  // just those of the two edits.
  events->Clear();

  // Consent words with anything added are edits, not consent.
  for (const char* edit : {"ок!", "давай создавай"}) {
    SCOPED_TRACE(edit);
    storage::Task changed;
    changed.Title = std::string("Новое ") + edit;
    // This draft names no repository, yet the task becomes ready again. The repository requirement
    // is therefore judged on the merged task, which still holds "api" from the first proposal, and
    // not on the draft alone.
    decider->Push(Propose(changed));
    Result r = Turn(id, edit);
    EXPECT_EQ(r.Status, "ready");
    EXPECT_NE(r.Reply.find("**Название:** Новое " + std::string(edit) + "\n"), std::string::npos) << r.Reply;
    EXPECT_NE(r.Reply.find("**Репозитории:** api\n"), std::string::npos) << "repositories kept";
    EXPECT_EQ(decider->calls.back().history.back().Content, edit);
    // The task is moved back to collecting before the decider is asked, so the decider sees the
    // new status and not ready.
    EXPECT_EQ(decider->calls.back().task.Status, "collecting");
  }
  EXPECT_THAT(History(id), ElementsAre("user: задача", "user: ок!", "user: давай создавай"));
  EXPECT_THAT(events->Changes(),
              ElementsAre(ch(id, "ready>collecting"), ch(id, "collecting>ready"), ch(id, "ready>collecting"),
                          ch(id, "collecting>ready")));
}

TEST_F(DialogueTest, ConsentWordOnCollectingTaskIsAnOrdinaryMessage) {
  int64_t id = NewTask();
  Walk(id, {"collecting"});
  // With an empty question list the reply is the chat text alone, with no numbering after it.
  decider->Push(Ask({}, "Что именно создать?"));
  Result r = Turn(id, "создавай");
  EXPECT_EQ(r.Reply, "Что именно создать?");
  EXPECT_EQ(r.Status, "collecting");
  EXPECT_THAT(History(id), ElementsAre("user: создавай"));
}

TEST_F(DialogueTest, SixteenthMessageRefusedAndSkipStillReachesDecider) {
  int64_t id = NewTask();
  Walk(id, {"collecting"});
  // The limit is inclusive: the fifteenth message still gets its question. Each pass queues one
  // answer, because each accepted message uses up one decider call.
  for (int i = 1; i <= 15; ++i) {
    decider->Push(Ask({"ещё?"}));
    ASSERT_EQ(Turn(id, "сообщение " + std::to_string(i)).Reply, "Уточню детали.\n1. ещё?") << i;
  }
  ASSERT_EQ(decider->calls.size(), 15u);
  events->Clear();

  const std::string limit =
      "Превышен лимит ходов сбора (15). Используйте /skip чтобы сформулировать черновик, или /start для новой задачи.";
  // The second refusal shows that the first one neither resets the count nor changes the status:
  // message 17 gets the same reply as message 16.
  for (int i = 16; i <= 17; ++i) {
    Result r = Turn(id, "сообщение " + std::to_string(i));
    EXPECT_EQ(r.Reply, limit);
    EXPECT_EQ(r.TaskID, id);
    EXPECT_EQ(r.Status, "collecting");
  }
  EXPECT_EQ(decider->calls.size(), 15u) << "refused turns do not ask the decider";
  EXPECT_EQ(History(id).size(), 17u) << "refused messages are still recorded";
  // A refused turn publishes nothing, unlike an answered one, which publishes collecting to
  // collecting.
  EXPECT_THAT(events->Changes(), IsEmpty());

  storage::Task draft;
  draft.Title = "Итог";
  // Only the single field is set and the list stays empty. That is enough to count as naming a
  // repository, and the summary falls back to it.
  draft.Repo = "mono";
  decider->Push(Propose(draft));
  // The command gets past the limit and passes force as true, telling the decider to stop asking.
  // It is not recorded itself: the history stays at 17 entries, the 15 answered and the 2 refused.
  Result r = Turn(id, "/skip");
  EXPECT_EQ(r.Status, "ready");
  ASSERT_EQ(decider->calls.size(), 16u);
  EXPECT_TRUE(decider->calls.back().force);
  EXPECT_EQ(decider->calls.back().history.size(), 17u);
  EXPECT_NE(r.Reply.find("**Репозитории:** mono\n"), std::string::npos) << r.Reply;
}

TEST_F(DialogueTest, AbortSetsAbortedWithoutApplyingDraft) {
  struct Case {
    std::string chatReply;
    std::string want;
  };
  // The first case has no chat text and gets the default reply; in the second the decider's own
  // text replaces it completely.
  for (const Case& c : {Case{"", "Недостаточно данных. Начните заново (/start)."},
                        Case{"Это не задача для разработки.", "Это не задача для разработки."}}) {
    SCOPED_TRACE(c.want);
    int64_t id = NewTask();
    Walk(id, {"collecting"});
    storage::Task draft;
    // The title is there only to be noticed: were the draft merged on abort, the stored title
    // would no longer be empty.
    draft.Title = "не сохранять";
    decider->Push(Decision{"abort", draft, {}, c.chatReply});
    Result r = Turn(id, "спой песню");
    EXPECT_EQ(r.Reply, c.want);
    EXPECT_EQ(r.Status, "aborted");
    storage::Task stored = Get(id);
    EXPECT_EQ(stored.Status, "aborted");
    EXPECT_EQ(stored.Title, "");
  }
}

TEST_F(DialogueTest, ProposalWithoutRepositoryStaysCollecting) {
  struct Case {
    std::string phase;
    std::string chatReply;
    std::string want;
  };
  // Both phase names lead to the same outcome: without a repository the task stays collecting.
  // They differ here only in whether the decider supplied its own question or the default one is
  // used.
  for (const Case& c : {Case{"propose", "", "Укажи, в каком репозитории(ях) вести работу."},
                        Case{"ready", "В каком репозитории?", "В каком репозитории?"}}) {
    SCOPED_TRACE(c.phase);
    int64_t id = NewTask();
    Walk(id, {"collecting"});
    events->Clear();
    storage::Task draft;
    draft.Title = "Без репозитория";
    decider->Push(Decision{c.phase, draft, {}, c.chatReply});
    Result r = Turn(id, "сделай что-нибудь");
    EXPECT_EQ(r.Reply, c.want);
    EXPECT_EQ(r.Status, "collecting");
    storage::Task stored = Get(id);
    EXPECT_EQ(stored.Status, "collecting");
    EXPECT_EQ(stored.Title, "Без репозитория") << "the draft is stored with the status";
    EXPECT_THAT(events->Changes(), ElementsAre(ch(id, "collecting>collecting")));
  }
}

TEST_F(DialogueTest, DraftMergeThroughStore) {
  storage::Task initial;
  initial.Title = "Заголовок";
  initial.Goal = "Цель";
  initial.Repos = {"a"};
  initial.Repo = "a";
  initial.Why = "Потому что";
  initial.AC = "Критерий";
  // The stored task already has every summary field, so each one the draft leaves empty must come
  // back from here.
  int64_t id = NewTask(initial);
  Walk(id, {"collecting"});

  // Empty fields keep what is stored; a non-empty list replaces and mirrors into Repo; steps
  // are stored but never listed in the summary.
  storage::Task draft;
  draft.Goal = "Новая цель";
  draft.Repos = {"a", "b"};
  draft.Steps = {{"Шаг 1", "готово 1"}, {"Шаг 2", "готово 2"}};
  decider->Push(Propose(draft));
  Result r = Turn(id, "уточнение");
  // The reply is built from the merged task, not from the draft: the title, the reason and the
  // criteria are the stored ones, the goal and the repositories are new.
  EXPECT_EQ(r.Reply, "📋 **Черновик задачи #" + std::to_string(id) +
                         "** готов.\n\n"
                         "**Название:** Заголовок\n"
                         "**Репозитории:** a, b\n"
                         "**Цель:** Новая цель\n"
                         "**Зачем:** Потому что\n"
                         "**Критерии:**\nКритерий\n"
                         "\nНапишите «создавай» — или правьте текст.");

  storage::Task stored = Get(id);
  EXPECT_EQ(stored.Title, "Заголовок");
  EXPECT_EQ(stored.Goal, "Новая цель");
  EXPECT_EQ(stored.Why, "Потому что");
  EXPECT_EQ(stored.AC, "Критерий");
  EXPECT_EQ(stored.Repos, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stored.Repo, "a,b");
  EXPECT_EQ(stored.Steps, (std::vector<storage::Step>{{"Шаг 1", "готово 1"}, {"Шаг 2", "готово 2"}}));
  EXPECT_EQ(stored.ChatID, "42");
}

TEST_F(DialogueTest, DeciderFailureKeepsMessageAndWrapsSentinel) {
  int64_t id = NewTask();
  Walk(id, {"collecting"});
  const base::Error cause = base::Error::New("agent timed out");
  decider->PushError(cause);
  // Calls ProcessTurn directly, because Turn hands back a plain Result and this test needs the
  // error.
  auto r = core.ProcessTurn(ctx, id, "первое");
  ASSERT_FALSE(r);
  // The wrapper puts its own text before the cause's message, and both stay matchable with
  // base::Is. Callers can thus test for the general failure or for the particular cause.
  EXPECT_EQ(r.error().Message(), "D1: decide failed: agent timed out");
  EXPECT_TRUE(base::Is(r.error(), ErrDecideFailed));
  EXPECT_TRUE(base::Is(r.error(), cause)) << "the cause stays matchable";
  EXPECT_EQ(Get(id).Status, "collecting");

  // The message is recorded before the decider is asked, so the next turn passes both texts on and
  // the user need not repeat the first.
  decider->Push(Ask({}));
  EXPECT_EQ(Turn(id, "второе").Reply, "Уточню детали.");
  EXPECT_EQ(decider->calls.back().history.size(), 2u) << "the failed turn's message stays in the history";
}

TEST_F(DialogueTest, FailedTaskStartsNewRoundAndEmptyTextRecordsNothing) {
  int64_t id = NewTask();
  Walk(id, {"collecting", "ready", "approved", "running", "failed"});
  decider->Push(Ask({"Что пошло не так?"}));
  // Blank text trims to nothing and is not recorded, yet the decider is still asked, here with an
  // empty history. The failed task is first moved to collecting, which gives the first of the two
  // changes; the question gives the second.
  Result r = Turn(id, "   ");
  EXPECT_EQ(r.Reply, "Уточню детали.\n1. Что пошло не так?");
  EXPECT_EQ(r.Status, "collecting");
  EXPECT_THAT(History(id), IsEmpty());
  ASSERT_EQ(decider->calls.size(), 1u);
  EXPECT_THAT(decider->calls[0].history, IsEmpty());
  EXPECT_THAT(events->Changes(), ElementsAre(ch(id, "failed>collecting"), ch(id, "collecting>collecting")));
}

TEST_F(DialogueTest, RefusedTransitionIsReturnedAndNothingPublished) {
  struct Case {
    const char* name;
    // An initializer_list does not own its elements. The arrays behind these live as long as the
    // cases array, since its elements are initialised in place; a Case copied to somewhere that
    // outlives it would be left dangling.
    std::initializer_list<const char*> walk;
    std::string text;   // "%d" is replaced with the task id
    const char* phase;  // the decider's answer; nullptr when it must not be asked
  };
  // The first two cases are refused without a decider call. In the last two "/skip" asks the
  // decider first, and the store then refuses the status it leads to: approved to ready, or failed
  // to aborted.
  const Case cases[] = {
      {"start on approved", {"collecting", "ready", "approved"}, "/start", nullptr},
      {"retry of running", {"collecting", "ready", "approved", "running"}, "/retry %d", nullptr},
      {"skip on approved proposes ready", {"collecting", "ready", "approved"}, "/skip", "ready"},
      {"skip on failed decides abort", {"collecting", "ready", "approved", "running", "failed"}, "/skip", "abort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = NewTask();
    Walk(id, c.walk);
    // An existing entry shows that a refused turn neither adds to the history nor clears it. The
    // call returns an error that tests false on success.
    ASSERT_FALSE(core.Store->AppendHistory(ctx, id, "user", "keep me"));
    const std::string before = Get(id).Status;
    events->Clear();
    // The decider is shared by all the cases, so calls are counted from this point: by the fourth
    // case it has already been asked once.
    size_t calls = decider->calls.size();
    if (c.phase) {
      storage::Task draft;
      draft.Title = "не сохранять";
      // A repository is named so that the "ready" answer really proposes ready; without one the
      // turn would aim at collecting instead.
      draft.Repo = "r";
      decider->Push(Decision{c.phase, draft, {}, ""});
    }

    std::string text = c.text;
    // The id is known only once the task exists, so the two characters "%d" are replaced here: for
    // task 2, "/retry %d" becomes "/retry 2".
    if (auto p = text.find("%d"); p != std::string::npos) text.replace(p, 2, std::to_string(id));
    auto r = core.ProcessTurn(ctx, id, text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), storage::ErrInvalidTransition)) << r.error().Message();
    EXPECT_THAT(events->Changes(), IsEmpty());
    storage::Task stored = Get(id);
    EXPECT_EQ(stored.Status, before);
    EXPECT_EQ(stored.Title, "") << "the draft goes to the store only with an allowed status";
    EXPECT_THAT(History(id), ElementsAre("user: keep me"));
    EXPECT_EQ(decider->calls.size(), calls + (c.phase ? 1 : 0));
  }
}

// The store's own error must reach the caller still matchable, and ordinary text for an unknown id
// must not create a task or publish a change.
TEST_F(DialogueTest, MissingTaskIsAnError) {
  auto r = core.ProcessTurn(ctx, 999, "привет");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), storage::ErrTaskNotFound));
  EXPECT_THAT(events->Changes(), IsEmpty());
}

}  // namespace
}  // namespace corvantis::core::dialogue_test
