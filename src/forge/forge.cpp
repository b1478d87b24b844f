// The REST calls of each host kind and where a repository's calls go.
#include "forge/forge.h"

#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace corvantis::forge {

namespace {

using base::Json;


// The pieces of an address from which the API root and the repository path are built. Scheme
// "HTTPS", authority "bot@host:3000" and path "/team/?x" become "https", "host:3000" and "team".
struct URLParts {
  std::string scheme;  // "https"
  std::string host;    // with the port, without user information
  std::string path;    // without leading or trailing "/"
};

// Cuts a configured address into its parts without decoding anything. The setting argument serves
// the error text alone, so the user sees which option to correct; failures carry ErrSettings.
base::Result<URLParts> splitURL(std::string_view url, std::string_view setting) {
  url = base::TrimSpace(url);
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return base::Fail(base::Err("{}: {} не похож на адрес http(s)://хост/…", ErrSettings, setting));
  }
  URLParts p;
  p.scheme = base::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  // Without a slash, substr(0, npos) takes all of the rest as the authority, and the path stays
  // empty.
  std::string_view authority = rest.substr(0, slash);
  // Credentials written into the address are git's business; the API gets the token only.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // Tested after the user information is cut off, so an authority of just "bot@" is refused as
  // well.
  if (authority.empty()) return base::Fail(base::Err("{}: в {} нет хоста", ErrSettings, setting));
  p.host = std::string(authority);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The query and fragment go before the slashes are trimmed; in the other order "team/?x" would
  // leave "team/" behind.
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  p.path = std::string(path);
  return p;
}

// Splits on "/" and drops empty pieces, so doubled, leading and trailing slashes do no harm. For
// "a//b" it takes "a" at 0, skips the empty piece at 2, takes "b" at 3 and stops at 5. An empty
// path gives an empty list.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string trimSlashes(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// "repos/<owner>/<repo>" or "projects/<id>" under the API root.
std::string repoPath(Kind kind, const Target& t) {
  // GitLab addresses a project by its full path as a single URL part, so the slashes between
  // groups have to be escaped; the other hosts take owner and name as two parts.
  if (kind == Kind::GitLab) return t.api + "/projects/" + base::EscapeURLPart(t.project);
  return t.api + "/repos/" + base::EscapeURLPart(t.owner) + "/" + base::EscapeURLPart(t.repo);
}

// The collection address for listing and creating; the calls about one request append "/" and its
// number.
std::string pullsPath(Kind kind, const Target& t) {
  return repoPath(kind, t) + (kind == Kind::GitLab ? "/merge_requests" : "/pulls");
}

// A repository name of the settings, checked before it becomes part of an address.
base::Error checkName(std::string_view name) {
  if (name.empty()) return base::Err("{}: пустое имя репозитория", ErrSettings);
  for (const auto& seg : segments(name)) {
    // Dot segments would be resolved away in an address and lead to another endpoint. The test is
    // per segment, so a name such as "a..b" is accepted.
    if (seg == "." || seg == "..") return base::Err("{}: имя репозитория {}", ErrSettings, base::Quote(name));
  }
  return {};
}

}  // namespace

// Keeps two outcomes apart: an empty text or "none" means that no host is configured, while
// nullopt means the word is unknown and the caller can report it. Case and surrounding spaces do
// not matter.
std::optional<Kind> ParseKind(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t.empty() || t == "none") return Kind::None;
  if (t == "gitea" || t == "forgejo") return Kind::Gitea;
  if (t == "gitlab") return Kind::GitLab;
  if (t == "github") return Kind::GitHub;
  return std::nullopt;
}

// The names are also the prefix of this client's error texts. ParseKind reads each of them back to
// the same kind; "forgejo" comes back from here as "gitea".
std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Gitea: return "gitea";
    case Kind::GitLab: return "gitlab";
    case Kind::GitHub: return "github";
    case Kind::None: break;
  }
  return "none";
}

// An explicit API address wins: it is checked by splitURL but returned as written, apart from
// outer spaces and trailing slashes. Otherwise the root is derived from the scheme and host of
// BaseURL, whose path is left out because it names the owner or group. For Gitea on "host:3000"
// the root ends in "host:3000/api/v1".
base::Result<std::string> APIRoot(const Options& o) {
  if (!trimSlashes(o.APIURL).empty()) {
    auto p = splitURL(o.APIURL, "git.forge_api_url");
    if (!p) return base::Fail(p.error());
    return trimSlashes(o.APIURL);
  }
  auto p = splitURL(o.BaseURL, "git.base_url");
  if (!p) return base::Fail(p.error());
  switch (o.Kind) {
    case Kind::Gitea: return p->scheme + "://" + p->host + "/api/v1";
    case Kind::GitLab: return p->scheme + "://" + p->host + "/api/v4";
    case Kind::GitHub: {
      // The API host has no port of the web host: only the name gets the prefix.
      std::string name = p->host;
      // A "]" marks an IPv6 literal, where the last colon may be part of the address itself, so
      // such a host is left whole.
      if (auto colon = name.rfind(':'); colon != std::string::npos && name.find(']') == std::string::npos) {
        name.resize(colon);
      }
      return "https://api." + name;
    }
    case Kind::None: break;
  }
  return base::Fail(base::Err("{}: git.forge не задан", ErrSettings));
}

// Joins the path of BaseURL with the repository name and reads the result as the host expects.
// Path "team" and name "app" give owner "team" and repo "app"; an empty path with the name
// "team/app" gives the same. On GitLab, "group/sub" and "app" become the project "group/sub/app",
// since groups nest there.
base::Result<Target> TargetOf(const Options& o, std::string_view name) {
  if (auto err = checkName(name)) return base::Fail(err);
  auto api = APIRoot(o);
  if (!api) return base::Fail(api.error());
  // BaseURL is needed even when the API address is set explicitly, because the owner or group
  // comes from its path.
  auto base = splitURL(o.BaseURL, "git.base_url");
  if (!base) return base::Fail(base.error());
  std::vector<std::string> path = segments(base->path);
  for (auto& s : segments(name)) path.push_back(std::move(s));
  Target t;
  t.api = std::move(*api);
  if (o.Kind == Kind::GitLab) {
    for (const auto& s : path) t.project += (t.project.empty() ? "" : "/") + s;
    if (path.size() < 2) {
      return base::Fail(base::Err("{}: у репозитория {} нет группы: git.base_url должен указывать на группу или "
                                  "пользователя", ErrSettings, base::Quote(name)));
    }
    return t;
  }
  // There are no nested groups on these hosts, so the joined path must be exactly an owner and a
  // name; "team" with "x/app" has three segments and fails.
  if (path.size() != 2) {
    return base::Fail(base::Err("{}: репозиторий {} не сводится к владелец/имя: git.base_url должен указывать на "
                                "владельца (https://хост/владелец)", ErrSettings, base::Quote(name)));
  }
  t.owner = path[0];
  t.repo = path[1];
  return t;
}

// The timeout is read from opts_ because o has already been moved from. This needs opts_ to be
// declared before http_ in the class, as members are initialised in declaration order.
Client::Client(Options o) : opts_(std::move(o)), http_(opts_.Timeout) {}

// Sends one request with the headers the host kind wants. It fails when no response was obtained;
// an HTTP error status is handed back as a response, and the caller turns it into an error with
// answerError.
base::Result<base::HttpResponse> Client::call(const base::ContextPtr& ctx, std::string method, std::string url,
                                              std::string body) const {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.emplace_back("Accept", opts_.Kind == Kind::GitHub ? "application/vnd.github+json" : "application/json");
  req.headers.emplace_back("User-Agent", "corvantis");
  if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (opts_.Kind == Kind::GitHub) req.headers.emplace_back("X-GitHub-Api-Version", "2022-11-28");
  if (!opts_.Token.empty()) {
    // Gitea and Forgejo take "token <t>"; GitLab and GitHub a bearer token.
    req.headers.emplace_back("Authorization",
                             (opts_.Kind == Kind::Gitea ? "token " : "Bearer ") + opts_.Token);
  }
  const std::string_view host = KindName(opts_.Kind);
  auto resp = http_.Do(ctx, req);
  if (!resp) {
    // Comes first so that a cancelled call keeps its own error and is not reported as an
    // unavailable host.
    if (ctx->Done()) return base::Fail(resp.error());
    if (base::Is(resp.error(), base::ErrHTTPTimeout)) {
      return base::Fail(base::Err("{}: {}: нет ответа за {}", host, ErrUnavailable,
                                  base::FormatDuration(opts_.Timeout)));
    }
    return base::Fail(base::Err("{}: {}: {}", host, ErrUnavailable, resp.error()));
  }
  return resp;
}

// Turns an unwelcome status into an error that quotes the host's own message, if it gave one. The
// kind of error matters to callers: Upsert looks for ErrRejected to decide whether a second lookup
// is worthwhile.
base::Error Client::answerError(const base::HttpResponse& resp) const {
  std::string msg = ErrorMessage(resp.body);
  // The host may echo what it was sent; the token never goes further.
  if (!opts_.Token.empty()) {
    for (size_t at; (at = msg.find(opts_.Token)) != std::string::npos;) msg.replace(at, opts_.Token.size(), "***");
  }
  const std::string detail = msg.empty() ? std::string() : ": " + msg;
  const std::string_view host = KindName(opts_.Kind);
  // Both statuses point at the token, so they get their own error kind and a hint about the
  // setting.
  if (resp.status == 401 || resp.status == 403) {
    return base::Err("{}: {} (HTTP {}){} — проверьте git.token и его права", host, ErrDenied, resp.status, detail);
  }
  return base::Err("{}: {} (HTTP {}){}", host, ErrRejected, resp.status, detail);
}

// Looks for the open pull request from head into into. An empty optional means that none was
// found, which is not an error; failures of the call or of parsing are. Both branch names also go
// to ParsePullList, whatever the query has filtered already.
base::Result<std::optional<PullRequest>> Client::Find(const base::ContextPtr& ctx, std::string_view repo,
                                                      std::string_view head, std::string_view into) const {
  auto t = TargetOf(opts_, repo);
  if (!t) return base::Fail(t.error());
  std::string query;
  size_t pageSize = 0;
  switch (opts_.Kind) {
    case Kind::Gitea:
      // Gitea's list cannot be filtered by branch: it is read page by page.
      pageSize = 50;
      query = "?state=open&limit=50";
      break;
    case Kind::GitLab:
      // Branch names may contain "/" or "&", so they are escaped before they enter the query.
      query = "?state=opened&source_branch=" + base::EscapeURLPart(head) + "&target_branch=" + base::EscapeURLPart(into);
      break;
    case Kind::GitHub:
      // GitHub's head filter takes "owner:branch". The owner is that of the target repository, so
      // a branch living in a fork is not looked for.
      query = "?state=open&head=" + base::EscapeURLPart(t->owner + ":" + std::string(head)) + "&base=" + base::EscapeURLPart(into) +
              "&per_page=100";
      break;
    case Kind::None: return std::optional<PullRequest>();
  }
  constexpr int kMaxPages = 20;
  // With pages of 50, Gitea's list is read up to 1000 open requests; past that the result is the
  // same as for none found. The other kinds keep pageSize at 0 and send no page number.
  for (int page = 1; page <= kMaxPages; ++page) {
    std::string url = pullsPath(opts_.Kind, *t) + query;
    if (pageSize > 0) url += "&page=" + std::to_string(page);
    auto resp = call(ctx, "GET", std::move(url), {});
    if (!resp) return base::Fail(resp.error());
    if (resp->status != 200) return base::Fail(answerError(*resp));
    bool more = false;
    auto found = ParsePullList(opts_.Kind, resp->body, head, into, pageSize, &more);
    if (!found) return base::Fail(base::Err("{}: {}", KindName(opts_.Kind), found.error()));
    if (*found || !more) return found;
  }
  return std::optional<PullRequest>();
}

base::Result<PullRequest> Client::Create(const base::ContextPtr& ctx, std::string_view repo, std::string_view head,
                                         std::string_view into, std::string_view title,
                                         std::string_view body) const {
  auto t = TargetOf(opts_, repo);
  if (!t) return base::Fail(t.error());
  Json req;
  if (opts_.Kind == Kind::GitLab) {
    req = {{"source_branch", head}, {"target_branch", into}, {"title", title}, {"description", body}};
  } else {
    req = {{"head", head}, {"base", into}, {"title", title}, {"body", body}};
  }
  // The replace handler puts U+FFFD in place of invalid UTF-8. With the default handler dump would
  // throw on such a title or body.
  auto resp = call(ctx, "POST", pullsPath(opts_.Kind, *t), req.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return base::Fail(answerError(*resp));
  auto pr = ParsePull(opts_.Kind, resp->body);
  if (!pr) return base::Fail(base::Err("{}: {}", KindName(opts_.Kind), pr.error()));
  return pr;
}

// Sends the title and the description and leaves the branches out, so those stay as they are on
// the host.
base::Result<PullRequest> Client::Edit(const base::ContextPtr& ctx, std::string_view repo, int64_t number,
                                       std::string_view title, std::string_view body) const {
  auto t = TargetOf(opts_, repo);
  if (!t) return base::Fail(t.error());
  Json req = {{"title", title}, {opts_.Kind == Kind::GitLab ? "description" : "body", body}};
  auto resp = call(ctx, opts_.Kind == Kind::GitLab ? "PUT" : "PATCH",
                   pullsPath(opts_.Kind, *t) + "/" + std::to_string(number),
                   req.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return base::Fail(answerError(*resp));
  auto pr = ParsePull(opts_.Kind, resp->body);
  if (!pr) return base::Fail(base::Err("{}: {}", KindName(opts_.Kind), pr.error()));
  return pr;
}

// Makes sure an open pull request with this title and body exists. It looks for one first, edits
// it if the text differs, and creates one otherwise. In the result the first flag is true for a
// newly created request and the second for an edited one.
base::Result<Upserted> Client::Upsert(const base::ContextPtr& ctx, std::string_view repo, std::string_view head,
                                      std::string_view into, std::string_view title,
                                      std::string_view body) const {
  auto edit = [&](PullRequest pr) -> base::Result<Upserted> {
    // Identical text needs no request to the host; both flags stay false.
    if (pr.title == title && pr.body == body) return Upserted{std::move(pr), false, false};
    auto edited = Edit(ctx, repo, pr.number, title, body);
    if (!edited) return base::Fail(edited.error());
    return Upserted{std::move(*edited), false, true};
  };
  auto found = Find(ctx, repo, head, into);
  if (!found) return base::Fail(found.error());
  if (*found) return edit(std::move(**found));
  auto created = Create(ctx, repo, head, into, title, body);
  if (created) return Upserted{std::move(*created), true, false};
  // 409 (Gitea, GitLab) or 422 (GitHub): one was opened meanwhile; take that one.
  if (base::Is(created.error(), ErrRejected) && !ctx->Done()) {
    // If this lookup fails or finds nothing, the original error from Create is returned below,
    // since it says why the request was refused.
    auto again = Find(ctx, repo, head, into);
    if (again && *again) return edit(std::move(**again));
  }
  return base::Fail(created.error());
}

base::Result<PullState> Client::State(const base::ContextPtr& ctx, std::string_view repo, int64_t number) const {
  auto t = TargetOf(opts_, repo);
  if (!t) return base::Fail(t.error());
  auto resp = call(ctx, "GET", pullsPath(opts_.Kind, *t) + "/" + std::to_string(number), {});
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(answerError(*resp));
  auto st = ParsePullState(opts_.Kind, resp->body);
  if (!st) return base::Fail(base::Err("{}: {}", KindName(opts_.Kind), st.error()));
  return st;
}

// Asks who the token belongs to. No repository is involved, so the API root is enough and TargetOf
// is not needed.
base::Result<std::string> Client::Me(const base::ContextPtr& ctx) const {
  auto api = APIRoot(opts_);
  if (!api) return base::Fail(api.error());
  auto resp = call(ctx, "GET", *api + "/user", {});
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(answerError(*resp));
  auto me = ParseUser(opts_.Kind, resp->body);
  if (!me) return base::Fail(base::Err("{}: {}", KindName(opts_.Kind), me.error()));
  return me;
}

// Reads a list page by page and hands each body to parse, in order, until a page has fewer than
// pageSize items or the page limit is reached. With 50 per page, 120 items take three calls;
// exactly 100 also take three, the last one empty. When a later page fails, parse has already
// consumed the earlier ones.
base::Error Client::readPages(const base::ContextPtr& ctx, const std::string& url, size_t pageSize,
                              const std::function<base::Error(std::string_view body)>& parse) const {
  constexpr int kMaxPages = 20;
  // The address may already carry a query, as the sorted notes of GitLab do; then the paging
  // parameters must follow with "&".
  const char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (int page = 1; page <= kMaxPages; ++page) {
    auto resp = call(ctx, "GET", base::Format("{}{}{}={}&page={}", url, sep,
                                              opts_.Kind == Kind::Gitea ? "limit" : "per_page", pageSize, page), {});
    if (!resp) return resp.error();
    if (resp->status != 200) return answerError(*resp);
    // Counting items needs the list decoded once more; the page's own parse says whether it was one.
    if (auto err = parse(resp->body)) return base::Err("{}: {}", KindName(opts_.Kind), err);
    // With exceptions switched off, bad JSON gives a discarded value, which is not an array and so
    // ends the loop.
    Json list = Json::parse(resp->body, nullptr, false);
    if (!list.is_array() || list.size() < pageSize) break;
  }
  return {};
}

// Gathers what people wrote on a pull request from the endpoints of the host. Except on GitLab,
// the result is grouped by source and not sorted by time: reviews, then line comments, then the
// conversation. If any call fails, what was already collected is discarded and the error returned.
base::Result<std::vector<Feedback>> Client::ListFeedback(const base::ContextPtr& ctx, std::string_view repo,
                                                         int64_t number) const {
  auto t = TargetOf(opts_, repo);
  if (!t) return base::Fail(t.error());
  constexpr size_t kPage = 50;
  std::vector<Feedback> all;
  auto collect = [&](Feedback::Source source) {
    // The source is captured by value because the parameter of collect is gone by the time the
    // inner function runs; all is captured by reference, so the pages add up in one list.
    return [&, source](std::string_view body) -> base::Error {
      auto page = ParseFeedback(opts_.Kind, source, body);
      if (!page) return page.error();
      all.insert(all.end(), page->begin(), page->end());
      return {};
    };
  };
  const std::string n = std::to_string(number);
  if (opts_.Kind == Kind::GitLab) {
    // Notes hold the conversation and the line discussions alike.
    if (auto err = readPages(ctx, pullsPath(opts_.Kind, *t) + "/" + n + "/notes?sort=asc&order_by=created_at", kPage,
                             collect(Feedback::Source::Comment))) {
      return base::Fail(err);
    }
    // A review submitted as an approval leaves its summary as a plain note right before the
    // host's "approved" note: that summary approves too.
    for (size_t i = 1; i < all.size(); ++i) {
      // This relies on the ascending order asked for above. With "Looks good" at i - 1 and
      // "approved this merge request" at i, both by the same author, the first is marked as an
      // approval too.
      auto& prev = all[i - 1];
      if (all[i].approval && all[i].text.starts_with("approved this merge request") &&
          all[i].author == prev.author && prev.source == Feedback::Source::Comment) {
        prev.approval = true;
      }
    }
    return all;
  }
  const std::string pull = pullsPath(opts_.Kind, *t) + "/" + n;
  if (auto err = readPages(ctx, pull + "/reviews", kPage, collect(Feedback::Source::Review))) return base::Fail(err);
  if (opts_.Kind == Kind::GitHub) {
    if (auto err = readPages(ctx, pull + "/comments", kPage, collect(Feedback::Source::Line))) return base::Fail(err);
  } else {
    // Gitea gives a review's line comments under the review.
    std::vector<int64_t> reviews;
    // So far all holds reviews alone. Their ids are copied first because the calls below append
    // line comments to all, which could invalidate iterators and would mix those comments into the
    // loop.
    for (const auto& f : all) reviews.push_back(f.id);
    for (int64_t id : reviews) {
      if (auto err = readPages(ctx, pull + "/reviews/" + std::to_string(id) + "/comments", kPage,
                               collect(Feedback::Source::Line))) {
        return base::Fail(err);
      }
    }
  }
  // On Gitea and GitHub a pull request is also an issue with the same number, and its general
  // conversation is kept there.
  if (auto err = readPages(ctx, repoPath(opts_.Kind, *t) + "/issues/" + n + "/comments", kPage,
                           collect(Feedback::Source::Comment))) {
    return base::Fail(err);
  }
  return all;
}

// Posts a new comment to the general conversation, not as an answer within a line discussion. Any
// 2xx status counts as success, and the returned body is not parsed.
base::Error Client::Reply(const base::ContextPtr& ctx, std::string_view repo, int64_t number,
                          std::string_view text) const {
  auto t = TargetOf(opts_, repo);
  if (!t) return t.error();
  const std::string url = opts_.Kind == Kind::GitLab
                              ? pullsPath(opts_.Kind, *t) + "/" + std::to_string(number) + "/notes"
                              : repoPath(opts_.Kind, *t) + "/issues/" + std::to_string(number) + "/comments";
  Json req = {{"body", text}};
  auto resp = call(ctx, "POST", url, req.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 299) return answerError(*resp);
  return {};
}

}  // namespace corvantis::forge
