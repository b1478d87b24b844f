// The pull request client against the fake host of each kind: find, open, edit, the token in the
// header the host expects and nowhere else, and each way the host can fail.
#include <gtest/gtest.h>

#include "base/http.h"
#include "fixtures/fake_forge/fake_forge.h"
#include "forge/forge.h"

namespace corvantis::forge {
namespace {

using fixtures::FakeForge;
using namespace std::chrono_literals;

constexpr char kToken[] = "forge-secret-Q7x";

TEST(ForgeSettings, APIRootAndTargetComeFromTheBaseURL) {
  struct Case {
    Kind kind;
    std::string base, api, name;
    std::string wantAPI, wantOwner, wantRepo, wantProject;
  };
  const Case cases[] = {
      {Kind::Gitea, "https://git.example.org/team/", "", "svc", "https://git.example.org/api/v1", "team", "svc", ""},
      {Kind::Gitea, "http://10.0.0.5:3000", "", "team/svc", "http://10.0.0.5:3000/api/v1", "team", "svc", ""},
      {Kind::GitLab, "https://gitlab.example.org/group/sub", "", "svc", "https://gitlab.example.org/api/v4", "", "",
       "group/sub/svc"},
      {Kind::GitHub, "https://github.com/acme", "", "svc", "https://api.github.com", "acme", "svc", ""},
      {Kind::GitHub, "https://user:pw@github.com:8443/acme", "", "svc", "https://api.github.com", "acme", "svc", ""},
      {Kind::Gitea, "https://git.example.org/team", "https://api.example.org/v1/", "svc", "https://api.example.org/v1",
       "team", "svc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.name);
    Options o{c.kind, c.base, c.api, kToken};
    auto t = TargetOf(o, c.name);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->api, c.wantAPI);
    EXPECT_EQ(t->owner, c.wantOwner);
    EXPECT_EQ(t->repo, c.wantRepo);
    EXPECT_EQ(t->project, c.wantProject);
  }
  // Names the API cannot address are refused with the setting to mend.
  EXPECT_TRUE(base::Is(TargetOf({Kind::Gitea, "https://h/team", "", ""}, "a/b").error(), ErrSettings));
  EXPECT_TRUE(base::Is(TargetOf({Kind::GitHub, "https://github.com", "", ""}, "svc").error(), ErrSettings));
  EXPECT_TRUE(base::Is(TargetOf({Kind::GitLab, "https://h", "", ""}, "svc").error(), ErrSettings));
  EXPECT_TRUE(base::Is(TargetOf({Kind::Gitea, "h/team", "", ""}, "svc").error(), ErrSettings));
  EXPECT_TRUE(base::Is(TargetOf({Kind::Gitea, "https://h/team", "", ""}, "../x").error(), ErrSettings));
  EXPECT_EQ(ParseKind("Forgejo"), Kind::Gitea);
  EXPECT_EQ(ParseKind(""), Kind::None);
  EXPECT_EQ(ParseKind("bitbucket"), std::nullopt);
}

class ForgeKinds : public ::testing::TestWithParam<FakeForge::Kind> {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.Start()); }

  Kind kind() const { return *ParseKind(FakeForge::Name(GetParam())); }
  Client client(std::chrono::milliseconds timeout = 5s) const {
    return Client(Options{kind(), "https://git.example.org/team", fake.APIURL(), kToken, timeout});
  }

  FakeForge fake{GetParam(), kToken};
  base::ContextPtr ctx = base::Background();
};

TEST_P(ForgeKinds, OpensOnceThenEditsTheSameRequest) {
  auto c = client();
  auto first = c.Upsert(ctx, "svc", "feat/abc", "main", "Title", "Body 1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->created);
  auto same = c.Upsert(ctx, "svc", "feat/abc", "main", "Title", "Body 1");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_FALSE(same->created);
  EXPECT_FALSE(same->edited);
  auto second = c.Upsert(ctx, "svc", "feat/abc", "main", "Title 2", "Body 2");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->edited);
  EXPECT_EQ(second->pr.url, first->pr.url);

  auto pulls = fake.Pulls();
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].repo, "team/svc");
  EXPECT_EQ(pulls[0].head, "feat/abc");
  EXPECT_EQ(pulls[0].base, "main");
  EXPECT_EQ(pulls[0].title, "Title 2");
  EXPECT_EQ(pulls[0].body, "Body 2");

  const std::string wantAuth = std::string(kind() == Kind::Gitea ? "token " : "Bearer ") + kToken;
  for (const auto& r : fake.Requests()) {
    EXPECT_EQ(r.authorization, wantAuth) << r.method << " " << r.path;
    EXPECT_EQ(r.path.find(kToken), std::string::npos);
    EXPECT_EQ(r.query.find(kToken), std::string::npos);
  }
}

TEST_P(ForgeKinds, FindsARequestOpenedByHandAndLeavesOtherBranchesAlone) {
  fake.AddPull("team/svc", "feat/other", "main", "Other", "x");
  auto byHand = fake.AddPull("team/svc", "feat/abc", "main", "By hand", "y");
  auto c = client();
  auto found = c.Find(ctx, "svc", "feat/abc", "main");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->number, byHand.number);
  EXPECT_EQ((*found)->url, byHand.url);
  auto up = c.Upsert(ctx, "svc", "feat/abc", "main", "T", "B");
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->created);
  EXPECT_EQ(fake.Pulls().size(), 2u);
  EXPECT_EQ(fake.Pulls()[0].title, "Other");
}

TEST_P(ForgeKinds, EachFailureIsAnErrorNamingWhy) {
  struct Case {
    std::string name;
    int status;
    base::Error sentinel;
    std::string text;
  };
  const Case cases[] = {
      {"401", 401, ErrDenied, "(HTTP 401)"},
      {"403", 403, ErrDenied, "(HTTP 403)"},
      {"422", 422, ErrRejected, "(HTTP 422): Validation Failed"},
  };
  auto c = client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    fake.FailWith(cs.status);
    auto up = c.Upsert(ctx, "svc", "feat/abc", "main", "T", "B");
    ASSERT_FALSE(up);
    EXPECT_TRUE(base::Is(up.error(), cs.sentinel)) << up.error().Message();
    EXPECT_NE(up.error().Message().find(cs.text), std::string::npos) << up.error().Message();
    EXPECT_EQ(up.error().Message().find(kToken), std::string::npos);
  }
  fake.FailWith(0);

  fake.Hang(true);
  auto slow = client(300ms).Upsert(ctx, "svc", "feat/abc", "main", "T", "B");
  fake.Hang(false);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), ErrUnavailable)) << slow.error().Message();
  EXPECT_NE(slow.error().Message().find("нет ответа за"), std::string::npos) << slow.error().Message();

  fake.SetDown(true);
  auto down = c.Upsert(ctx, "svc", "feat/abc", "main", "T", "B");
  ASSERT_FALSE(down);
  EXPECT_TRUE(base::Is(down.error(), ErrUnavailable)) << down.error().Message();
  fake.SetDown(false);
  EXPECT_TRUE(fake.Pulls().empty());
  // Back up: the next try opens the one request.
  ASSERT_TRUE(c.Upsert(ctx, "svc", "feat/abc", "main", "T", "B"));
  EXPECT_EQ(fake.Pulls().size(), 1u);
}

TEST_P(ForgeKinds, AWrongTokenIsRefusedAndNotEchoed) {
  Client c(Options{kind(), "https://git.example.org/team", fake.APIURL(), "wrong-token", 5s});
  auto up = c.Upsert(ctx, "svc", "feat/abc", "main", "T", "B");
  ASSERT_FALSE(up);
  EXPECT_TRUE(base::Is(up.error(), ErrDenied)) << up.error().Message();
  EXPECT_EQ(up.error().Message().find("wrong-token"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ForgeKinds,
                         ::testing::Values(FakeForge::Kind::Gitea, FakeForge::Kind::GitLab, FakeForge::Kind::GitHub),
                         [](const auto& info) { return FakeForge::Name(info.param); });

TEST(ForgeAnswers, ParsersTakeOnlyWellFormedRequests) {
  EXPECT_FALSE(ParsePull(Kind::Gitea, "not json"));
  EXPECT_FALSE(ParsePull(Kind::Gitea, R"({"number":0,"html_url":"https://h/p/1"})"));
  EXPECT_FALSE(ParsePull(Kind::Gitea, R"j({"number":3,"html_url":"javascript:alert(1)"})j"));
  EXPECT_FALSE(ParsePull(Kind::GitLab, R"({"number":3,"html_url":"https://h/p/1"})"));
  auto lab = ParsePull(Kind::GitLab, R"({"iid":7,"web_url":"https://h/g/p/-/merge_requests/7","title":"T"})");
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->number, 7);
  // A closed request of the same branch is not the open one.
  auto list = ParsePullList(Kind::GitHub,
                            R"([{"number":1,"state":"closed","html_url":"https://h/1","head":{"ref":"b"},"base":{"ref":"main"}},
                                {"number":2,"state":"open","html_url":"https://h/2","head":{"ref":"b"},"base":{"ref":"dev"}}])",
                            "b", "main");
  ASSERT_TRUE(list);
  EXPECT_FALSE(*list);
  EXPECT_EQ(ErrorMessage("{\"message\":\"a\\nb\"}"), "a b");
  EXPECT_EQ(ErrorMessage(R"({"message":{"base":["bad"]}})"), R"({"base":["bad"]})");
  EXPECT_EQ(ErrorMessage("<html>"), "");
  EXPECT_EQ(ErrorMessage("{\"message\":\"" + std::string(1000, 'x') + "\"}").size(), 300u);
}

}  // namespace
}  // namespace corvantis::forge
