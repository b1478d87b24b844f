// Answers of a git host's pull request API: any body decodes, for every host kind, to a request
// with a number and a web address, to "none" or to an error, never to a fault; the explanation
// taken from an error answer is one short line of valid text. Reviews, comments, notes, the
// account and a request's state decode or fail the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "check.h"
#include "forge/forge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvantis::forge;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (Kind kind : {Kind::Gitea, Kind::GitLab, Kind::GitHub}) {
    if (auto pr = ParsePull(kind, body)) {
      FUZZ_CHECK(pr->number > 0);
      FUZZ_CHECK(pr->url.starts_with("http://") || pr->url.starts_with("https://"));
      FUZZ_CHECK(pr->url.find('\n') == std::string::npos);
    } else {
      FUZZ_CHECK(!pr.error().Message().empty());
    }
    if (auto st = ParsePullState(kind, body); !st) FUZZ_CHECK(!st.error().Message().empty());
    if (auto me = ParseUser(kind, body)) FUZZ_CHECK(!me->empty());
    Seen seen;
    for (auto source : {Feedback::Source::Review, Feedback::Source::Line, Feedback::Source::Comment}) {
      auto items = ParseFeedback(kind, source, body);
      if (!items) continue;
      for (const auto& f : *items) FUZZ_CHECK(f.id > 0 && f.line >= 0);
      // Whatever counts is newer than what was seen before, and seeing it again counts nothing.
      const Seen before = seen;
      for (const auto& f : NewFeedback(*items, seen, "me")) {
        FUZZ_CHECK(!f.text.empty() && !f.approval && f.author != "me");
        FUZZ_CHECK(f.id > (f.source == Feedback::Source::Review ? before.review
                           : f.source == Feedback::Source::Line ? before.line
                                                                : before.comment));
      }
      FUZZ_CHECK(NewFeedback(*items, seen, "me").empty());
    }
    bool more = false;
    if (auto found = ParsePullList(kind, body, "feat/x", "main", 2, &more); found && *found) {
      FUZZ_CHECK((*found)->number > 0);
    }
  }
  std::string msg = ErrorMessage(body);
  FUZZ_CHECK(msg.size() <= 300);
  FUZZ_CHECK(msg.find('\n') == std::string::npos);
  FUZZ_CHECK(corvantis::base::ToValidUTF8(msg) == msg);
  return 0;
}
