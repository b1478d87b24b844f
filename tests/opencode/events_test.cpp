// The event stream's framing and the event kinds a run reads.
#include "opencode/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvantis::opencode {
namespace {

// Feeds the chunks to one parser in order, so a line or event begun in one chunk goes on in the
// next. The callback gets a view, which is copied at once so that nothing depends on how long the
// parser keeps its buffer.
std::vector<std::string> parse(const std::vector<std::string>& chunks, size_t maxEvent = SSEParser::kDefaultMaxEvent) {
  SSEParser p(maxEvent);
  std::vector<std::string> out;
  for (const auto& c : chunks) p.Feed(c, [&](std::string_view d) { out.emplace_back(d); });
  return out;
}

TEST(SSEParser, Framing) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  // An event is released by the blank line after it, wherever the chunks are cut. LF, CR and CRLF
  // all end a line, but a CR at the end of one chunk and an LF at the start of the next are one
  // line end: counted as two, they would make a blank line and release the event too early.
  const std::vector<Case> cases = {
      {"one event", {"data: {\"a\":1}\n\n"}, {"{\"a\":1}"}},
      {"heartbeat comments are not events", {": heartbeat\n\n", "data: x\n\n", ": heartbeat\n\n"}, {"x"}},
      {"split anywhere", {"da", "ta: he", "llo\n", "\n", "data: w", "orld\n\n"}, {"hello", "world"}},
      {"CRLF split between CR and LF", {"data: a\r", "\n\r", "\ndata: b\r\n\r\n"}, {"a", "b"}},
      {"bare CR line ends", {"data: a\r\rdata: b\r\r"}, {"a", "b"}},
      {"lines of one event joined", {"data: a\ndata: b\n\n"}, {"a\nb"}},
      {"no space after the colon", {"data:x\n\n"}, {"x"}},
      {"other fields ignored", {"event: e\nid: 3\nretry: 5\ndata: x\n\n"}, {"x"}},
      {"no data, no event", {"event: e\n\n\n\n"}, {}},
      {"unfinished event held back", {"data: x\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.chunks), c.want);
  }
}

TEST(SSEParser, OversizedEventIsDroppedWhole) {
  // With a limit of 50 the single line of 100 is too big, and so are two lines of 30 in one event,
  // although each would fit alone.
  const std::string big(100, 'x');
  // Too big as one line, and too big across lines; the events around them pass.
  EXPECT_EQ(parse({"data: a\n\ndata: " + big + "\n\ndata: b\n\n"}, 50), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse({"data: a\n\n", "data: " + big.substr(0, 30) + "\n", "data: " + big.substr(0, 30) + "\n\n", "data: b\n\n"}, 50),
            (std::vector<std::string>{"a", "b"}));
  // The same line in pieces of 40: the size has to add up over chunks, and the parser has to go on
  // skipping until the blank line, so that no tail of the event is delivered.
  EXPECT_EQ(parse({"data: ", big.substr(0, 40), big.substr(0, 40), "\n\ndata: c\n\n"}, 50), (std::vector<std::string>{"c"}));
}

TEST(AgentEvent, Kinds) {
  auto ended = ParseAgentEvent(
      R"({"id":"evt_1","type":"session.next.step.ended","durable":{"aggregateID":"ses_1","seq":6,"version":2},)"
      R"("data":{"sessionID":"ses_1","assistantMessageID":"msg_2","finish":"stop","cost":0.5,)"
      R"("tokens":{"input":100,"output":20,"reasoning":3,"cache":{"read":4,"write":5}}}})");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Type, "session.next.step.ended");
  // The sequence number comes from durable, next to data and not inside it; the session, message
  // and usage come from data.
  EXPECT_EQ(ended->Seq, 6);
  EXPECT_EQ(ended->SessionID, "ses_1");
  EXPECT_EQ(ended->MessageID, "msg_2");
  ASSERT_TRUE(ended->Usage.has_value());
  EXPECT_EQ(*ended->Usage, (model::Usage{100, 20, 3, 4, 5, 0.5}));
  EXPECT_TRUE(ended->EndsTurn());

  auto tools = ParseAgentEvent(R"({"type":"session.next.step.ended","data":{"finish":"tool-calls"}})");
  ASSERT_TRUE(tools.has_value());
  // A step that stopped for tool calls is followed by another step, so the turn goes on. A stop or
  // a failed step ends it.
  EXPECT_FALSE(tools->EndsTurn());
  // Without a durable member the number is absent, not 0, so it cannot be mistaken for a real
  // position.
  EXPECT_FALSE(tools->Seq.has_value());

  auto failed = ParseAgentEvent(
      R"({"type":"session.next.step.failed","data":{"error":{"type":"unknown","message":"Provider request failed"}}})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->EndsTurn());
  EXPECT_EQ(failed->Error, "Provider request failed");

  auto started = ParseAgentEvent(
      R"({"type":"session.next.step.started","data":{"assistantMessageID":"msg_3","model":{"id":"m","providerID":"fake"}}})");
  ASSERT_TRUE(started.has_value() && started->Model.has_value());
  // The model id alone would not tell providers apart, so the text starts with the provider: m
  // from fake gives fake/m.
  EXPECT_EQ(started->Model->String(), "fake/m");
  EXPECT_FALSE(started->EndsTurn());

  // Server-wide requests; the older shape keeps the payload under "properties".
  auto perm = ParseAgentEvent(R"({"type":"permission.v2.asked","data":{"id":"per_1","sessionID":"ses_1","action":"bash"}})");
  ASSERT_TRUE(perm.has_value());
  EXPECT_EQ(perm->RequestID, "per_1");
  EXPECT_EQ(perm->SessionID, "ses_1");
  auto question = ParseAgentEvent(R"({"type":"question.v2.asked","properties":{"id":"que_1","sessionID":"ses_2"}})");
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(question->RequestID, "que_1");
  EXPECT_EQ(question->SessionID, "ses_2");
  // An id on any other kind is not a request.
  auto other = ParseAgentEvent(R"({"type":"session.next.text.ended","data":{"id":"x","text":"hi"}})");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->RequestID, "");
  EXPECT_EQ(other->Text, "hi");
  auto delta = ParseAgentEvent(R"({"type":"session.next.text.delta","data":{"textID":"t1","delta":"Привет, "}})");
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta->TextID, "t1");
  EXPECT_EQ(delta->Delta, "Привет, ");
}

TEST(AgentEvent, MalformedFramesAreSkipped) {
  // Valid JSON is not enough: the frame has to be an object whose type is a string, which rules
  // out a list, null, a bare string and a numeric type.
  for (const char* data : {"", "not json", "[]", "{}", R"({"type":5})", "null", R"("text")"}) {
    SCOPED_TRACE(data);
    EXPECT_FALSE(ParseAgentEvent(data).has_value());
  }
  // Odd members are read as absent, never as a failure.
  auto odd = ParseAgentEvent(R"({"type":"session.next.step.ended","durable":{"seq":"7"},"data":{"finish":1,"tokens":"x","cost":-3}})");
  // The type can be read, so the event stands. The sequence number is a string and the finish a
  // number, so both count as absent.
  ASSERT_TRUE(odd.has_value());
  EXPECT_FALSE(odd->Seq.has_value());
  EXPECT_EQ(odd->Finish, "");
  // The tokens and cost members exist, so a Usage is made, but a string and a negative cost give
  // no figures and it stays empty.
  ASSERT_TRUE(odd->Usage.has_value());
  EXPECT_TRUE(odd->Usage->Empty());
}

}  // namespace
}  // namespace corvantis::opencode
