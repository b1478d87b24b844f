/*
 * Checks the embedded agent definitions and the code that lays them out on disk. The definition
 * tests load each Markdown text, split it into YAML front matter and body, and compare the front
 * matter with a table of expected keys built here. The writing tests work in temporary directories
 * prepared with edited files, links or obstacles, then compare what is on disk with the embedded
 * text. The EnsureAgentsDir tests also swap the process-wide log output and, in one case, the
 * current directory, so both have to be put back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <yaml-cpp/yaml.h>

#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"
#include "agents/agents.h"
#include "base/log.h"
#include "testutil/files.h"

namespace corvantis::agents {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

// Front stays a null node when the text has no closing line, so a caller must assert IsMap before
// reading keys.
struct Definition {
  YAML::Node front;
  std::string body;
};

// Splits a definition into its front matter (between the two "---" lines) and the body.
Definition parseDefinition(std::string_view text) {
  Definition d;
  EXPECT_EQ(text.substr(0, 4), "---\n");
  auto end = text.find("\n---\n", 4);
  EXPECT_NE(end, std::string_view::npos);
  if (end == std::string_view::npos) return d;
  // The extra 1 keeps the newline that ends the last front matter line. For "---\na: b\n---\nX"
  // end is 8, so five characters from 4 give "a: b\n", and the body starts at 8 + 5 = 13 with "X".
  d.front = YAML::Load(std::string(text.substr(4, end - 4 + 1)));
  d.body = std::string(text.substr(end + 5));
  return d;
}

// Dotted front-matter key -> expected scalar text; keys not listed must be absent from tools.
using Expected = std::map<std::string, std::string>;

// Builds one row per agent. The three working agents start from a shared base and differ in their
// name and in whether they may edit; insert never overwrites, so a key added to the base would win
// over the same key in a row's own list.
std::map<std::string, Expected> tableKeys() {
  Expected toolsRW = {{"tools.read", "true"},       {"tools.write", "true"},       {"tools.bash", "true"},
                      {"tools.grep", "true"},       {"tools.glob", "true"},        {"tools.websearch", "false"},
                      {"tools.webfetch", "false"},  {"permission.question", "deny"},
                      {"permission.bash.*", "allow"}};
  Expected analyst = toolsRW;
  analyst.insert({{"name", "analyst"}, {"tools.edit", "false"}, {"permission.edit", "deny"}});
  Expected dev = toolsRW;
  dev.insert({{"name", "dev"}, {"tools.edit", "true"}, {"permission.edit", "allow"}});
  Expected reviewer = toolsRW;
  reviewer.insert({{"name", "reviewer"}, {"tools.edit", "false"}, {"permission.edit", "deny"}});
  Expected chat = {{"name", "chat"}};
  Expected postmortem = {{"name", "postmortem"}};
  // The "list" switch is expected for postmortem alone; in another agent's tools it would count as
  // an extra switch.
  for (const char* t : {"read", "write", "edit", "bash", "grep", "glob", "list", "websearch", "webfetch"}) {
    postmortem[std::string("tools.") + t] = "false";
  }
  for (const char* p : {"question", "edit", "read", "glob", "grep", "list", "webfetch", "websearch"}) {
    postmortem[std::string("permission.") + p] = "deny";
  }
  postmortem["permission.bash.*"] = "deny";
  return {{"analyst", analyst}, {"dev", dev}, {"reviewer", reviewer}, {"chat", chat}, {"postmortem", postmortem}};
}

// Follows a dotted key down the nested maps, one segment per turn, and returns an undefined node
// as soon as a segment is missing or its parent is not a map. "permission.bash.*" is looked up as
// "permission", then "bash", then "*".
YAML::Node at(const YAML::Node& root, const std::string& dotted) {
  YAML::Node cur = YAML::Clone(root);
  size_t start = 0;
  for (;;) {
    size_t dot = dotted.find('.', start);
    // "bash.*": the pattern "*" is a key of its own.
    std::string seg = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // The const reference selects yaml-cpp's read-only lookup, so asking for a missing key adds
    // nothing to the map.
    const YAML::Node& c = cur;
    if (!c.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    YAML::Node next = c[seg];
    if (!next.IsDefined()) return next;
    // Reset makes cur refer to the child. Plain assignment would instead overwrite the node cur
    // refers to, because YAML::Node is a handle to shared data.
    cur.reset(next);
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

// Gathers the scalar values at every depth, so a permission given as one word and one given as a
// map of patterns are judged by the same check. The keys themselves are not collected.
void collectActions(const YAML::Node& n, std::vector<std::string>* out) {
  if (n.IsScalar()) out->push_back(n.Scalar());
  if (n.IsMap()) {
    for (const auto& kv : n) collectActions(kv.second, out);
  }
}

TEST(Definitions, FrontMatterCarriesTheTableAndDecidesEveryPermission) {
  // Every permission the agent server knows; one left undecided falls to "ask", and with nobody
  // to answer the session never ends.
  const char* const kKnownPermissions[] = {"read",      "edit",     "glob",     "grep",  "list",
                                           "bash",      "task",     "external_directory", "todowrite",
                                           "question",  "webfetch", "websearch", "lsp",  "doom_loop", "skill"};
  // Looked up with at(), which throws for an unknown key, so a name added to kAgentNames needs a
  // row in the table too.
  const auto table = tableKeys();
  for (std::string_view name : kAgentNames) {
    SCOPED_TRACE(std::string(name));
    auto text = Embedded(std::string(name) + ".md");
    ASSERT_TRUE(text) << text.error().Message();
    Definition d = parseDefinition(*text);
    ASSERT_TRUE(d.front.IsMap());

    EXPECT_EQ(d.front["mode"].as<std::string>(), "primary");
    const std::string desc = d.front["description"].as<std::string>();
    EXPECT_NE(desc.find("Corvantis"), std::string::npos);
    EXPECT_EQ(desc.find('\n'), std::string::npos);
    for (const auto& [key, want] : table.at(std::string(name))) {
      YAML::Node v = at(d.front, key);
      ASSERT_TRUE(v.IsDefined() && v.IsScalar()) << key;
      EXPECT_EQ(v.Scalar(), want) << key;
    }
    // Tool switches beyond the table are only the catch-all.
    if (d.front["tools"]) {
      // The reverse of the loop above: that one finds missing or wrong switches, this one finds
      // switches the table does not know. A key "bash" is accepted because the row holds
      // "tools.bash".
      for (const auto& kv : d.front["tools"]) {
        const std::string k = kv.first.as<std::string>();
        EXPECT_TRUE(k == "*" || table.at(std::string(name)).count("tools." + k)) << "extra tool switch " << k;
      }
    }

    YAML::Node perm = d.front["permission"];
    ASSERT_TRUE(perm.IsMap());
    for (const char* p : kKnownPermissions) EXPECT_TRUE(perm[p].IsDefined()) << "undecided permission " << p;
    std::vector<std::string> actions;
    collectActions(perm, &actions);
    for (const auto& a : actions) EXPECT_TRUE(a == "allow" || a == "deny") << a;

    // A catch-all deny comes before every specific rule: through the tool switches when there are
    // any (the server reads them first), else at the head of the permissions.
    YAML::Node first = d.front["tools"] ? d.front["tools"] : perm;
    // Iteration follows the order in which the keys were written, so begin() is the first rule in
    // the text.
    auto head = first.begin();
    ASSERT_NE(head, first.end());
    EXPECT_EQ(head->first.as<std::string>(), "*");
    // Tool switches say "false" where permissions say "deny"; both are accepted because first may
    // be either map.
    EXPECT_TRUE(head->second.as<std::string>() == "false" || head->second.as<std::string>() == "deny");

    EXPECT_NE(d.body.find("Corvantis"), std::string::npos);
  }
  // The chat file names no tool switches.
  EXPECT_FALSE(parseDefinition(*Embedded("chat.md")).front["tools"].IsDefined());
}

TEST(Definitions, InstructionsCarryTheAnswerContracts) {
  struct Case {
    const char* file;
    // Plain substrings, searched in the body only, so a mention in the front matter does not
    // count. Quoted entries must appear as JSON keys, entries between newlines must fill a line of
    // their own, and cut-off word stems match whatever ending follows.
    std::vector<std::string> mustMention;
  } cases[] = {
      {"analyst.md",
       {"\"phase\"", "\"title\"", "\"goal\"", "\"repo\"", "\"repos\"", "\"why\"", "\"ac\"", "\"steps\"",
        "\"questions\"", "\"chat_reply\"", "\"abort_reason\"", "ask", "propose", "ready", "abort", "3"}},
      {"reviewer.md", {"\"passed\"", "\"critical_issues\"", "\"solid_violations\"", "\"comments\"", "SOLID"}},
      {"postmortem.md", {"\nПочему так случилось:\n", "\nЧто сделать, чтобы это не повторялось:\n", "failed", "timeout"}},
      {"dev.md", {"критери", "коммит", "отчёт"}},
      {"chat.md", {"JSON", "русск"}},
  };
  for (const auto& c : cases) {
    auto text = Embedded(c.file);
    ASSERT_TRUE(text) << c.file;
    const std::string body = parseDefinition(*text).body;
    for (const auto& m : c.mustMention) EXPECT_NE(body.find(m), std::string::npos) << c.file << " lacks " << m;
  }
}

// Starts from a directory holding an edited definition with mode 0600, a foreign file and a link,
// so one call shows what is replaced and what is left alone.
TEST(WriteTo, WritesTheFiveFilesAndReplacesEditedCopies) {
  TempDir tmp;
  const std::string agentsDir = tmp.String() + "/.opencode/agents";
  fs::create_directories(agentsDir);
  testutil::WriteFile(agentsDir + "/analyst.md", "edited by hand");
  testutil::WriteFile(agentsDir + "/custom.md", "someone else's agent");
  // A link planted in place of a definition is replaced, not written through.
  const std::string outside = tmp.String() + "/outside.txt";
  testutil::WriteFile(outside, "keep me");
  fs::create_symlink(outside, agentsDir + "/chat.md");
  ::chmod((agentsDir + "/analyst.md").c_str(), 0600);

  ASSERT_FALSE(WriteTo(tmp.String() + "/.opencode"));
  std::vector<std::string> written;
  for (std::string_view name : kAgentNames) {
    const std::string path = agentsDir + "/" + std::string(name) + ".md";
    EXPECT_EQ(testutil::ReadFile(path), *Embedded(std::string(name) + ".md")) << path;
    struct stat st {};
    // lstat looks at the entry itself. With stat, a link left at chat.md would pass as the regular
    // file it points to.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    // analyst.md began as 0600, so the old copy's mode must not survive the replacement.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << path;
  }
  EXPECT_EQ(testutil::ReadFile(agentsDir + "/custom.md"), "someone else's agent");
  EXPECT_EQ(testutil::ReadFile(outside), "keep me");

  // Every start writes them again.
  testutil::WriteFile(agentsDir + "/dev.md", "stale");
  ASSERT_FALSE(WriteTo(tmp.String() + "/.opencode"));
  EXPECT_EQ(testutil::ReadFile(agentsDir + "/dev.md"), *Embedded("dev.md"));
}

// Relies on the writing order: analyst and dev come before reviewer, chat after it. Reordering the
// agents would break the last three checks.
TEST(WriteTo, StopsAtTheFirstFailureKeepingEarlierFiles) {
  TempDir tmp;
  const std::string agentsDir = tmp.String() + "/agents";
  fs::create_directories(agentsDir + "/reviewer.md");  // a directory where a file must go
  base::Error err = WriteTo(tmp.String());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + agentsDir + "/reviewer.md: Is a directory");
  EXPECT_TRUE(fs::is_regular_file(agentsDir + "/analyst.md"));
  EXPECT_TRUE(fs::is_regular_file(agentsDir + "/dev.md"));
  EXPECT_FALSE(fs::exists(agentsDir + "/chat.md"));
}

using CaptureLog = testutil::LogCapture;

// Redirects the process-wide log into a buffer for each test and restores the previous output
// afterwards, so later tests do not write into this fixture's capture.
class EnsureAgentsDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = base::GetLogOutput();
    base::SetLogOutput(log_);
  }
  void TearDown() override { base::SetLogOutput(old_); }
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  std::shared_ptr<base::LogOutput> old_;
  TempDir tmp_;
};

TEST_F(EnsureAgentsDirTest, WritesUnderDotOpencodeAndLogs) {
  const std::string worktree = tmp_.String() + "/wt/nested";  // missing parents are created
  ASSERT_FALSE(EnsureAgentsDir(worktree));
  for (std::string_view name : kAgentNames) {
    EXPECT_TRUE(fs::is_regular_file(worktree + "/.opencode/agents/" + std::string(name) + ".md")) << name;
  }
  const std::string logged = log_->Text();
  const std::string want = "app: agents ensured in " + worktree + "/.opencode\n";
  // Must hold before the subtraction below: the sizes are unsigned, so a shorter log would wrap
  // round to a huge offset and substr would throw.
  ASSERT_GE(logged.size(), want.size());
  // Only the end is compared, which leaves room for whatever the log puts before the message.
  EXPECT_EQ(logged.substr(logged.size() - want.size()), want);
}

TEST_F(EnsureAgentsDirTest, Failures) {
  // No worktree: nothing is written anywhere, not even relative to the current directory.
  const fs::path oldCwd = fs::current_path();
  fs::current_path(tmp_.String());
  base::Error empty = EnsureAgentsDir("");
  // Restored before the first assertion, since a failed ASSERT returns at once and would leave
  // later tests in a temporary directory that is then removed.
  fs::current_path(oldCwd);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.Message(), "paths.worktree не задан — некуда раскладывать агентов");
  EXPECT_TRUE(fs::is_empty(tmp_.String()));

  // A worktree that cannot hold directories (a plain file; permissions would not stop root).
  const std::string file = tmp_.String() + "/not-a-dir";
  testutil::WriteFile(file, "x");
  base::Error err = EnsureAgentsDir(file);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write agents to " + file + "/.opencode: mkdir " + file + ": Not a directory");
  EXPECT_EQ(log_->Text().find("agents ensured"), std::string::npos);
}

// An agent that made .opencode (or its agents folder) a link would have our files written
// wherever it points: the start fails instead and writes nothing there.
TEST_F(EnsureAgentsDirTest, LinkedFoldersAreRefusedAndTheirTargetUntouched) {
  const std::string worktree = tmp_.String() + "/wt";
  const fs::path outside = tmp_.Path() / "outside";
  fs::create_directories(outside);
  testutil::WriteFile(outside / "keep.txt", "mine");
  for (const char* linked : {".opencode", ".opencode/agents"}) {
    // Clears the previous turn's tree. remove_all deletes a link itself without following it, so
    // outside keeps its file between turns.
    fs::remove_all(worktree);
    // Creates only what lies above the link: the worktree for ".opencode", and a real .opencode
    // for ".opencode/agents".
    fs::create_directories(fs::path(worktree + "/" + linked).parent_path());
    fs::create_directory_symlink(outside, worktree + "/" + linked);
    base::Error err = EnsureAgentsDir(worktree);
    ASSERT_TRUE(err) << linked;
    // The message names the linked folder itself, so the two turns expect different paths after
    // the same prefix.
    EXPECT_EQ(err.Message(), "write agents to " + worktree + "/.opencode: " + worktree + "/" + linked +
                                 " — символическая ссылка, а не каталог");
    // An exact list of names, so it catches both a definition written through the link and the
    // loss of keep.txt.
    EXPECT_EQ(testutil::EntryNames(outside), std::vector<std::string>{"keep.txt"});
  }
}

}  // namespace
}  // namespace corvantis::agents
