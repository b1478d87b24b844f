#pragma once
// Pure interpretation of agent output: which messages answer a prompt, how far the agent got,
// its answer text, a readable transcript, and a verdict or JSON object inside free-form text.
// None of these fail: malformed input gives an empty or unchanged result.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "opencode/client.h"

namespace corvantis::opencode {

// Answer messages of a prompt: assistant messages created at or after threshold (Unix ms).
// The newest of them (first listed on a tie), or nullptr.
const V2Message* newestAssistant(const std::vector<V2Message>& msgs, int64_t threshold);

// Over the answer messages: the number of parts of any type, and the byte length of all
// "text" and "reasoning" texts. Any change of either means the agent is moving.
std::pair<int64_t, int64_t> progressOf(const std::vector<V2Message>& msgs, int64_t threshold);

// What the answer messages of one run spent, poll after poll. A message is counted once, with
// the latest figures it showed (a step at work may report and then report again), and stays
// counted after it has fallen out of the message window a poll reads.
class UsageTally {
 public:
  // Takes in the figures of the answer messages in msgs; true when the total changed.
  bool Observe(const std::vector<V2Message>& msgs, int64_t threshold);
  model::Usage Total() const;

 private:
  std::map<std::string, model::Usage> byMessage_;
};

// Non-empty "text" parts of the answer messages, oldest message first (msgs is newest first).
std::vector<std::string> assistantText(const std::vector<V2Message>& msgs, int64_t threshold);

// assistantText, or when that is empty the "reasoning" texts with the flag set.
std::pair<std::vector<std::string>, bool> assistantVerdict(const std::vector<V2Message>& msgs, int64_t threshold);

// The session oldest first as labelled blocks; it begins with a newline.
std::string renderTranscript(const std::vector<V2Message>& msgs);

// The last non-empty {"type":"text","part":{"text":…}} text of a JSON event stream, trimmed;
// otherwise the whole text trimmed.
std::string ExtractVerdict(std::string_view text);

// The first fenced block that holds exactly one JSON object, else the span from the first "{"
// to the last "}" when that is an object; nothing when neither is.
std::optional<base::Json> ExtractJSON(std::string_view text);

// The string values under the first "key" of a JSON object still being written: the key's
// string, or the strings of its array, the last one possibly unfinished (escapes decoded, an
// escape cut off at the end left out). Empty when the key or its value has not begun.
std::vector<std::string> PartialStrings(std::string_view text, std::string_view key);

// The first fenced block's content trimmed, or the whole text trimmed.
std::string stripFence(std::string_view text);

}  // namespace corvantis::opencode
