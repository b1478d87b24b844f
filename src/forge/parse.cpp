// Decoding the host's answers. Every field is checked for its type before it is read: a body
// of any shape gives a result or an error, never an exception past this file.
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "forge/forge.h"

namespace corvantis::forge {

namespace {

using base::Json;

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A positive request number; 0 when absent or not a whole number.
int64_t number(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return 0;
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
  if (more) *more = pageSize > 0 && j->size() >= pageSize;
  for (const Json& item : *j) {
    if (!item.is_object() || !isOpen(kind, item)) continue;
    std::string h = kind == Kind::GitLab ? text(item, "source_branch") : refOf(item, "head");
    std::string b = kind == Kind::GitLab ? text(item, "target_branch") : refOf(item, "base");
    if (h != head || b != into) continue;
    auto pr = decodePull(kind, item);
    if (!pr) return base::Fail(pr.error());
    return std::optional<PullRequest>(std::move(*pr));
  }
  return std::optional<PullRequest>();
}

std::string ErrorMessage(std::string_view body) {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::string msg;
  if (j.is_object()) {
    // Gitea and GitHub: "message"; GitLab: "message" (text, list or object) or "error".
    const Json* m = member(j, "message");
    if (!m) m = member(j, "error");
    if (m && m->is_string()) {
      msg = m->get<std::string>();
    } else if (m && (m->is_array() || m->is_object())) {
      msg = m->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  for (char& c : msg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  msg = base::ToValidUTF8(base::TrimSpace(msg));
  return std::string(base::CutUTF8(msg, 300));
}

}  // namespace corvantis::forge
