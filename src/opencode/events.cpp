/*
 * Turns the bytes of an event stream into AgentEvent values in two independent steps. SSEParser
 * cuts chunks into lines, gathers the data fields and hands them on at a blank line, keeping
 * unfinished state between calls to Feed. ParseAgentEvent reads one such text as JSON, with member
 * and text turning missing, null or mistyped values into nothing or an empty string.
 */
#include "opencode/events.h"

#include <cmath>

#include "base/json.h"

namespace corvantis::opencode {

using base::Json;

void SSEParser::Feed(std::string_view chunk, const std::function<void(std::string_view)>& onEvent) {
  size_t i = 0;
  while (i < chunk.size()) {
    // Chunks "data: a\r" and "\ndata: b\n\n" give one event, "a\nb"; without this skip the leading
    // "\n" would count as a blank line and end the event after "a".
    if (afterCR_ && chunk[i] == '\n') {
      afterCR_ = false;
      ++i;
      continue;
    }
    afterCR_ = false;
    size_t end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      // Half a line: kept unless the event is already too big to pass on.
      if (!tooBig_) {
        line_.append(chunk.substr(i));
        // Counts the unfinished line too, so a line that never ends cannot grow without bound.
        if (line_.size() + data_.size() > max_) {
          tooBig_ = true;
          line_.clear();
        }
      }
      return;
    }
    std::string_view piece = chunk.substr(i, end - i);
    afterCR_ = chunk[end] == '\r';
    i = end + 1;
    if (line_.empty()) {
      line(piece, onEvent);
    } else {
      line_.append(piece);
      std::string whole;
      whole.swap(line_);
      line(whole, onEvent);
    }
  }
}

void SSEParser::line(std::string_view l, const std::function<void(std::string_view)>& onEvent) {
  if (l.empty()) {
    // The view given to onEvent points into data_, which is cleared right after the call, so the
    // callback must copy what it keeps.
    if (hasData_ && !tooBig_) onEvent(data_);
    data_.clear();
    hasData_ = false;
    tooBig_ = false;
    return;
  }
  if (tooBig_ || l.front() == ':') return;
  size_t colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  if (field != "data") return;
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // The extra byte stands for the joining newline and is counted for the first line too: with max_
  // 5, "data: abcd" fits and "data: abcde" does not.
  if (data_.size() + value.size() + 1 > max_) {
    tooBig_ = true;
    data_.clear();
    return;
  }
  if (hasData_) data_ += '\n';
  data_.append(value);
  hasData_ = true;
}

bool AgentEvent::EndsTurn() const {
  if (Type == "session.next.step.failed") return true;
  return Type == "session.next.step.ended" && Finish != "tool-calls";
}

namespace {

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* v = base::FindCI(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

std::string text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::optional<AgentEvent> ParseAgentEvent(std::string_view data) {
  Json doc = Json::parse(data, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const Json* type = member(doc, "type");
  if (!type || !type->is_string()) return std::nullopt;
  AgentEvent ev;
  ev.Type = type->get<std::string>();
  if (const Json* durable = member(doc, "durable")) {
    const Json* seq = member(*durable, "seq");
    if (seq && seq->is_number_integer()) ev.Seq = seq->get<int64_t>();
    if (seq && seq->is_number_unsigned()) {
      uint64_t u = seq->get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) ev.Seq = static_cast<int64_t>(u);
    }
  }
  const Json* payload = member(doc, "data");
  if (!payload || !payload->is_object()) payload = member(doc, "properties");
  if (!payload || !payload->is_object()) return ev;
  const Json& d = *payload;
  ev.SessionID = text(d, "sessionID");
  ev.MessageID = text(d, "assistantMessageID");
  if (const Json* m = member(d, "model"); m && m->is_object()) {
    ev.Model = ModelRef{text(*m, "providerID"), text(*m, "id"), text(*m, "variant")};
  }
  ev.Finish = text(d, "finish");
  if (ev.Type == "session.next.step.ended") ev.Usage = UsageOf(d);
  ev.Text = text(d, "text");
  ev.TextID = text(d, "textID");
  ev.Delta = text(d, "delta");
  ev.Tool = text(d, "tool");
  // Error is set even when no message is found, so that its presence marks the failure.
  if (ev.Type == "session.next.step.failed") {
    const Json* e = member(d, "error");
    ev.Error = !e ? std::string() : e->is_string() ? e->get<std::string>() : text(*e, "message");
  }
  // Other payloads may carry an "id" too; leaving RequestID empty for them keeps AskRejecter from
  // answering events that ask nothing.
  if (ev.Type == "permission.v2.asked" || ev.Type == "question.v2.asked") ev.RequestID = text(d, "id");
  return ev;
}

}  // namespace corvantis::opencode
