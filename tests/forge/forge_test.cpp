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

// Tests search recorded paths, queries and error messages for this value, so it must not be text
// that could turn up there for another reason.
constexpr char kToken[] = "forge-secret-Q7x";

TEST(ForgeSettings, APIRootAndTargetComeFromTheBaseURL) {
  // An empty api means the root is derived from base. GitLab cases expect the whole path in
  // wantProject; the other kinds expect it split into owner and repository.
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
  // Here and in the GitLab line below neither the base URL nor the name supplies an owner or
  // group. The two after that fail on a base without a scheme and on a name that climbs out with
  // "..".
  EXPECT_TRUE(base::Is(TargetOf({Kind::GitHub, "https://github.com", "", ""}, "svc").error(), ErrSettings));
  EXPECT_TRUE(base::Is(TargetOf({Kind::GitLab, "https://h", "", ""}, "svc").error(), ErrSettings));
  EXPECT_TRUE(base::Is(TargetOf({Kind::Gitea, "h/team", "", ""}, "svc").error(), ErrSettings));
  EXPECT_TRUE(base::Is(TargetOf({Kind::Gitea, "https://h/team", "", ""}, "../x").error(), ErrSettings));
  EXPECT_EQ(ParseKind("Forgejo"), Kind::Gitea);
  // An empty setting is a valid choice, None, while an unknown word gives nullopt, so callers can
  // tell "not configured" from "misspelt".
  EXPECT_EQ(ParseKind(""), Kind::None);
  EXPECT_EQ(ParseKind("bitbucket"), std::nullopt);
}

// Each TEST_P runs once per host kind, with a fresh fake server of that kind and a client set up
// to match it.
class ForgeKinds : public ::testing::TestWithParam<FakeForge::Kind> {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.Start()); }

  // Goes from the fake's enum to the client's by way of the name, so each name the fake returns
  // must be one that ParseKind accepts; otherwise the dereference has no value.
  Kind kind() const { return *ParseKind(FakeForge::Name(GetParam())); }
  Client client(std::chrono::milliseconds timeout = 5s) const {
    // The base URL supplies just the owner "team"; the requests themselves go to the fake's
    // address, given as the API root. That is why pulls are recorded under "team/svc".
    return Client(Options{kind(), "https://git.example.org/team", fake.APIURL(), kToken, timeout});
  }

  FakeForge fake{GetParam(), kToken};
  base::ContextPtr ctx = base::Background();
};

// Runs Upsert through its three outcomes: nothing open yet (created), an open request with the
// same text (neither flag set), and an open request with different text (edited, same URL).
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

  // Gitea expects the scheme word "token", the other two "Bearer". The loop checks this on each
  // recorded request, lookups as well as writes.
  const std::string wantAuth = std::string(kind() == Kind::Gitea ? "token " : "Bearer ") + kToken;
  for (const auto& r : fake.Requests()) {
    EXPECT_EQ(r.authorization, wantAuth) << r.method << " " << r.path;
    EXPECT_EQ(r.path.find(kToken), std::string::npos);
    EXPECT_EQ(r.query.find(kToken), std::string::npos);
  }
}

TEST_P(ForgeKinds, FindsARequestOpenedByHandAndLeavesOtherBranchesAlone) {
  // Added first, so a lookup that took the first open request without comparing branches would
  // return this one. It is also Pulls()[0] in the last check.
  fake.AddPull("team/svc", "feat/other", "main", "Other", "x");
  auto byHand = fake.AddPull("team/svc", "feat/abc", "main", "By hand", "y");
  auto c = client();
  auto found = c.Find(ctx, "svc", "feat/abc", "main");
  ASSERT_TRUE(found) << found.error().Message();
  // Two layers: the outer result says that the query worked, the inner optional that a matching
  // request exists.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->number, byHand.number);
  EXPECT_EQ((*found)->url, byHand.url);
  auto up = c.Upsert(ctx, "svc", "feat/abc", "main", "T", "B");
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->created);
  // Upsert took over the request opened by hand instead of adding a third.
  EXPECT_EQ(fake.Pulls().size(), 2u);
  EXPECT_EQ(fake.Pulls()[0].title, "Other");
}

TEST_P(ForgeKinds, EachFailureIsAnErrorNamingWhy) {
  struct Case {
    std::string name;
    int status;
    base::Error sentinel;
    // For 422 the host's own explanation must follow the status, because that is what tells the
    // user why the request was refused.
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
    // The status stays in force for later requests until it is changed, hence the reset to 0 after
    // the loop.
    fake.FailWith(cs.status);
    auto up = c.Upsert(ctx, "svc", "feat/abc", "main", "T", "B");
    ASSERT_FALSE(up);
    EXPECT_TRUE(base::Is(up.error(), cs.sentinel)) << up.error().Message();
    EXPECT_NE(up.error().Message().find(cs.text), std::string::npos) << up.error().Message();
    EXPECT_EQ(up.error().Message().find(kToken), std::string::npos);
  }
  fake.FailWith(0);

  fake.Hang(true);
  // Uses a client of its own with a 300 ms limit; c would wait the default five seconds.
  auto slow = client(300ms).Upsert(ctx, "svc", "feat/abc", "main", "T", "B");
  // Switched off before the assertion, so a failure there does not leave the fake hanging while
  // the fixture is taken down.
  fake.Hang(false);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), ErrUnavailable)) << slow.error().Message();
  // A timeout and a host that is down share ErrUnavailable; this part of the message marks the
  // timeout.
  EXPECT_NE(slow.error().Message().find("нет ответа за"), std::string::npos) << slow.error().Message();

  fake.SetDown(true);
  auto down = c.Upsert(ctx, "svc", "feat/abc", "main", "T", "B");
  ASSERT_FALSE(down);
  EXPECT_TRUE(base::Is(down.error(), ErrUnavailable)) << down.error().Message();
  fake.SetDown(false);
  // None of the failed attempts may have left a request behind; otherwise the retry below would
  // find one and not show that it can create its own.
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

TEST_P(ForgeKinds, ReadsTheTeamsFeedbackAndRepliesOnTheConversation) {
  auto c = client();
  auto up = c.Upsert(ctx, "svc", "feat/abc", "main", "T", "B");
  ASSERT_TRUE(up) << up.error().Message();
  const int64_t n = up->pr.number;
  // Sets the account the host reports as the token's owner. NewFeedback gets the same name below,
  // to leave out what the client's own account wrote.
  fake.SetMe("bot");

  auto me = c.Me(ctx);
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(*me, "bot");

  fake.AddReview(n, "alice", FakeForge::Verdict::Approve, "");
  fake.AddReview(n, "alice", FakeForge::Verdict::Approve, "LGTM");
  fake.AddReview(n, "bob", FakeForge::Verdict::RequestChanges, "Rename the file",
                 {{"src/a.cpp", 12, "Check for null here"}});
  fake.AddReview(n, "bob", FakeForge::Verdict::Comment, "   ");
  fake.AddComment(n, "bot", "my own words");
  fake.AddComment(n, "carol", "And add a test");
  ASSERT_FALSE(c.Reply(ctx, "svc", n, "Учёл замечания: abc123 fix"));

  auto all = c.ListFeedback(ctx, "svc", n);
  ASSERT_TRUE(all) << all.error().Message();
  Seen seen;
  // Filters the full list and moves seen forward in the same call. Entries that were filtered out
  // count as seen too, so the second call on the same list returns nothing.
  auto fresh = NewFeedback(*all, seen, "bot");
  std::vector<std::string> got;
  for (const auto& f : fresh) {
    got.push_back(f.author + "|" + f.path + ":" + std::to_string(f.line) + "|" + f.text);
  }
  // Approvals, an empty review, the token's own comments (the reply included) count for nothing.
  EXPECT_EQ(got, (std::vector<std::string>{"bob|:0|Rename the file", "bob|src/a.cpp:12|Check for null here",
                                           "carol|:0|And add a test"}));
  EXPECT_EQ(NewFeedback(*all, seen, "bot"), std::vector<Feedback>{}) << "seen moved past everything listed";

  fake.AddComment(n, "carol", "One more thing");
  all = c.ListFeedback(ctx, "svc", n);
  ASSERT_TRUE(all);
  // The list again holds everything on the request; seen is what reduces it to the one comment
  // added since.
  fresh = NewFeedback(*all, seen, "bot");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].text, "One more thing");

  // Posted holds what came in through the API. Comments planted with AddComment do not count, so
  // one entry means one reply.
  ASSERT_EQ(fake.Posted().size(), 1u);
  EXPECT_EQ(fake.Posted()[0].body, "Учёл замечания: abc123 fix");
  EXPECT_EQ(fake.Posted()[0].pull, n);

  EXPECT_EQ(c.State(ctx, "svc", n), PullState::Open);
  fake.Merge(n);
  EXPECT_EQ(c.State(ctx, "svc", n), PullState::Merged);
  // A merged request cannot serve for the closed state as well, so a second one is opened on
  // another branch.
  auto other = c.Upsert(ctx, "svc", "feat/other", "main", "T", "B");
  ASSERT_TRUE(other);
  fake.Close(other->pr.number);
  EXPECT_EQ(c.State(ctx, "svc", other->pr.number), PullState::Closed);

  // Left switched on to the end: the three calls below each have to report the refusal, and
  // nothing after them needs a working host.
  fake.FailWith(403);
  auto denied = c.ListFeedback(ctx, "svc", n);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(base::Is(denied.error(), ErrDenied)) << denied.error().Message();
  EXPECT_TRUE(base::Is(c.Reply(ctx, "svc", n, "x"), ErrDenied));
  EXPECT_TRUE(base::Is(c.Me(ctx).error(), ErrDenied));
}

TEST_P(ForgeKinds, ReadsFeedbackPastOnePage) {
  auto c = client();
  auto up = c.Upsert(ctx, "svc", "feat/abc", "main", "T", "B");
  ASSERT_TRUE(up);
  // 120 is more than the 100 entries GitHub and GitLab return per page at most, so a client that
  // stopped after one page would come up short.
  for (int i = 0; i < 120; ++i) fake.AddComment(up->pr.number, "carol", "note " + std::to_string(i));
  auto all = c.ListFeedback(ctx, "svc", up->pr.number);
  ASSERT_TRUE(all) << all.error().Message();
  Seen seen;
  auto fresh = NewFeedback(*all, seen, "bot");
  ASSERT_EQ(fresh.size(), 120u);
  // The newest note is last, so pages are joined in the order they were read.
  EXPECT_EQ(fresh.back().text, "note 119");
}

// The kind's name becomes part of the test name, so it has to be unique and consist of characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Hosts, ForgeKinds,
                         ::testing::Values(FakeForge::Kind::Gitea, FakeForge::Kind::GitLab, FakeForge::Kind::GitHub),
                         [](const auto& info) { return FakeForge::Name(info.param); });

TEST(ForgeAnswers, ParsersTakeOnlyWellFormedRequests) {
  EXPECT_FALSE(ParsePull(Kind::Gitea, "not json"));
  EXPECT_FALSE(ParsePull(Kind::Gitea, R"({"number":0,"html_url":"https://h/p/1"})"));
  // Only web links are acceptable here. The raw string needs the delimiter j because the text
  // itself contains a parenthesis followed by a quote, which would end a plain one.
  EXPECT_FALSE(ParsePull(Kind::Gitea, R"j({"number":3,"html_url":"javascript:alert(1)"})j"));
  // GitLab answers are read from iid and web_url, so the field names of the other hosts do not
  // make a request.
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
  // The list parsed, but no entry fits: number 1 has the right branches and is closed, number 2 is
  // open but targets "dev".
  EXPECT_FALSE(*list);
  // Reduces a host's answer to one short line: a line feed becomes a space, a message that is not
  // a string is kept as JSON text, a body that is not JSON gives nothing, and 1000 characters are
  // cut to 300.
  EXPECT_EQ(ErrorMessage("{\"message\":\"a\\nb\"}"), "a b");
  EXPECT_EQ(ErrorMessage(R"({"message":{"base":["bad"]}})"), R"({"base":["bad"]})");
  EXPECT_EQ(ErrorMessage("<html>"), "");
  EXPECT_EQ(ErrorMessage("{\"message\":\"" + std::string(1000, 'x') + "\"}").size(), 300u);
}

TEST(ForgeAnswers, FeedbackAndStateDecodeOnlyWhatTheyShouldCount) {
  // A draft review is its author's own; a GitLab note the host wrote asks nothing.
  auto reviews = ParseFeedback(Kind::GitHub, Feedback::Source::Review,
                               R"([{"id":5,"user":{"login":"a"},"body":"x","state":"PENDING"},
                                   {"id":6,"user":{"login":"a"},"body":"y","state":"COMMENTED"},
                                   "junk", {"id":-1,"body":"z"}])");
  ASSERT_TRUE(reviews);
  // Four entries go in and one comes out: the pending review, the bare string and the negative id
  // are skipped without failing the whole list.
  ASSERT_EQ(reviews->size(), 1u);
  EXPECT_EQ((*reviews)[0].id, 6);
  auto notes = ParseFeedback(Kind::GitLab, Feedback::Source::Comment,
                             R"([{"id":1,"author":{"username":"a"},"body":"approved this merge request","system":true},
                                 {"id":2,"author":{"username":"a"},"body":"fix","position":{"new_path":"f.c","new_line":3}}])");
  ASSERT_TRUE(notes);
  // The system note is kept and flagged as an approval rather than dropped, so both notes are in
  // the list.
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_TRUE((*notes)[0].approval);
  // Asked for as a Comment, but a note with a position is relabelled Line and takes its path and
  // line number from there.
  EXPECT_EQ((*notes)[1].source, Feedback::Source::Line);
  EXPECT_EQ((*notes)[1].path, "f.c");
  EXPECT_EQ((*notes)[1].line, 3);
  // A bad entry is skipped, but a body that is not an array at all is an error.
  EXPECT_FALSE(ParseFeedback(Kind::Gitea, Feedback::Source::Comment, R"({"id":1})"));

  struct Case {
    Kind kind;
    std::string body;
    std::optional<PullState> want;
  };
  // GitHub shows a merge by a merged_at that is not null, Gitea by a merged flag; in both the
  // state itself just says "closed". GitLab has its own words: "locked" counts as open, while
  // "open" is not one of them and is refused.
  const Case cases[] = {
      {Kind::GitHub, R"({"state":"closed","merged_at":"2026-01-01T00:00:00Z"})", PullState::Merged},
      {Kind::GitHub, R"({"state":"closed","merged_at":null})", PullState::Closed},
      {Kind::Gitea, R"({"state":"closed","merged":true})", PullState::Merged},
      {Kind::GitLab, R"({"state":"locked"})", PullState::Open},
      {Kind::GitLab, R"({"state":"merged"})", PullState::Merged},
      {Kind::GitLab, R"({"state":"open"})", std::nullopt},
      {Kind::Gitea, R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto st = ParsePullState(c.kind, c.body);
    // Maps a parse error to nullopt, so refused bodies can sit in the same table as accepted ones.
    EXPECT_EQ(st ? std::optional<PullState>(*st) : std::nullopt, c.want);
  }
  EXPECT_FALSE(ParseUser(Kind::GitHub, R"({"login":""})"));
  // GitLab's name comes from username even when a login is present. A parse failure would turn
  // into an empty string and miss the expected "bot".
  EXPECT_EQ(ParseUser(Kind::GitLab, R"({"username":"bot","login":"no"})").value_or(""), "bot");
}

}  // namespace
}  // namespace corvantis::forge
