/*
 * Decodes, encodes, trims, compares, repairs and cuts UTF-8 text without assuming that the input
 * is valid. Two readers of a sequence underlie the rest: DecodeRune yields the code point for
 * trimming and comparing, while validSeqLen yields just the length for validating and cutting.
 * They must accept the same sequences, and both report 0 for a byte that starts none, which each
 * caller handles in its own way. TrimSpace and CutUTF8 return views into the caller's text, so
 * that text must outlive them.
 */
#include "base/text.h"

#include <cstdint>

namespace corvantis::base {

size_t DecodeRune(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  // Checks the bounds before reading, so a sequence cut off by the end of s is refused, not read
  // past.
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // C0 and C1 could only begin overlong forms, so the range starts at C2. D0 9F gives 0x10 << 6 |
  // 0x1F = U+041F.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Overlong forms and surrogates show only in the decoded value: ED A0 80 gives 0xD800 and is
    // refused. cp has been written by then, so callers must go by the length.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
         (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Does not check cp, which should be a code point DecodeRune can return. U+041F takes the second
// branch and gives D0 9F.
void AppendRune(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    size_t n = DecodeRune(s, begin, cp);
    // An invalid byte counts as text and ends the trimming.
    if (n == 0 || !isSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most four bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    size_t n = DecodeRune(s, start, cp);
    // The length must match exactly: for a space followed by a stray 0x80, start lands on the
    // space, one byte is decoded out of two, and both stay.
    if (n != end - start || !isSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The two positions advance separately because a character and its lower-case form may differ in
// length: the Kelvin sign takes three bytes, k one. Comparing sizes up front would therefore be
// wrong.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = 0, cb = 0;
    size_t na = DecodeRune(a, i, ca), nb = DecodeRune(b, j, cb);
    if (na == 0 || nb == 0) {
      // A byte that is not UTF-8 matches only the same byte.
      if (na != nb || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    // Equal code points skip the two lookups.
    if (ca != cb && LowerRune(ca) != LowerRune(cb)) return false;
    i += na;
    j += nb;
  }
  // Both must be used up, otherwise "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
std::size_t validSeqLen(std::string_view s, std::size_t i) {
  // Takes an absolute index, unlike the helper of the same name in DecodeRune.
  auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    uint8_t c1 = b(i + 1);
    // The second byte alone settles the range: E0 9F BF would be U+07FF, which fits in two bytes.
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    uint8_t c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The start of the valid sequence that covers byte pos, or pos when no valid sequence starting
// before it reaches it (a sequence is at most four bytes long).
std::size_t seqStartCovering(std::string_view s, std::size_t pos) {
  for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
    std::size_t j = pos - back;
    // Continuation bytes are stepped over; the first other byte decides. In 61 D0 9F with pos 2,
    // D0 is one byte back and two long, so the result is 1; with pos 1, the one-byte 61 does not
    // reach it.
    if ((static_cast<uint8_t>(s[j]) & 0xC0) == 0x80) continue;
    std::size_t n = validSeqLen(s, j);
    return n > back ? j : pos;
  }
  return pos;
}

}  // namespace

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = validSeqLen(s, i);
    // One replacement for each bad byte: a lone E2 82 becomes two. Each takes three bytes, so the
    // result can outgrow the reserved size.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = validSeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view CutUTF8(std::string_view s, std::size_t limit, Keep keep) {
  if (s.size() <= limit) return s;
  if (keep == Keep::Head) return s.substr(0, seqStartCovering(s, limit));
  std::size_t start = s.size() - limit;
  std::size_t seq = seqStartCovering(s, start);
  // The sequence that would be split starts before the cut: drop the rest of it too.
  if (seq < start) start = seq + validSeqLen(s, seq);
  return s.substr(start);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps b >> 4 within 0 to 15; a negative char would index before kDigits. 0x3A
  // gives "3a".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace corvantis::base
