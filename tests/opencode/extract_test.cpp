/*
 * Checks how a run's outcome is read from the agent's messages and from its text. The message
 * helpers take a list that is newest first, most of them with a creation time before which
 * messages are ignored; answer texts and the transcript come out oldest first. UsageTally alone
 * keeps state between calls, because a poll sees just part of a session. The text helpers then
 * find a verdict, a JSON object or an unfinished string in what the agent wrote.
 */
#include "opencode/extract.h"

#include <gtest/gtest.h>

namespace corvantis::opencode {
namespace {

// An empty created time stands for a message whose time was not reported. Finish, error and
// completion time stay unset, so the answer counts as unfinished until a test sets one of them.
V2Message Assistant(std::optional<int64_t> created, std::vector<v2Part> parts, std::string id = "") {
  V2Message m;
  m.ID = std::move(id);
  m.Type = "assistant";
  m.Time.Created = created;
  m.Content = std::move(parts);
  return m;
}

// The same shape under another type, which shows whether a helper looks at the type and not just
// at the time or the content.
V2Message OfType(std::string type, int64_t created, std::vector<v2Part> parts = {}) {
  V2Message m = Assistant(created, std::move(parts));
  m.Type = std::move(type);
  return m;
}

TEST(Messages, Finished) {
  V2Message m = Assistant(1, {});
  EXPECT_FALSE(m.Finished());
  // A completion time of 0 counts as no completion time.
  m.Time.Completed = 0;
  EXPECT_FALSE(m.Finished());
  m.Time.Completed = 5;
  EXPECT_TRUE(m.Finished());

  V2Message withFinish = Assistant(1, {});
  withFinish.Finish = "tool-calls";
  EXPECT_TRUE(withFinish.Finished());

  V2Message withError = Assistant(1, {});
  // The error alone finishes the message, even with an empty text; otherwise a failed answer would
  // look as if it were still being written.
  withError.Error = v2Error{"unknown", ""};
  EXPECT_TRUE(withError.Finished());
}

TEST(Messages, NewestAssistantHonoursThresholdAndTies) {
  // Newest first, as the server lists them.
  std::vector<V2Message> msgs = {
      OfType("user", 500),
      Assistant(std::nullopt, {}, "no-time"),
      Assistant(300, {}, "tie-first"),
      Assistant(300, {}, "tie-second"),
      Assistant(200, {}, "older"),
      Assistant(50, {}, "before-threshold"),
  };
  // The user message is later but is no answer, and the one without a time is passed over. Of the
  // two answers at 300 the first in the list wins, being the newer one in the server's order.
  const V2Message* m = newestAssistant(msgs, 100);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ID, "tie-first");
  EXPECT_EQ(newestAssistant(msgs, 301), nullptr);
  // The threshold is inclusive: an answer created at 300 passes 300 and fails 301.
  EXPECT_EQ(newestAssistant(msgs, 300)->ID, "tie-first");
  EXPECT_EQ(newestAssistant({}, 0), nullptr);
}

TEST(Messages, ProgressCountsAnswerPartsAndTextBytes) {
  std::vector<V2Message> msgs = {
      Assistant(20, {{"text", "héllo"}, {"tool", ""}, {"reasoning", "abc"}}),
      Assistant(10, {{"text", "zz"}}),
      Assistant(5, {{"text", "ignored: before the threshold"}}),
      OfType("user", 30, {{"text", "ignored: not an answer"}}),
  };
  // Parts are 3 + 1 = 4, with the tool part counted although it has no text. Sizes are in bytes:
  // héllo is 6 because é takes two, the reasoning abc adds 3 and zz adds 2, which makes 11. The
  // answer created at exactly 10 is included.
  EXPECT_EQ(progressOf(msgs, 10), (std::pair<int64_t, int64_t>{4, 6 + 3 + 2}));
  EXPECT_EQ(progressOf({}, 0), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(Messages, AnswerTextsOldestFirst) {
  std::vector<V2Message> msgs = {
      Assistant(30, {{"text", "third"}, {"text", ""}, {"reasoning", "thinking"}, {"text", "fourth"}}),
      Assistant(20, {{"tool", ""}}),
      Assistant(10, {{"text", "first"}, {"text", "second"}}),
      Assistant(1, {{"text", "stale"}}),
  };
  // Messages are turned round, but the parts within one keep their order. Tool parts, reasoning
  // and empty texts give nothing, and the answer at 1 lies before the threshold.
  EXPECT_EQ(assistantText(msgs, 10), (std::vector<std::string>{"first", "second", "third", "fourth"}));

  auto [texts, fromReasoning] = assistantVerdict(msgs, 10);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_FALSE(fromReasoning);
}

TEST(Messages, VerdictFallsBackToReasoning) {
  std::vector<V2Message> reasoningOnly = {
      Assistant(20, {{"reasoning", "b"}, {"text", ""}}),
      Assistant(10, {{"reasoning", "a"}}),
  };
  // An empty text part does not count as an answer, so the reasoning is used, again oldest first,
  // and the flag says where the texts came from.
  auto [texts, fromReasoning] = assistantVerdict(reasoningOnly, 0);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fromReasoning);

  // With neither text nor reasoning the flag stays false: it means that reasoning was returned,
  // not merely that text was missing.
  auto [none, flag] = assistantVerdict({Assistant(10, {{"tool", ""}})}, 0);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(flag);
}

V2Message Spent(std::string id, int64_t created, model::Usage u) {
  V2Message m = Assistant(created, {}, std::move(id));
  m.Usage = u;
  return m;
}

// Each answer message counts once with its latest figures, also after it has left the window a
// poll reads; messages before the prompt, of other types or without figures count nothing.
TEST(Messages, UsageTallyCountsEachMessageOnceWithItsLatestFigures) {
  // The costs are sums of powers of two, so they add up without rounding and can be compared
  // exactly.
  const model::Usage a{100, 20, 5, 0, 0, 0.25};
  const model::Usage b{50, 10, 0, 400, 30, 0.5};
  UsageTally t;
  V2Message before = Spent("old", 5, {999, 999, 0, 0, 0, 9});
  V2Message user = Spent("u", 12, {1, 1, 0, 0, 0, 1});
  user.Type = "user";
  V2Message working = Assistant(11, {}, "w");  // no figures yet

  // Observe returns whether the total changed. Only m1 counts here: the others are too early, of
  // another type or without figures.
  EXPECT_TRUE(t.Observe({Spent("m1", 10, a), before, user, working}, 10));
  EXPECT_EQ(t.Total(), a);
  // The same poll again changes nothing.
  EXPECT_FALSE(t.Observe({Spent("m1", 10, a), before}, 10));
  // m1 streams on: its newer figures replace the older ones.
  const model::Usage a2{100, 60, 9, 0, 0, 0.75};
  // Both things happen in one poll: m2 is added, and m1 is replaced, not added a second time.
  EXPECT_TRUE(t.Observe({Spent("m2", 11, b), Spent("m1", 10, a2)}, 10));
  EXPECT_EQ(t.Total(), a2 + b);
  // m1 no longer in the window: still counted.
  EXPECT_FALSE(t.Observe({Spent("m2", 11, b)}, 10));
  // Input is 100 + 50, output 60 + 10, reasoning 9 + 0 and cost 0.75 + 0.5. The printed output of
  // 79 is 70 plus the 9 reasoning tokens.
  EXPECT_EQ(t.Total(), (model::Usage{150, 70, 9, 400, 30, 1.25}));
  EXPECT_EQ(model::FormatUsage(t.Total()), "$1.25 · токены: 150 вход, 79 выход, из кэша 400");
}

TEST(Messages, RenderTranscript) {
  V2Message answer = Assistant(10, {{"text", "hi"}});
  answer.Model = ModelRef{"p", "m", ""};
  answer.Finish = "length";
  // The finish reason is printed because length is out of the ordinary; stop, tested next, is left
  // out. An empty variant adds no slash.
  EXPECT_EQ(renderTranscript({answer}), "\n== Ассистент (p/m) finish=length ==\nhi\n");

  answer.Finish = "stop";
  answer.Model->Variant = "v";
  EXPECT_EQ(renderTranscript({answer}), "\n== Ассистент (p/m/v) ==\nhi\n");

  // Newest first in, oldest first out; texts ending in a newline get no second one.
  std::vector<V2Message> session = {
      OfType("model-switched", 4),
      OfType("tool", 3, {{"text", "out\n"}, {"text", ""}}),
      OfType("system", 2),
      OfType("user", 1, {{"text", "do it"}}),
  };
  // A type without a heading of its own is printed under its raw name, and a message without text
  // still gets its heading. The empty second part of the tool message adds no line.
  EXPECT_EQ(renderTranscript(session),
            "\n== Пользователь ==\ndo it\n"
            "\n== Система ==\n"
            "\n== Инструмент ==\nout\n"
            "\n== model-switched ==\n");
  EXPECT_EQ(renderTranscript({}), "");

  // The real server keeps a user's prompt at the top level of the message.
  V2Message prompt = OfType("user", 5);
  prompt.Text = "Сделай экспорт";
  EXPECT_EQ(renderTranscript({answer, prompt}), "\n== Пользователь ==\nСделай экспорт\n\n== Ассистент (p/m/v) ==\nhi\n");
}

TEST(Answers, ExtractVerdict) {
  struct Case {
    std::string in, want;
  };
  // The input is read line by line. The last text event with a non-empty text wins, trimmed, so
  // "second" is not replaced by the empty event after it, and lines that do not parse are skipped.
  // Without a text event the whole input is the verdict, trimmed.
  const Case cases[] = {
      {"", ""},
      {"  \n plain verdict \n", "plain verdict"},
      {"{\"type\":\"step\",\"part\":{\"text\":\"x\"}}\n"
       "{\"type\":\"text\",\"part\":{\"text\":\" first \"}}\n"
       "not json\n"
       "  {\"type\":\"text\",\"part\":{\"text\":\"  second  \"}}\n"
       "{\"type\":\"text\",\"part\":{\"text\":\"\"}}\n"
       "{\"type\":\"text\",\"part\":{broken",
       "second"},
      // JSON lines without a text event: the whole input
      {"{\"type\":\"step\"}\n{\"a\":1}", "{\"type\":\"step\"}\n{\"a\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractVerdict(c.in), c.want) << c.in;
}

TEST(Answers, ExtractJSON) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // compact dump of the object
  };
  // An object is found in a fenced block or in the span from the first opening brace to the last
  // closing one. A block that is broken or holds a list does not end the search, as a later block
  // or the span may still give an object. A null parses but is no object, so it counts as nothing
  // found.
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"before ```json\n{broken\n``` then ```\n{\"ok\": true}\n``` after", R"({"ok":true})"},
      {"```json{\"tight\":1}```", R"({"tight":1})"},
      {"Вот ответ: {\"a\": {\"b\": [1, 2]}} — готово", R"({"a":{"b":[1,2]}})"},
      {"```json\n[1, 2]\n``` and {\"x\": 1}", R"({"x":1})"},
      {"null", std::nullopt},
      {"```\nnull\n```", std::nullopt},
      {"{\"a\":1} and {\"b\":2}", std::nullopt},  // first "{" to last "}" is not one object
      {"no object here", std::nullopt},
      {"} backwards {", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ExtractJSON(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->dump(), *c.want) << c.in;
  }
}

TEST(Answers, StripFence) {
  struct Case {
    std::string in, want;
  };
  // The first closed fence wins and its language tag is dropped. A fence that is never closed is
  // ordinary text, so nothing is cut off.
  const Case cases[] = {
      {"  just text \n", "just text"},
      {"intro\n```json\n  {\"v\": 1}  \n```\nmore ```second```", "{\"v\": 1}"},
      {"```\ncode\n```", "code"},
      {"unclosed ``` fence", "unclosed ``` fence"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripFence(c.in), c.want) << c.in;
}

// An answer read while it is being written: what is there of a key's text, never a piece of an
// escape.
TEST(Answers, PartialStrings) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    const char* key;
    V want;
  };
  const Case cases[] = {
      {R"({"phase": "collecting", "chat_reply": "Уточню)", "chat_reply", {"Уточню"}},
      {R"({"chat_reply":"a\"b\\c\nd\u0416"})", "chat_reply", {"a\"b\\c\nd\xD0\x96"}},
      {R"({"chat_reply": "ab\)", "chat_reply", {"ab"}},
      {R"({"chat_reply": "ab\u04)", "chat_reply", {"ab"}},
      {R"({"chat_reply": "\ud83d\ude00!)", "chat_reply", {"\xF0\x9F\x98\x80!"}},
      {R"({"chat_reply": "\ud83d)", "chat_reply", {""}},
      {R"({"chat_reply": "\ude00)", "chat_reply", {"\xEF\xBF\xBD"}},
      {R"({"questions": ["Какой репозиторий?", "Кто )", "questions", {"Какой репозиторий?", "Кто "}},
      {R"({"questions": [ "a" , "b" ], "x": "c")", "questions", {"a", "b"}},
      {R"({"questions": [)", "questions", {}},
      {R"({"chat_reply": )", "chat_reply", {}},
      {R"({"chat_reply": null})", "chat_reply", {}},
      {R"({"phase": "ready"})", "chat_reply", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PartialStrings(c.text, c.key), c.want);
  }
}

}  // namespace
}  // namespace corvantis::opencode
