#include "config/expand.h"

#include <cstdlib>

namespace corvantis::config {

namespace {

bool isSpecialVar(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads the reference that follows a '$'. Returns the referenced text and how many characters
// after the '$' it spans; an empty reference with a non-zero width is bad syntax that is eaten.
std::pair<std::string_view, size_t> refAfterDollar(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" never closed: only those two characters go
  }
  if (isSpecialVar(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string envLookup(std::string_view ref) {
  std::string_view name = ref;
  std::string_view fallback;
  bool hasFallback = false;
  if (auto pos = ref.find(":-"); pos != std::string_view::npos) {
    name = ref.substr(0, pos);
    fallback = ref.substr(pos + 2);
    hasFallback = true;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v != nullptr && *v != '\0') return v;
  return hasFallback ? std::string(fallback) : std::string();
}

std::string expandEnvRefs(std::string_view s, std::vector<EnvRefSpan>* refs) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;  // start of the text not yet copied
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(copied, j - copied));
    auto [ref, width] = refAfterDollar(s.substr(j + 1));
    if (ref.empty() && width == 0) {
      out.push_back('$');  // "$" before anything else stays as it is
    } else if (!ref.empty()) {
      const size_t begin = out.size();
      out.append(envLookup(ref));
      if (refs) refs->push_back({std::string(ref.substr(0, ref.find(":-"))), begin, out.size()});
    }
    j += width;
    copied = j + 1;
  }
  out.append(s.substr(std::min(copied, s.size())));
  return out;
}

}  // namespace corvantis::config
