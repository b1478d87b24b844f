// The reviewer's answers per acceptance criterion, kept on its trace, and the UTF-8 rule of the
// trace texts.
#include "base/error.h"
#include "store_fixture.h"

using namespace storetest;
using corvantis::model::CriterionVerdict;
using corvantis::storage::Trace;

namespace {

int64_t AddTrace(corvantis::storage::Storage& s, int64_t taskID, const std::string& agent, std::string prompt = "p") {
  Trace t;
  t.TaskID = taskID;
  t.Agent = agent;
  t.Prompt = std::move(prompt);
  auto id = s.AppendTrace(corvantis::base::Background(), t);
  EXPECT_TRUE(id.has_value());
  return id ? *id : 0;
}

}  // namespace

TEST_F(StoreTest, LastReviewCriteriaIsTheLastDecodedVerdicts) {
  auto task = NewTask("1");
  auto other = NewTask("2");
  auto none = store_->LastReviewCriteria(ctx_, task.ID);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const std::vector<CriterionVerdict> first = {{1, "есть тест", false, true, "теста нет"},
                                               {2, "README — «обновлён»", true, true, ""}};
  const std::vector<CriterionVerdict> second = {{1, "есть тест", true, true, ""}, {2, "README", false, false, ""}};
  int64_t r1 = AddTrace(*store_, task.ID, "reviewer");
  ASSERT_FALSE(store_->SetTraceCriteria(ctx_, r1, first));
  EXPECT_EQ(*store_->LastReviewCriteria(ctx_, task.ID), first);

  // A later review without a readable verdict leaves the last verdict's answers standing; the
  // next verdict replaces them; other agents and tasks do not count.
  AddTrace(*store_, task.ID, "reviewer");
  EXPECT_EQ(*store_->LastReviewCriteria(ctx_, task.ID), first);
  int64_t r3 = AddTrace(*store_, task.ID, "reviewer");
  ASSERT_FALSE(store_->SetTraceCriteria(ctx_, r3, second));
  int64_t dev = AddTrace(*store_, task.ID, "dev");
  ASSERT_FALSE(store_->SetTraceCriteria(ctx_, dev, first));
  int64_t elsewhere = AddTrace(*store_, other.ID, "reviewer");
  ASSERT_FALSE(store_->SetTraceCriteria(ctx_, elsewhere, first));
  EXPECT_EQ(*store_->LastReviewCriteria(ctx_, task.ID), second);

  // A verdict that answered for none: nothing to show, though earlier ones did.
  int64_t r4 = AddTrace(*store_, task.ID, "reviewer");
  ASSERT_FALSE(store_->SetTraceCriteria(ctx_, r4, {}));
  EXPECT_TRUE(store_->LastReviewCriteria(ctx_, task.ID)->empty());
  EXPECT_EQ(Query("SELECT criteria FROM traces WHERE id = " + std::to_string(r4)), "[]");
  // Deleting the task takes its answers along.
  ASSERT_FALSE(store_->DeleteTask(ctx_, task.ID));
  EXPECT_TRUE(store_->LastReviewCriteria(ctx_, task.ID)->empty());
}

TEST_F(StoreTest, TraceTextsAreStoredAsValidUTF8) {
  auto task = NewTask("1");
  // A Latin-1 "é" and a cut UTF-8 sequence, as a diff of a legacy file holds them.
  Trace t;
  t.TaskID = task.ID;
  t.Agent = "reviewer";
  t.Prompt = "+caf\xE9 \xD0";
  t.Output = "ok \xFF";
  ASSERT_TRUE(store_->AppendTrace(ctx_, t).has_value());
  EXPECT_EQ(t.Prompt, "+caf\uFFFD \uFFFD");  // the record holds what the row holds
  ASSERT_FALSE(store_->UpdateTraceOutput(ctx_, t.ID, "git: \xE9\xE8 fatal"));
  const std::string id = std::to_string(t.ID);
  EXPECT_EQ(Query("SELECT hex(prompt) FROM traces WHERE id = " + id), "2B636166EFBFBD20EFBFBD");
  EXPECT_EQ(Query("SELECT hex(output) FROM traces WHERE id = " + id), "6769743A20EFBFBDEFBFBD20666174616C");
  auto got = store_->GetLatestTrace(ctx_, task.ID, "reviewer");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Prompt, "+caf\uFFFD \uFFFD");
  EXPECT_EQ(got->Output, "git: \uFFFD\uFFFD fatal");
  // Valid text is stored as it is.
  ASSERT_FALSE(store_->UpdateTraceOutput(ctx_, t.ID, "привет"));
  EXPECT_EQ(store_->GetLatestTrace(ctx_, task.ID, "reviewer")->Output, "привет");
}

TEST(StoreOpen, UpgradesTracesWithoutCriteriaInPlace) {
  TempDir tmp("store");
  std::string path = (tmp.Path() / "old.db").string();
  auto ctx = corvantis::base::Background();
  int64_t taskID = 0;
  {
    // A file as the version before the answers per criterion left it: no column for them.
    auto s = corvantis::storage::Open(ctx, path);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    corvantis::storage::Task t;
    t.ChatID = "5";
    taskID = *(*s)->CreateTask(ctx, t);
    Exec(testutil::SqliteConn(path),
         "INSERT INTO traces (task_id, agent, prompt, output, status, started_at, finished_at) VALUES (" +
             std::to_string(taskID) + ", 'reviewer', 'review it', '{\"passed\": true}', 'success', 1700000000, 1700000005);"
         "ALTER TABLE traces DROP COLUMN criteria; DROP TABLE schema_migrations;");
    EXPECT_FALSE((*s)->Close());
  }
  auto s = corvantis::storage::Open(ctx, path);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // The old review keeps every value and reads as one without answers per criterion.
  auto old = (*s)->GetLatestTrace(ctx, taskID, "reviewer");
  ASSERT_TRUE(old.has_value()) << old.error().Message();
  EXPECT_EQ(old->Output, "{\"passed\": true}");
  EXPECT_EQ(old->FinishedAt.Time.Unix(), 1700000005);
  EXPECT_EQ(Query(testutil::SqliteConn(path), "SELECT quote(criteria) FROM traces"), "''");
  EXPECT_TRUE((*s)->LastReviewCriteria(ctx, taskID)->empty());

  const std::vector<CriterionVerdict> answers = {{1, "a", true, true, ""}};
  ASSERT_FALSE((*s)->SetTraceCriteria(ctx, old->ID, answers));
  EXPECT_FALSE((*s)->Close());
  // Opening the upgraded file again changes nothing and keeps the answers.
  auto again = corvantis::storage::Open(ctx, path);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*(*again)->LastReviewCriteria(ctx, taskID), answers);
  EXPECT_FALSE((*again)->Close());
}
