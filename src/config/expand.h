#pragma once
// Environment references in the raw configuration text: ${NAME}, ${NAME:-fallback}, $NAME and
// the single-character forms ($1, $$, $?...), replaced before the text is read as YAML.
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::config {

// The value a reference stands for: the variable's non-empty value, else the text after the
// first ":-" when there is one, else empty.
std::string envLookup(std::string_view ref);

// Where one reference's value landed in the expanded text: [begin, end) and the variable's name.
struct EnvRefSpan {
  std::string name;
  size_t begin = 0;
  size_t end = 0;
};

// refs, when given, receives every reference that names a variable, in order.
std::string expandEnvRefs(std::string_view text, std::vector<EnvRefSpan>* refs = nullptr);

}  // namespace corvantis::config
