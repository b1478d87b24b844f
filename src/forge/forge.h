#pragma once
// Pull (merge) requests on the team's git host: find the open one from a branch, open one, or
// edit its title and body, over the host's REST API (Gitea/Forgejo v1, GitLab v4, GitHub).
//
// The token goes only into the header each host expects; no URL, error text or log line holds
// it. Answers are outside input: the parsers below take any bytes and either give a request's
// number and address or an error.
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace corvantis::forge {

enum class Kind { None, Gitea, GitLab, GitHub };

// The setting's value: "none" (or empty), "gitea" or "forgejo", "gitlab", "github", in any
// letter case; nullopt for anything else.
std::optional<Kind> ParseKind(std::string_view text);
std::string_view KindName(Kind kind);

// The host could not be reached (refused, reset, name not resolved) or gave no answer in time.
inline const base::Error ErrUnavailable = base::Error::New("host unreachable");
// 401 or 403: the token is missing, wrong or lacks a right.
inline const base::Error ErrDenied = base::Error::New("access denied");
// Any other answer that is not a success (409, 422, 404, 5xx, ...).
inline const base::Error ErrRejected = base::Error::New("request rejected");
// A success whose body does not say which request it is.
inline const base::Error ErrBadAnswer = base::Error::New("unexpected answer");
// The settings do not name a repository the host's API can address.
inline const base::Error ErrSettings = base::Error::New("git settings");

struct Options {
  forge::Kind Kind = forge::Kind::None;
  std::string BaseURL;  // git.base_url: repositories are <BaseURL>/<name>.git
  std::string APIURL;   // git.forge_api_url; empty: derived from BaseURL
  std::string Token;    // secret
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};  // per request
};

// Where one repository's requests go.
struct Target {
  std::string api;      // API root without a trailing "/"
  std::string owner;    // Gitea, GitHub
  std::string repo;     // Gitea, GitHub
  std::string project;  // GitLab: the project's full path ("group/sub/name")
};

// The API root the settings lead to: APIURL when set, otherwise <host>/api/v1 (Gitea),
// <host>/api/v4 (GitLab), https://api.<host> (GitHub).
[[nodiscard]] base::Result<std::string> APIRoot(const Options& o);
// The repository's address on the API: its path is BaseURL's path followed by name.
[[nodiscard]] base::Result<Target> TargetOf(const Options& o, std::string_view name);

struct PullRequest {
  int64_t number = 0;  // GitLab's iid
  std::string url;     // the web page
  std::string title;
  std::string body;
  friend bool operator==(const PullRequest&, const PullRequest&) = default;
};

// Decoders of the host's answers (shared by the client and the fuzz target).
// One request object (an answer to create or edit).
[[nodiscard]] base::Result<PullRequest> ParsePull(Kind kind, std::string_view body);
// The open request from head into base in a list answer; nullopt when none is. more is set when
// the list may go on past this page (it was full).
[[nodiscard]] base::Result<std::optional<PullRequest>> ParsePullList(Kind kind, std::string_view body,
                                                                     std::string_view head, std::string_view into,
                                                                     size_t pageSize = 0, bool* more = nullptr);
// The host's own explanation in an error answer, made safe to show: one line, at most 300 bytes,
// empty when there is none.
std::string ErrorMessage(std::string_view body);

// Where a request stands on the host.
enum class PullState { Open, Merged, Closed };

// One piece of a reviewer's feedback on a request. Ids are the host's own, each source counting
// on its own (GitHub keeps reviews, line comments and conversation comments apart).
struct Feedback {
  enum class Source { Review, Line, Comment };
  Source source = Source::Comment;
  int64_t id = 0;
  std::string author;  // the account's login (username on GitLab)
  std::string path;    // the file a line comment is on; empty otherwise
  int64_t line = 0;    // its line in that file; 0 when the host gave none
  std::string text;
  bool approval = false;  // a review that approves (or a note the host wrote itself)
  friend bool operator==(const Feedback&, const Feedback&) = default;
};

// The newest id seen of each source, so that only what came later counts.
struct Seen {
  int64_t review = 0;
  int64_t line = 0;
  int64_t comment = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// What of items is new since seen and asks for something: written by someone other than me, not
// an approval, with some text. seen moves past everything listed, counted or not.
std::vector<Feedback> NewFeedback(const std::vector<Feedback>& items, Seen& seen, std::string_view me);

// The request's state in an answer to GET of one request.
[[nodiscard]] base::Result<PullState> ParsePullState(Kind kind, std::string_view body);
// The token's own account in an answer to GET /user.
[[nodiscard]] base::Result<std::string> ParseUser(Kind kind, std::string_view body);
// One page of feedback: a list answer of the source's kind (GitLab: notes; the others: reviews,
// review comments or issue comments). Items of another shape are skipped.
[[nodiscard]] base::Result<std::vector<Feedback>> ParseFeedback(Kind kind, Feedback::Source source,
                                                                std::string_view body);

// What Upsert did.
struct Upserted {
  PullRequest pr;
  bool created = false;
  bool edited = false;
};

// Safe for concurrent use.
class Client {
 public:
  explicit Client(Options o);
  const Options& options() const { return opts_; }
  bool enabled() const { return opts_.Kind != Kind::None; }

  [[nodiscard]] base::Result<std::optional<PullRequest>> Find(const base::ContextPtr& ctx, std::string_view repo,
                                                              std::string_view head, std::string_view into) const;
  [[nodiscard]] base::Result<PullRequest> Create(const base::ContextPtr& ctx, std::string_view repo,
                                                 std::string_view head, std::string_view into,
                                                 std::string_view title, std::string_view body) const;
  [[nodiscard]] base::Result<PullRequest> Edit(const base::ContextPtr& ctx, std::string_view repo, int64_t number,
                                               std::string_view title, std::string_view body) const;
  // The open request from head into base with this title and body: the existing one, edited
  // when it differs, or a new one. A create the host refuses because one exists already (opened
  // meanwhile) falls back to finding and editing it, so there is never a second one.
  [[nodiscard]] base::Result<Upserted> Upsert(const base::ContextPtr& ctx, std::string_view repo,
                                              std::string_view head, std::string_view into,
                                              std::string_view title, std::string_view body) const;

  // Whether the request is still open, merged or closed.
  [[nodiscard]] base::Result<PullState> State(const base::ContextPtr& ctx, std::string_view repo, int64_t number) const;
  // The login of the token's own account.
  [[nodiscard]] base::Result<std::string> Me(const base::ContextPtr& ctx) const;
  // Every review, line comment and conversation comment of the request, oldest first per source.
  [[nodiscard]] base::Result<std::vector<Feedback>> ListFeedback(const base::ContextPtr& ctx, std::string_view repo,
                                                                 int64_t number) const;
  // Posts a comment on the request's conversation.
  [[nodiscard]] base::Error Reply(const base::ContextPtr& ctx, std::string_view repo, int64_t number,
                                  std::string_view text) const;

 private:
  // GET of a list, page by page, each page decoded by parse; stops at a short page.
  base::Error readPages(const base::ContextPtr& ctx, const std::string& url, size_t pageSize,
                        const std::function<base::Error(std::string_view body)>& parse) const;
  base::Result<base::HttpResponse> call(const base::ContextPtr& ctx, std::string method, std::string url,
                                        std::string body) const;
  base::Error answerError(const base::HttpResponse& resp) const;

  Options opts_;
  base::HttpClient http_;
};

}  // namespace corvantis::forge
