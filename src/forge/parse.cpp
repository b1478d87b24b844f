// Decoding the host's answers. Every field is checked for its type before it is read: a body
// of any shape gives a result or an error, never an exception past this file.
#include <algorithm>
#include <initializer_list>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "forge/forge.h"

namespace corvantis::forge {

namespace {

using base::Json;

// Gives null both when obj is not an object and when the key is absent, so callers can chain
// lookups on JSON of any shape. The pointer points into obj and is good only while obj lives
// unchanged.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing key and a value of another type both come back as "", so callers treat a null
// description just like an absent one.
std::string text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A positive request number; 0 when absent or not a whole number.
int64_t number(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return 0;
  // This test comes first because is_number_integer is also true for unsigned values.
  // 9223372036854775808, one past INT64_MAX, gives 0 here instead of wrapping to a negative
  // number.
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    return n > 0 && n <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(n) : 0;
  }
  if (v->is_number_integer()) {
    auto n = v->get<int64_t>();
    return n > 0 ? n : 0;
  }
  return 0;
}

// The branch name of a "head"/"base" member: an object with "ref" (Gitea, GitHub).
std::string refOf(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? text(*v, "ref") : std::string();
}

// Only web addresses become links shown to the owner.
bool isWebURL(std::string_view url) {
  return (url.starts_with("https://") || url.starts_with("http://")) &&
         url.find_first_of(" \t\r\n\"<>") == std::string_view::npos;
}

// Number and web address are required; title and body may be empty. Since number() answers 0 for
// anything unusable, one check covers an absent, negative, fractional or quoted number.
base::Result<PullRequest> decodePull(Kind kind, const Json& obj) {
  PullRequest pr;
  if (kind == Kind::GitLab) {
    pr.number = number(obj, "iid");
    pr.url = text(obj, "web_url");
    pr.body = text(obj, "description");
  } else {
    pr.number = number(obj, "number");
    pr.url = text(obj, "html_url");
    pr.body = text(obj, "body");
  }
  pr.title = text(obj, "title");
  if (pr.number == 0) return base::Fail(base::Err("{}: нет номера запроса", ErrBadAnswer));
  if (!isWebURL(pr.url)) return base::Fail(base::Err("{}: нет адреса запроса", ErrBadAnswer));
  return pr;
}

bool isOpen(Kind kind, const Json& obj) {
  std::string state = text(obj, "state");
  if (state.empty()) return true;  // the list was asked for open ones only
  return kind == Kind::GitLab ? state == "opened" : state == "open";
}

base::Result<Json> parseJSON(std::string_view body) {
  // With exceptions off, broken or empty input yields a discarded value, which has to be checked
  // before any use.
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail(base::Err("{}: не JSON", ErrBadAnswer));
  return j;
}

}  // namespace

base::Result<PullRequest> ParsePull(Kind kind, std::string_view body) {
  auto j = parseJSON(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::Err("{}: ожидался объект", ErrBadAnswer));
  return decodePull(kind, *j);
}

base::Result<std::optional<PullRequest>> ParsePullList(Kind kind, std::string_view body, std::string_view head,
                                                       std::string_view into, size_t pageSize, bool* more) {
  if (more) *more = false;
  auto j = parseJSON(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_array()) return base::Fail(base::Err("{}: ожидался список", ErrBadAnswer));
  // Counts the raw items before any filtering: with pageSize 50, a page of 50 sets more even if no
  // item matches. A pageSize of 0 leaves it false.
  if (more) *more = pageSize > 0 && j->size() >= pageSize;
  for (const Json& item : *j) {
    if (!item.is_object() || !isOpen(kind, item)) continue;
    std::string h = kind == Kind::GitLab ? text(item, "source_branch") : refOf(item, "head");
    std::string b = kind == Kind::GitLab ? text(item, "target_branch") : refOf(item, "base");
    if (h != head || b != into) continue;
    auto pr = decodePull(kind, item);
    // A matching item that can't be decoded is an error, not nullopt: nullopt means no request is
    // open, and a caller acting on that could open a second one.
    if (!pr) return base::Fail(pr.error());
    return std::optional<PullRequest>(std::move(*pr));
  }
  return std::optional<PullRequest>();
}

base::Result<PullState> ParsePullState(Kind kind, std::string_view body) {
  auto j = parseJSON(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::Err("{}: ожидался объект", ErrBadAnswer));
  const std::string state = text(*j, "state");
  if (kind == Kind::GitLab) {
    // "locked" is a request in the middle of being merged: still open until it is.
    if (state == "opened" || state == "locked") return PullState::Open;
    if (state == "merged") return PullState::Merged;
    if (state == "closed") return PullState::Closed;
    return base::Fail(base::Err("{}: состояние {}", ErrBadAnswer, base::Quote(base::CutUTF8(state, 40))));
  }
  if (state == "open") return PullState::Open;
  if (state != "closed") {
    // A missing state lands here too, as an empty string. The host's text is cut and quoted before
    // it goes into the error.
    return base::Fail(base::Err("{}: состояние {}", ErrBadAnswer, base::Quote(base::CutUTF8(state, 40))));
  }
  // These hosts report a merged request as "closed", so the state alone can't tell the two apart.
  // Either sign is enough: merged being true, or merged_at holding a time.
  // {"state":"closed","merged":false,"merged_at":null} gives Closed.
  const Json* merged = member(*j, "merged");
  const Json* mergedAt = member(*j, "merged_at");
  const bool wasMerged = (merged && merged->is_boolean() && merged->get<bool>()) ||
                         (mergedAt && mergedAt->is_string() && !mergedAt->get<std::string>().empty());
  return wasMerged ? PullState::Merged : PullState::Closed;
}

base::Result<std::string> ParseUser(Kind kind, std::string_view body) {
  auto j = parseJSON(body);
  if (!j) return base::Fail(j.error());
  std::string login = text(*j, kind == Kind::GitLab ? "username" : "login");
  if (login.empty() && kind == Kind::Gitea) login = text(*j, "username");
  // An empty login must not get through: NewFeedback compares authors with the name it is given,
  // and with "" the account's own comments would count as new.
  if (login.empty()) return base::Fail(base::Err("{}: нет имени пользователя", ErrBadAnswer));
  return login;
}

namespace {

// A positive line number; 0 when absent.
int64_t lineOf(const Json& obj, std::initializer_list<std::string_view> keys) {
  // Keys are listed in order of preference and a null or zero falls through to the next:
  // {"new_line":null,"old_line":12} gives 12.
  for (auto key : keys) {
    if (int64_t n = number(obj, key); n > 0) return n;
  }
  return 0;
}

std::optional<Feedback> decodeFeedback(Kind kind, Feedback::Source source, const Json& item) {
  if (!item.is_object()) return std::nullopt;
  Feedback f;
  f.source = source;
  f.id = number(item, "id");
  // Ids are the marks NewFeedback compares, and Seen starts at 0, so an item without a usable id
  // could not count as new anyway.
  if (f.id == 0) return std::nullopt;
  f.text = std::string(base::TrimSpace(text(item, "body")));
  if (kind == Kind::GitLab) {
    const Json* author = member(item, "author");
    f.author = author ? text(*author, "username") : std::string();
    const Json* system = member(item, "system");
    // Notes the host writes itself ("approved this merge request", "added 1 commit") ask nothing.
    f.approval = system && system->is_boolean() && system->get<bool>();
    if (const Json* pos = member(item, "position"); pos && pos->is_object()) {
      f.path = text(*pos, "new_path");
      if (f.path.empty()) f.path = text(*pos, "old_path");
      f.line = lineOf(*pos, {"new_line", "old_line"});
    }
    // GitLab's notes come in one list, so the source passed in is overridden: a note with a file
    // path is a line comment, any other belongs to the conversation.
    f.source = f.path.empty() ? Feedback::Source::Comment : Feedback::Source::Line;
    return f;
  }
  const Json* user = member(item, "user");
  f.author = user ? text(*user, "login") : std::string();
  if (source == Feedback::Source::Review) {
    // Lowercased so that "APPROVED" and "approved" are treated alike.
    const std::string state = base::ToLower(text(item, "state"));
    // A review not yet submitted is its author's draft.
    if (state == "pending") return std::nullopt;
    f.approval = state == "approved";
  }
  if (source == Feedback::Source::Line) {
    f.path = text(item, "path");
    f.line = lineOf(item, {"line", "original_line", "position", "original_position"});
  }
  return f;
}

}  // namespace

base::Result<std::vector<Feedback>> ParseFeedback(Kind kind, Feedback::Source source, std::string_view body) {
  auto j = parseJSON(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_array()) return base::Fail(base::Err("{}: ожидался список", ErrBadAnswer));
  std::vector<Feedback> out;
  for (const Json& item : *j) {
    // Skipped items make the result shorter than the page, so its size does not tell whether the
    // page was full.
    if (auto f = decodeFeedback(kind, source, item)) out.push_back(std::move(*f));
  }
  return out;
}

std::vector<Feedback> NewFeedback(const std::vector<Feedback>& items, Seen& seen, std::string_view me) {
  // Items are compared with this copy, not with the moving marks, so their order does not matter.
  // With seen.comment at 10 and ids 12, 11, both are new and the mark ends at 12; against the live
  // mark, 11 would be lost.
  const Seen before = seen;
  std::vector<Feedback> out;
  for (const auto& f : items) {
    int64_t last = 0;
    // Every source needs a case that sets this, as it is dereferenced below.
    int64_t* moved = nullptr;
    switch (f.source) {
      case Feedback::Source::Review: last = before.review, moved = &seen.review; break;
      case Feedback::Source::Line: last = before.line, moved = &seen.line; break;
      case Feedback::Source::Comment: last = before.comment, moved = &seen.comment; break;
    }
    if (f.id <= last) continue;
    *moved = std::max(*moved, f.id);
    // Comes after the mark has moved, so approvals, empty texts and my own comments are passed
    // over once and not looked at again.
    if (f.approval || f.text.empty() || f.author == me) continue;
    out.push_back(f);
  }
  return out;
}

std::string ErrorMessage(std::string_view body) {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::string msg;
  if (j.is_object()) {
    // Gitea and GitHub: "message"; GitLab: "message" (text, list or object) or "error".
    const Json* m = member(j, "message");
    // Tried only when "message" is absent; a "message" that is null leaves the result empty.
    if (!m) m = member(j, "error");
    if (m && m->is_string()) {
      msg = m->get<std::string>();
    } else if (m && (m->is_array() || m->is_object())) {
      // An indent of -1 keeps the dump on one line, and the replace handler keeps dump from
      // throwing on invalid UTF-8.
      msg = m->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  for (char& c : msg) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
    // letters would turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  // Line breaks are spaces by now, so those at the ends are trimmed as well. The cut comes last so
  // that the limit holds for the final text.
  msg = base::ToValidUTF8(base::TrimSpace(msg));
  return std::string(base::CutUTF8(msg, 300));
}

}  // namespace corvantis::forge
