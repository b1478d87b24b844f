/*
 * Turns an agent's messages and raw output into values a caller can use. One group works on a list
 * of messages, where isAnswer and a threshold decide which count as answers, so results for the
 * same list and threshold agree with each other; renderTranscript alone takes messages of every
 * type. The other group searches plain text for event lines, fenced blocks, JSON objects or
 * half-written strings, and returns copies. Only UsageTally keeps state from one call to the next.
 */
#include "opencode/extract.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>

#include "base/text.h"

namespace corvantis::opencode {

using base::Json;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) { return base::TrimSpace(s); }

// Created may be absent, and such a message is no answer. Callers rely on this check when they
// dereference Created without testing it again.
bool isAnswer(const V2Message& m, int64_t threshold) {
  return m.Type == "assistant" && m.Time.Created && *m.Time.Created >= threshold;
}

// Non-empty texts of parts of one type, oldest answer message first.
std::vector<std::string> partTexts(const std::vector<V2Message>& msgs, int64_t threshold, std::string_view type) {
  std::vector<std::string> out;
  // Messages come newest first, so walking backwards puts the oldest text first; parts inside one
  // message keep their own order.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (!isAnswer(*it, threshold)) continue;
    for (const auto& p : it->Content)
      if (p.Type == type && !p.Text.empty()) out.push_back(p.Text);
  }
  return out;
}

// Fenced blocks: ``` [json] whitespace, then the shortest run up to the next ```.
std::vector<std::string_view> fencedBlocks(std::string_view text) {
  // The views point into text, so text must outlive them.
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t open = text.find("```", pos);
    if (open == std::string_view::npos) break;
    size_t start = open + 3;
    // Only the label "json" is dropped; any other label stays part of the block. For
    // "```json\n{}\n```" start moves from 3 to 7, then past the newline to 8, and the block is
    // "{}\n", which callers trim.
    if (text.substr(start).starts_with("json")) start += 4;
    while (start < text.size() && isSpace(text[start])) ++start;
    size_t close = text.find("```", start);
    // A fence that is never closed gives no block.
    if (close == std::string_view::npos) break;
    out.push_back(text.substr(start, close - start));
    pos = close + 3;
  }
  return out;
}

std::optional<Json> parseObject(std::string_view text) {
  // The parser wants the whole text to be one value, so two objects in a row or words after the
  // object give nothing, as an array or a number does. With exceptions off, a syntax error comes
  // back as a discarded value.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

const Json* stringMember(const Json& obj, std::string_view key) {
  const Json* v = base::FindCI(obj, key);
  return v && v->is_string() ? v : nullptr;
}

}  // namespace

// The result points into msgs and is valid only while that vector stays unchanged. The strict
// comparison keeps the earlier listed message when two creation times are equal.
const V2Message* newestAssistant(const std::vector<V2Message>& msgs, int64_t threshold) {
  const V2Message* best = nullptr;
  for (const auto& m : msgs)
    if (isAnswer(m, threshold) && (!best || *m.Time.Created > *best->Time.Created)) best = &m;
  return best;
}

std::pair<int64_t, int64_t> progressOf(const std::vector<V2Message>& msgs, int64_t threshold) {
  int64_t parts = 0, bytes = 0;
  for (const auto& m : msgs) {
    if (!isAnswer(m, threshold)) continue;
    // Parts of any type count here, while only two types add bytes: a text "abc" beside a tool
    // part gives {2, 3}.
    parts += static_cast<int64_t>(m.Content.size());
    for (const auto& p : m.Content)
      if (p.Type == "text" || p.Type == "reasoning") bytes += static_cast<int64_t>(p.Text.size());
  }
  return {parts, bytes};
}

bool UsageTally::Observe(const std::vector<V2Message>& msgs, int64_t threshold) {
  bool changed = false;
  for (const auto& m : msgs) {
    if (!isAnswer(m, threshold) || !m.Usage) continue;
    // A message without an id is known by its creation time; within a session that is unique.
    std::string key = m.ID.empty() ? "@" + std::to_string(*m.Time.Created) : m.ID;
    // try_emplace leaves an existing entry alone, so the branches below can compare old and new
    // figures. When a message reports 10 and later 30, the entry is overwritten and Total counts
    // 30, not 40.
    auto [it, added] = byMessage_.try_emplace(std::move(key), *m.Usage);
    if (added) {
      // A first report with nothing in it is stored, yet it is no change because the total stays
      // the same.
      changed = changed || !m.Usage->Empty();
    } else if (!(it->second == *m.Usage)) {
      it->second = *m.Usage;
      changed = true;
    }
  }
  return changed;
}

model::Usage UsageTally::Total() const {
  model::Usage sum;
  for (const auto& [id, u] : byMessage_) sum += u;
  return sum;
}

std::vector<std::string> assistantText(const std::vector<V2Message>& msgs, int64_t threshold) {
  return partTexts(msgs, threshold, "text");
}

std::pair<std::vector<std::string>, bool> assistantVerdict(const std::vector<V2Message>& msgs, int64_t threshold) {
  auto texts = assistantText(msgs, threshold);
  if (!texts.empty()) return {std::move(texts), false};
  auto reasoning = partTexts(msgs, threshold, "reasoning");
  // Read before the move below, which leaves the vector without its texts. With neither text nor
  // reasoning the flag is false and the list empty.
  bool fromReasoning = !reasoning.empty();
  return {std::move(reasoning), fromReasoning};
}

std::string renderTranscript(const std::vector<V2Message>& msgs) {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"tool", "Инструмент"}, {"user", "Пользователь"}, {"system", "Система"}, {"assistant", "Ассистент"}};
  std::string out;
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    const V2Message& m = *it;
    auto label = labels.find(m.Type);
    out += "\n== ";
    // A type without a label is printed as it stands.
    out += label != labels.end() ? label->second : m.Type;
    if (m.Type == "assistant") {
      if (m.Model) out += " (" + m.Model->String() + ")";
      // An ordinary "stop" is left out, so the header mentions only other endings.
      if (!m.Finish.empty() && m.Finish != "stop") out += " finish=" + m.Finish;
    }
    out += " ==\n";
    // The prompt of a user message: without it the reader sees answers to unknown questions.
    if (!m.Text.empty()) {
      out += m.Text;
      // A newline is added only where the text lacks one, so the next header starts on its own
      // line after one blank line.
      if (m.Text.back() != '\n') out += '\n';
    }
    for (const auto& p : m.Content) {
      if (p.Text.empty()) continue;
      out += p.Text;
      if (p.Text.back() != '\n') out += '\n';
    }
  }
  return out;
}

std::string ExtractVerdict(std::string_view text) {
  std::string_view all = trim(text);
  if (all.empty()) return {};
  std::optional<std::string> last;
  size_t pos = 0;
  // Reads line by line. After the last line pos becomes size + 1, which ends the loop: for "a\nb"
  // it goes 0, 2, 4, and 4 is beyond the size of 3.
  while (pos <= all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
    std::string_view t = trim(line);
    // A cheap test that spares the parser lines which cannot be an object.
    if (!t.starts_with("{")) continue;
    auto ev = parseObject(t);
    if (!ev) continue;
    const Json* type = stringMember(*ev, "type");
    const Json* part = base::FindCI(*ev, "part");
    if (!type || *type != "text" || !part || !part->is_object()) continue;
    const Json* partText = stringMember(*part, "text");
    // Copied, because ev and the string inside it are gone after this pass of the loop. Later
    // events overwrite earlier ones; an empty text does not.
    if (partText && !partText->get_ref<const std::string&>().empty()) last = partText->get<std::string>();
  }
  if (last) return std::string(trim(*last));
  return std::string(all);
}

std::optional<Json> ExtractJSON(std::string_view text) {
  if (trim(text).empty()) return std::nullopt;
  for (std::string_view block : fencedBlocks(text))
    if (auto j = parseObject(trim(block))) return j;
  // Reached when no block parsed. A "```" inside a JSON string cuts its block short, and the span
  // from the first to the last brace can still hold the whole object.
  size_t first = text.find('{');
  size_t last = text.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && first < last)
    return parseObject(text.substr(first, last - first + 1));
  return std::nullopt;
}

std::string stripFence(std::string_view text) {
  std::string_view t = trim(text);
  auto blocks = fencedBlocks(t);
  // The first block wins even when it is empty; the result is then an empty string, not the whole
  // text.
  if (!blocks.empty()) return std::string(trim(blocks.front()));
  return std::string(t);
}

namespace {

// Writes one to four bytes by the size of cp: 0x20AC takes the three-byte branch and becomes E2 82
// AC. It does not reject surrogates; partialString replaces them beforehand.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Four hex digits at text[i]; nothing when cut off or not hex.
std::optional<uint32_t> hex4(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    // Each digit moves the earlier ones up four bits, so "00e9" ends as 0xE9.
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// Reads the string whose opening quote is at text[i]; i ends past its closing quote, or at the
// end of the text when it is unfinished (then done is false).
std::string partialString(std::string_view text, size_t& i, bool& done) {
  std::string out;
  done = false;
  for (++i; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      done = true;
      return out;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash at the very end is half an escape and is left out, with done still false.
    if (i + 1 >= text.size()) break;
    const char e = text[i + 1];
    if (e == 'u') {
      auto cp = hex4(text, i + 2);
      // Too few digits or a wrong one ends the reading: what was decoded so far is returned and
      // the rest of the text is skipped.
      if (!cp) break;
      size_t next = i + 6;
      if (*cp >= 0xD800 && *cp < 0xDC00) {
        // A high surrogate needs its low half; cut off before it, wait for more.
        if (next + 6 > text.size()) break;
        auto low = text.substr(next, 2) == "\\u" ? hex4(text, next + 2) : std::nullopt;
        // Joins the two halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. Without a
        // matching low half the replacement character is written and next stays put, so what
        // follows is read by itself.
        if (low && *low >= 0xDC00 && *low < 0xE000) {
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          next += 6;
        } else {
          *cp = 0xFFFD;
        }
      } else if (*cp >= 0xDC00 && *cp < 0xE000) {
        *cp = 0xFFFD;
      }
      appendUTF8(out, *cp);
      i = next;
      continue;
    }
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      default: out += e;  // \" \\ \/ and anything odd as itself
    }
    i += 2;
  }
  i = text.size();
  return out;
}

}  // namespace

std::vector<std::string> PartialStrings(std::string_view text, std::string_view key) {
  // The quotes belong to the search, so "key" does not match inside a longer name. The first match
  // counts at any depth.
  const std::string quoted = "\"" + std::string(key) + "\"";
  size_t i = text.find(quoted);
  if (i == std::string_view::npos) return {};
  i += quoted.size();
  // The cast matters: isspace is undefined for negative values, which bytes of non-ASCII text have
  // where char is signed.
  auto skipSpace = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  skipSpace();
  if (i >= text.size() || text[i] != ':') return {};
  ++i;
  skipSpace();
  if (i >= text.size()) return {};
  bool done = false;
  // A string that has only just opened gives one empty element, unlike a value that has not begun,
  // which gives an empty list.
  if (text[i] == '"') return {partialString(text, i, done)};
  if (text[i] != '[') return {};
  std::vector<std::string> out;
  for (++i;;) {
    skipSpace();
    // A closing bracket, the end of the text or an element that is no string ends the list here,
    // keeping what was read.
    if (i >= text.size() || text[i] != '"') return out;
    out.push_back(partialString(text, i, done));
    // An unfinished string has used up the text, so it is the last element.
    if (!done) return out;
    skipSpace();
    if (i >= text.size() || text[i] != ',') return out;
    ++i;
  }
}

}  // namespace corvantis::opencode
