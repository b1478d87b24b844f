#pragma once
// What the agent server streams as it works: server-sent event frames ("data:" lines, a blank
// line ending each event, ":" comments as heartbeats) and the few event kinds a run acts on.
// Pure: nothing here fails, malformed input is skipped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/usage.h"
#include "opencode/client.h"

namespace corvantis::opencode {

// Splits a byte stream into events. Lines may end in "\n", "\r\n" or "\r", and a chunk may end
// anywhere. An event larger than maxEvent bytes is dropped whole (its bytes are not kept).
class SSEParser {
 public:
  static constexpr size_t kDefaultMaxEvent = 64u << 20;
  explicit SSEParser(size_t maxEvent = kDefaultMaxEvent) : max_(maxEvent) {}

  // Calls onEvent with the data of every event the chunk completes (its "data:" lines joined
  // with "\n"). Events without data lines, comments and other fields are not passed on.
  void Feed(std::string_view chunk, const std::function<void(std::string_view data)>& onEvent);

 private:
  void line(std::string_view l, const std::function<void(std::string_view)>& onEvent);

  size_t max_;
  std::string line_;      // the unfinished line
  std::string data_;      // data of the event being read
  bool hasData_ = false;
  bool tooBig_ = false;   // the event being read passed max_
  bool afterCR_ = false;  // the last byte was "\r": a "\n" right after it ends nothing more
};

// One event, with the members the runner reads. Unknown kinds keep only Type and Seq.
struct AgentEvent {
  std::string Type;               // "session.next.step.ended", "permission.v2.asked", ...
  std::optional<int64_t> Seq;     // durable.seq: the place in its session's stream
  std::string SessionID;          // data.sessionID
  std::string MessageID;          // data.assistantMessageID
  std::optional<ModelRef> Model;  // step.started
  std::string Finish;             // step.ended: "tool-calls" means another step follows
  std::optional<model::Usage> Usage;  // step.ended
  std::string Text;               // text.ended, reasoning.ended: the whole text
  std::string TextID;             // text.started, text.delta, text.ended: the part written
  std::string Delta;              // text.delta: what the part grew by
  std::string Tool;               // tool.called
  std::optional<std::string> Error;  // step.failed: the error's message (may be empty)
  std::string RequestID;          // permission.v2.asked, question.v2.asked: data.id

  bool EndsTurn() const;  // a step that ended for good, or failed
};

// The event in one frame's data; nothing when it is not a JSON object with a string "type".
// The payload is read from "data", or from "properties" where an older server puts it.
std::optional<AgentEvent> ParseAgentEvent(std::string_view data);

}  // namespace corvantis::opencode
