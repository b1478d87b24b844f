// Registry side of the updater: requests, the version list and the check.
#include "update/updater.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "base/text.h"
#include "base/json.h"
#include "update/internal.h"

namespace corvantis::update {

namespace {

// A version list this large is not what we asked for.
constexpr std::uint64_t kMaxListBytes = 64ull << 20;

// The defaults matter: a null entry, or one without an id or a version, stays in the list as ID 0
// or an empty Ver, and ResolveLatest passes over an empty Ver because it lacks the "commit-"
// prefix.
struct pkgVersion {
  int64_t ID = 0;
  std::string Ver;
};

// Parsing runs with exceptions off, so malformed text comes back as a discarded value and not as a
// throw. A body of null counts as an empty list, but one entry of the wrong shape fails the whole
// list.
base::Result<std::vector<pkgVersion>> decodeVersions(const std::string& body) {
  auto j = base::Json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Error::New("invalid JSON"));
  if (j.is_null()) return std::vector<pkgVersion>{};
  if (!j.is_array()) return base::Fail(base::Error::New("want a JSON array, got " + std::string(j.type_name())));
  std::vector<pkgVersion> out;
  for (const auto& el : j) {
    if (el.is_null()) {
      out.push_back({});
      continue;
    }
    if (!el.is_object()) return base::Fail(base::Error::New("want an object, got " + std::string(el.type_name())));
    pkgVersion v;
    if (const auto* id = base::FindCI(el, "id"); id && !id->is_null()) {
      // Strict on purpose of ordering: 7 is accepted, while 7.0 and "7" are errors, since
      // ResolveLatest sorts by this number.
      if (!id->is_number_integer()) return base::Fail(base::Error::New("\"id\": want an integer"));
      v.ID = id->get<int64_t>();
    }
    if (const auto* ver = base::FindCI(el, "version"); ver && !ver->is_null()) {
      if (!ver->is_string()) return base::Fail(base::Error::New("\"version\": want a string"));
      v.Ver = ver->get<std::string>();
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// Whole mebibytes are shown as MiB and the rest as KiB, rounded down: 512 << 20 gives "512 MiB",
// 64 << 10 gives "64 KiB".
base::Error limitError(std::uint64_t limit) {
  std::string size = limit % (1ull << 20) == 0 ? base::Format("{} MiB", limit >> 20)
                                                : base::Format("{} KiB", limit >> 10);
  return base::Error::New("download stopped at the size limit of " + size);
}

// The text is built first because op is moved into the payload afterwards. The cause goes both
// into Err and into the list of causes, which keeps it reachable through the returned error.
base::Error NewError(ErrCode code, std::string op, base::Error cause) {
  std::string msg = code + ": " + op;
  if (cause) msg += ": " + cause.Message();
  auto payload = std::make_shared<Error>();
  payload->Code = code;
  payload->Op = std::move(op);
  payload->Err = cause;
  std::vector<base::Error> causes;
  if (cause) causes.push_back(cause);
  return base::Error::WithPayload(std::move(msg), std::move(payload), std::move(causes));
}

// The outermost code wins: when Check wraps a failed GET, this gives ErrCheckFailed and not the
// ErrDownloadFailed beneath it.
ErrCode CodeOf(const base::Error& err) {
  const auto* e = base::As<Error>(err);
  return e ? e->Code : ErrCode();
}

std::string versionsURL(const UpdaterOptions& opts) {
  std::string base = opts.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v1/packages/" + base::EscapeURLPart(opts.Owner) + "/generic/" + base::EscapeURLPart(opts.Package);
}

// Files live under "/api/packages", the list under "/api/v1/packages". Each part is escaped before
// joining, so the slashes written here stay separators.
std::string fileURL(const UpdaterOptions& opts, std::string_view version, std::string_view file) {
  std::string base = opts.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/packages/" + base::EscapeURLPart(opts.Owner) + "/generic/" + base::EscapeURLPart(opts.Package) + "/" +
         base::EscapeURLPart(version) + "/" + base::EscapeURLPart(file);
}

// The client is made on first use and then shared by all requests. The lock covers only this
// lookup, so requests do not wait for one another here.
std::shared_ptr<base::HttpClient> Updater::httpClient() {
  std::lock_guard lk(clientMu_);
  if (!client_) client_ = std::make_shared<base::HttpClient>(std::chrono::seconds(30));
  return client_;
}

base::HttpRequest Updater::request(std::string method, std::string url) const {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!opts_.Token.empty()) req.headers.emplace_back("Authorization", "token " + opts_.Token);
  return req;
}

// Collects the body in memory up to limit bytes. The size is tested before a chunk is appended, so
// body never grows past limit, and a body of exactly limit bytes is accepted.
base::Result<std::string> Updater::httpGet(const base::ContextPtr& ctx, const std::string& url,
                                           std::uint64_t limit) {
  auto req = request("GET", url);
  std::string body;
  bool tooLarge = false;
  req.bodySink = [&](long status, std::string_view chunk) {
    if (status != 200) return true;  // an error page is dropped, only its status matters
    if (body.size() + chunk.size() > limit) {
      tooLarge = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto resp = httpClient()->Do(ctx, req);
  // This test must come before the one on resp: refusing a chunk makes the request itself fail,
  // and that error would hide the size limit as the cause.
  if (tooLarge) return base::Fail(NewError(ErrDownloadFailed, "GET " + url, limitError(limit)));
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    return base::Fail(NewError(ErrDownloadFailed, "GET " + url, base::Err("HTTP {}", resp->status)));
  }
  return body;
}

// A HEAD request spares the transfer of the build. 405 and 501 say that the server does not offer
// HEAD, not that the file is absent, so a ranged GET asks again. Other statuses, such as 404, mean
// absent.
base::Result<bool> Updater::fileExists(const base::ContextPtr& ctx, const std::string& url) {
  auto resp = httpClient()->Do(ctx, request("HEAD", url));
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 200 || resp->status == 206) return true;
  if (resp->status == 405 || resp->status == 501) return fileExistsByRange(ctx, url);
  return false;
}

base::Result<bool> Updater::fileExistsByRange(const base::ContextPtr& ctx, const std::string& url) {
  auto req = request("GET", url);
  req.headers.emplace_back("Range", "bytes=0-0");
  // The body is left unread: a server that ignores the range must not stream a whole build.
  long seen = 0;
  // The status is saved before the body is refused, because the refusal turns the answer into an
  // error without a response to read it from. An answer that ends without a refusal is judged by
  // its own status.
  req.bodySink = [&seen](long status, std::string_view) {
    seen = status;
    return false;
  };
  auto resp = httpClient()->Do(ctx, req);
  long status = 0;
  if (resp) status = resp->status;
  else if (base::Is(resp.error(), base::ErrHTTPBodyRefused)) status = seen;
  else return base::Fail(resp.error());
  return status == 200 || status == 206;
}

base::Result<std::string> Updater::ResolveLatest(const base::ContextPtr& ctx) {
  const std::string url = versionsURL(opts_);
  auto body = httpGet(ctx, url, kMaxListBytes);
  if (!body) return base::Fail(body.error());
  auto list = decodeVersions(*body);
  if (!list) return base::Fail(NewError(ErrCheckFailed, "list " + url, list.error()));
  // Highest ID first, with equal IDs left in the registry's order. For IDs 5, 9 and 7 the files
  // are looked for in the order 9, 7, 5; if 9 lacks this platform's file and 7 has it, 7 is
  // returned and 5 is never asked about.
  std::stable_sort(list->begin(), list->end(), [](const pkgVersion& a, const pkgVersion& b) { return a.ID > b.ID; });
  const std::string file = Filename(RunningOS(), RunningArch());
  for (const auto& v : *list) {
    if (!v.Ver.starts_with("commit-")) continue;
    const std::string at = fileURL(opts_, v.Ver, file);
    auto found = fileExists(ctx, at);
    // A check that broke off says nothing about the file: it is a failed check.
    if (!found) return base::Fail(NewError(ErrCheckFailed, "check " + at, found.error()));
    if (*found) return v.Ver;
  }
  // No match is a success with an empty string here; Check turns it into an error.
  return std::string();
}

Result Updater::Check(const base::ContextPtr& ctx) {
  if (ctx->Done()) return Result{false, "", NewError(ErrCheckFailed, "check", ctx->Err())};
  auto latest = ResolveLatest(ctx);
  if (!latest) return Result{false, "", NewError(ErrCheckFailed, "check", latest.error())};
  if (latest->empty()) {
    return Result{false, "",
                  NewError(ErrCheckFailed, "check", base::Error::New("no applicable commit-* version found"))};
  }
  // Versions are compared for equality, not for age: any current version other than the latest
  // counts as an update. An empty CurrentVersion never does, though Version is still filled in.
  return Result{!opts_.CurrentVersion.empty() && opts_.CurrentVersion != *latest, *latest, {}};
}

// Returns the whole text of the ".sha256" file without its outer whitespace, such as a final
// newline. A missing file is an error, not an empty sum.
base::Result<std::string> Updater::versionSum256(const base::ContextPtr& ctx, const std::string& version) {
  auto body = httpGet(ctx, fileURL(opts_, version, Filename(RunningOS(), RunningArch()) + ".sha256"), kMaxSmallFileBytes);
  if (!body) return base::Fail(body.error());
  return std::string(base::TrimSpace(*body));
}

}  // namespace corvantis::update
